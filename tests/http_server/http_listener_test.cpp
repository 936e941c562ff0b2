#include "tovik/http_server/http_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"

namespace tovik::http_server {
namespace {

using tovik::testing::raw_http;
using tovik::testing::RawConnection;

// Waits of these tests end on events; this bound only turns a hang into a failure.
constexpr std::chrono::minutes kHang{2};

// Holds the screening of a request to "/held" until a request to "/release" is screened, which
// the listener does only after it admitted that request's connection. Records each request that
// reaches answer(), and whether its ticket came with it.
class HoldingHandler final : public RequestHandler {
 public:
  Screening screen(const HttpRequestParser& request, const std::string&) override {
    const std::string target(request.get().target());
    std::unique_lock lock(mutex_);
    if (target == "/held") {
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kHang, [this] { return released_; });
    } else if (target == "/release") {
      released_ = true;
      changed_.notify_all();
    }
    return {.ticket = std::make_shared<std::string>(target)};
  }

  void answer(HttpRequest request, const std::shared_ptr<void>& ticket,
              std::function<void(HttpResponse)> done) override {
    {
      const std::lock_guard lock(mutex_);
      answered_.push_back(std::string(request.target()) + (ticket ? "" : " without its ticket"));
    }
    done(make_http_response(200, "answered"));
  }

  HttpResponse refusal(int status, std::string_view message) const override {
    return make_http_response(status, std::string(message));
  }

  // True once a request to "/held" is being screened.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHang, [this] { return held_; });
  }

  std::vector<std::string> answered() const {
    const std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::string> answered_;
};

class HttpListenerTest : public ::testing::Test {
 protected:
  ~HttpListenerTest() override {
    if (listener_) listener_->stop();
    if (serving_.joinable()) serving_.join();
  }

  int start(ListenerOptions options) {
    listener_ = std::make_unique<HttpListener>(std::move(options), handler_);
    const int port = listener_->bind();
    serving_ = std::thread([this] { listener_->serve(); });
    return port;
  }

  // Returns once every handler the listener had queued has run.
  void stop() {
    listener_->stop();
    serving_.join();
  }

  HoldingHandler handler_;
  std::unique_ptr<HttpListener> listener_;
  std::thread serving_;
};

// A client at its connection cap gives up its oldest connection still sending a request. Shed
// while its head is screened, that connection goes on to read a body that came with the head; the
// read completes behind the close, and must not bring the request, its ticket gone, to answer().
TEST_F(HttpListenerTest, AConnectionShedWhileItsRequestIsReadIsNeverAnswered) {
  // Two threads: one held in the first screening, one to admit and serve the second connection.
  const int port = start({.port = 0, .threads = 2, .max_connections_per_client = 1});
  RawConnection shed(port);
  ASSERT_TRUE(shed.send("POST /held HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody"));
  ASSERT_TRUE(handler_.wait_held());
  const auto released = raw_http(port, "GET /release HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body, "answered");
  EXPECT_TRUE(shed.wait_closed());
  EXPECT_EQ(shed.received(), "");
  stop();
  EXPECT_THAT(handler_.answered(), ::testing::ElementsAre("/release"));
}

}  // namespace
}  // namespace tovik::http_server

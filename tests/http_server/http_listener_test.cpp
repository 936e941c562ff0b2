#include "tovik/http_server/http_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"
#include "tovik/util/env.h"

namespace tovik::http_server {
namespace {

using tovik::testing::raw_http;
using tovik::testing::RawConnection;

// Waits of these tests end on events; this bound only turns a hang into a failure.
const std::chrono::milliseconds kHang = tovik::testing::scaled(std::chrono::minutes(2));

// Holds the screening of a request to "/held" (or "/held/decided-later") until a request to
// "/release" is screened, which the listener does only after it admitted that request's
// connection, and the answer to a request to "/later" until answer_later() is called; the screening
// of "/held/decided-later" then leaves its decision for decide(). Records each request that reaches
// answer(), and whether its ticket came with it.
class HoldingHandler final : public RequestHandler {
 public:
  Screening screen(const HttpRequestParser& request, const std::string&) override {
    const std::string target(request.get().target());
    std::unique_lock lock(mutex_);
    if (target.starts_with("/held")) {
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kHang, [this] { return released_; });
    } else if (target == "/release") {
      released_ = true;
      changed_.notify_all();
    }
    Screening screened{.ticket = std::make_shared<std::string>(target)};
    if (target == "/held/decided-later") {
      screened.decide_later = [this](Decided decided) {
        const std::lock_guard lock(mutex_);
        deciding_ = std::move(decided);
        changed_.notify_all();
      };
    }
    return screened;
  }

  // Lets a request whose decision was left for later go on, once it is; false when it never was.
  bool decide() {
    Decided decided;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, kHang, [this] { return deciding_ != nullptr; })) return false;
      decided = std::move(deciding_);
    }
    decided(std::nullopt);
    return true;
  }

  void answer(HttpRequest request, const std::shared_ptr<void>& ticket,
              std::function<void(HttpResponse)> done) override {
    {
      const std::lock_guard lock(mutex_);
      answered_.push_back(std::string(request.target()) + (ticket ? "" : " without its ticket"));
      if (request.target() == "/later") {
        later_ = std::move(done);
        changed_.notify_all();
        return;
      }
    }
    done(make_http_response(200, "answered"));
  }

  // True once a request to "/later" waits for its answer.
  bool wait_answering() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHang, [this] { return later_ != nullptr; });
  }

  // Answers the request to "/later".
  void answer_later() {
    std::function<void(HttpResponse)> done;
    {
      const std::lock_guard lock(mutex_);
      done = std::move(later_);
    }
    done(make_http_response(200, "answered later"));
  }

  HttpResponse refusal(int status, std::string_view message) const override {
    return make_http_response(status, std::string(message));
  }

  // Lets a request to "/held" go on.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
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
  std::function<void(HttpResponse)> later_;
  Decided deciding_;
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

// What a request there was no room for is answered with.
const std::string kBusy = "HTTP/1.1 503 Service Unavailable\r\n";
const std::string kRetryAfter = "\r\nRetry-After: 1\r\n";

// A client at its connection cap gives up its oldest connection still sending a request. Shed
// while its head is screened, that connection goes on to read a body that came with the head; the
// read completes behind the shedding, and must not bring the request, its ticket gone, to
// answer(). Its client is told to try again (503 with Retry-After), not cut off.
TEST_F(HttpListenerTest, AConnectionShedWhileItsRequestIsReadIsAnsweredBusyNeverHandled) {
  // Two threads: one held in the first screening, one to admit and serve the second connection.
  const int port = start({.port = 0, .threads = 2, .max_connections_per_client = 1});
  RawConnection shed(port);
  ASSERT_TRUE(shed.send("POST /held HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody"));
  ASSERT_TRUE(handler_.wait_held());
  const auto released = raw_http(port, "GET /release HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body, "answered");
  EXPECT_TRUE(shed.wait_closed());
  EXPECT_THAT(shed.received(), ::testing::StartsWith(kBusy));
  EXPECT_THAT(shed.received(), ::testing::HasSubstr(kRetryAfter));
  EXPECT_THAT(shed.received(), ::testing::HasSubstr("too many connections"));
  stop();
  EXPECT_THAT(handler_.answered(), ::testing::ElementsAre("/release"));
}

// At its cap with every connection being answered, a client's next connection finds none to give
// up: its request is answered 503 with Retry-After rather than reset, and the request being
// answered still gets its reply. A connection that has sent nothing just closes when shed.
TEST_F(HttpListenerTest, ANewConnectionWithoutRoomIsAnsweredBusyAndAnIdleOneClosesQuietly) {
  const int port = start({.port = 0, .threads = 2, .max_connections_per_client = 1});
  RawConnection answering(port);
  ASSERT_TRUE(answering.send("GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(handler_.wait_answering());
  RawConnection refused(port);
  refused.send("GET /refused HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(refused.wait_closed());
  EXPECT_THAT(refused.received(), ::testing::StartsWith(kBusy));
  EXPECT_THAT(refused.received(), ::testing::HasSubstr(kRetryAfter));
  handler_.answer_later();
  EXPECT_TRUE(answering.wait_closed());
  EXPECT_THAT(answering.received(), ::testing::HasSubstr("answered later"));

  RawConnection idle(port, "127.0.0.2");
  const auto next = raw_http(port, "GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_EQ(idle.received(), "");
  stop();
  EXPECT_THAT(handler_.answered(), ::testing::ElementsAre("/later", "/next"));
}

// Connections waiting to be taken are taken together, not one per turn of the listener's threads:
// behind connections that keep those threads busy (here requests sent back to back), a new one,
// /health say, would otherwise wait a turn for every connection that came before it.
TEST_F(HttpListenerTest, ConnectionsWaitingToBeTakenAreTakenTogetherNotOnePerTurn) {
  constexpr int kBusy = 20, kBackToBack = 20, kWaiting = 60;
  const int port = start({.port = 0, .threads = 1, .max_connections_per_client = 1000});
  const std::string busy = "GET /busy HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> busy_ones, waiting;
  for (int i = 0; i < kBusy; ++i) {
    busy_ones.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(busy_ones.back()->send(busy));
    ASSERT_TRUE(busy_ones.back()->wait_for("answered"));
  }
  // The listener's only thread is held while the busy connections send their requests and the new
  // ones wait to be taken, the last of them the one that counts.
  RawConnection holding(port);
  ASSERT_TRUE(holding.send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(handler_.wait_held());
  std::string back_to_back;
  for (int i = 0; i < kBackToBack; ++i) back_to_back += busy;
  for (const auto& connection : busy_ones) ASSERT_TRUE(connection->send(back_to_back));
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port));
    const std::string target = i + 1 < kWaiting ? "/waited" : "/last";
    ASSERT_TRUE(waiting.back()->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  }
  handler_.release();
  ASSERT_TRUE(waiting.back()->wait_closed());
  EXPECT_THAT(waiting.back()->received(), ::testing::HasSubstr("answered"));
  const auto answered = handler_.answered();
  const auto last = std::find(answered.begin(), answered.end(), "/last");
  const auto busy_before = std::count(answered.begin(), last, "/busy") - kBusy;
  EXPECT_LT(busy_before, kBusy * kBackToBack / 2) << "the last connection waited behind the busy ones' requests";
  for (const auto& connection : waiting) EXPECT_TRUE(connection->wait_closed());
}

// Told to make room while it answers, a connection closes once its reply is written; but a reply
// already on its way says the connection stays open, and a request its client sent before reading
// it must be answered, as must one whose screening was still being decided: 503 with Retry-After,
// never a close with nothing said. The connection is told while its head is screened, and the told
// waits behind the screening.
struct ToldWhileAnswering {
  const char* name;
  std::string sent;
  std::string first_reply;  // how what the connection is sent back begins
  std::vector<std::string> answered;
  bool decided_later = false;  // its screening's decision is left for later
};

void PrintTo(const ToldWhileAnswering& c, std::ostream* out) { *out << c.name; }

class ToldToMakeRoomWhileAnswering : public HttpListenerTest,
                                     public ::testing::WithParamInterface<ToldWhileAnswering> {};

TEST_P(ToldToMakeRoomWhileAnswering, ARequestNotAnsweredYetIsAnsweredBusy) {
  const ToldWhileAnswering& c = GetParam();
  // Two threads: one held in the first screening, one to admit and serve the second connection.
  const int port = start({.port = 0, .threads = 2, .max_connections_per_client = 1});
  RawConnection making_room(port);
  ASSERT_TRUE(making_room.send(c.sent));
  ASSERT_TRUE(handler_.wait_held());
  const auto released = raw_http(port, "GET /release HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(released.status, 200);
  if (c.decided_later) {
    ASSERT_TRUE(handler_.decide());
  }
  EXPECT_TRUE(making_room.wait_closed());
  const std::string& received = making_room.received();
  EXPECT_THAT(received, ::testing::StartsWith(c.first_reply));
  const auto busy = received.find(kBusy);
  ASSERT_NE(busy, std::string::npos) << received;
  EXPECT_THAT(received.substr(busy), ::testing::HasSubstr(kRetryAfter));
  stop();
  EXPECT_THAT(handler_.answered(), ::testing::UnorderedElementsAreArray(c.answered));
}

INSTANTIATE_TEST_SUITE_P(
    HttpListener, ToldToMakeRoomWhileAnswering,
    ::testing::Values(
        ToldWhileAnswering{
            .name = "SentBeforeTheReplyWasRead",
            .sent = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /sent-early HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            .first_reply = "HTTP/1.1 200 OK\r\n",
            .answered = {"/release", "/held"}},
        ToldWhileAnswering{.name = "ItsScreeningDecidedLater",
                           .sent = "POST /held/decided-later HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                                   "Connection: close\r\n\r\nbody",
                           .first_reply = kBusy,
                           .answered = {"/release"},
                           .decided_later = true}),
    [](const auto& info) { return std::string(info.param.name); });

// The listener's test seam of a request's first bytes, taken by the read of a connection waiting
// for its next request and not yet handed on (util/test_pause.h); armed before the listener starts.
class FirstBytesHeld {
 public:
  FirstBytesHeld() : seam_("TOVIK_TEST_READ_PAUSE", "first bytes of a request=" + folder_.path().string()) {}

  // Whether a connection's first bytes reached the seam (since the last call).
  bool wait_reached() const {
    const bool reached = tovik::testing::wait_until([this] { return std::filesystem::exists(folder_ / "reached"); },
                                                    std::chrono::minutes(2));
    std::filesystem::remove(folder_ / "reached");
    return reached;
  }

  void release() const { folder_.write("go", ""); }

 private:
  tovik::testing::TempDir folder_;
  tovik::util::env::ScopedVar seam_;
};

// Told to make room while its idle read had taken a request's first bytes, not yet handed on, a
// connection would count as idle, having nothing more waiting, and close with nothing said. The
// seam holds it there while a newcomer, at its client's cap or at the cap in all, takes its place.
struct MakingRoomAt {
  const char* name;
  ListenerOptions options;
  const char* newcomer_from;
};

void PrintTo(const MakingRoomAt& c, std::ostream* out) { *out << c.name; }

class MakingRoomWithItsFirstBytesTaken : public HttpListenerTest,
                                         public ::testing::WithParamInterface<MakingRoomAt> {
 protected:
  FirstBytesHeld first_bytes_;
};

TEST_P(MakingRoomWithItsFirstBytesTaken, TheRequestIsAnsweredBusyAndTheListenerServesOn) {
  const MakingRoomAt& c = GetParam();
  // One thread: the connection told to make room hears it before the newcomer's bytes are read.
  const int port = start(c.options);
  RawConnection making_room(port);
  ASSERT_TRUE(making_room.send("GET /made-room HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(first_bytes_.wait_reached());
  RawConnection newcomer(port, c.newcomer_from);
  ASSERT_TRUE(newcomer.send("GET /newcomer HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(first_bytes_.wait_reached());
  first_bytes_.release();
  EXPECT_TRUE(making_room.wait_closed());
  EXPECT_THAT(making_room.received(), ::testing::StartsWith(kBusy));
  EXPECT_THAT(making_room.received(), ::testing::HasSubstr(kRetryAfter));
  EXPECT_TRUE(newcomer.wait_closed());
  EXPECT_THAT(newcomer.received(), ::testing::HasSubstr("answered"));
  const auto after = raw_http(port, "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", c.newcomer_from);
  EXPECT_EQ(after.status, 200);
  stop();
  EXPECT_THAT(handler_.answered(), ::testing::ElementsAre("/newcomer", "/after"));
}

INSTANTIATE_TEST_SUITE_P(
    HttpListener, MakingRoomWithItsFirstBytesTaken,
    ::testing::Values(
        MakingRoomAt{.name = "AtItsClientsCap",
                     .options = {.port = 0, .threads = 1, .max_connections_per_client = 1},
                     .newcomer_from = "127.0.0.1"},
        MakingRoomAt{.name = "AtTheCapInAll", .options = {.port = 0, .threads = 1, .max_connections = 1},
                     .newcomer_from = "127.0.0.2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection whose client gave up before it was taken, having sent nothing, takes no place: at
// the cap it would make a live one (here an idle one) make way.
TEST_F(HttpListenerTest, AConnectionItsClientGaveUpOnBeforeItWasTakenTakesNoPlace) {
  const int port = start({.port = 0, .threads = 1, .max_connections = 2});
  RawConnection held(port, "127.0.0.2");
  ASSERT_TRUE(held.send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(handler_.wait_held());
  RawConnection idle(port, "127.0.0.3");
  {
    RawConnection gave_up(port, "127.0.0.4");
    gave_up.end_sending();
  }
  handler_.release();
  ASSERT_TRUE(held.wait_closed());
  EXPECT_THAT(held.received(), ::testing::HasSubstr("answered"));
  ASSERT_TRUE(idle.send("GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_THAT(idle.received(), ::testing::HasSubstr("answered"));
}

}  // namespace
}  // namespace tovik::http_server

namespace tovik::http_server {
namespace {

// Answers every request at once; keeps an eye on each request's ticket.
class TicketWatcher final : public RequestHandler {
 public:
  Screening screen(const HttpRequestParser& request, const std::string&) override {
    auto ticket = std::make_shared<std::string>(request.get().target());
    const std::lock_guard lock(mutex_);
    tickets_[*ticket] = ticket;
    return {.ticket = ticket};
  }
  void answer(HttpRequest, const std::shared_ptr<void>&, std::function<void(HttpResponse)> done) override {
    done(make_http_response(200, "answered"));
  }
  HttpResponse refusal(int status, std::string_view message) const override {
    return make_http_response(status, std::string(message));
  }
  // Whether what the screening of the request to `target` gave is still held.
  bool held(const std::string& target) {
    const std::lock_guard lock(mutex_);
    return !tickets_.at(target).expired();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::string>> tickets_;
};

// A ticket is kept past its reply while the client had sent more before it could read that reply;
// once all of that is read, nothing the client sends later (on this connection or another) was sent
// before the reply, and the ticket goes, though the connection stays open.
TEST(HttpListenerTickets, AKeptTicketGoesOnceAllThatCameBeforeItsReplyIsRead) {
  TicketWatcher handler;
  HttpListener listener(ListenerOptions{.host = "127.0.0.1", .port = 0}, handler);
  const int port = listener.bind();
  std::thread serving([&] { listener.serve(); });
  {
    RawConnection client(port);
    ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(client.wait_for("answeredHTTP/1.1 200 OK"));
    // The second reply's body: both replies are read.
    for (const auto until = std::chrono::steady_clock::now() + kHang;
         !client.received().ends_with("answered") && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      client.read_arrived();
    }
    ASSERT_TRUE(client.received().ends_with("answered")) << client.received();
    EXPECT_FALSE(handler.held("/first")) << "kept while the connection is open, it would hold back what comes later";
    EXPECT_FALSE(handler.held("/second"));
  }
  listener.stop();
  serving.join();
}

}  // namespace
}  // namespace tovik::http_server

#include "tovik/util/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"

namespace http = tovik::util::http;
using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::LoopbackServer;
using tovik::testing::TempDir;

namespace {

std::optional<std::string> header_of(const httplib::Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct Seen {
  std::mutex mutex;
  std::string method;
  httplib::Headers headers;
  std::string body;
  int hits = 0;
};

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheWholeResponse) {
  LoopbackServer srv;
  Seen seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen.mutex);
    seen.method = req.method;
    seen.headers = req.headers;
    seen.body = req.body;
    ++seen.hits;
    res.status = req.path == "/missing" ? 404 : 201;
    res.set_header("X-Trace", "abc");
    res.set_content("reply:" + req.body, "text/plain");
  };
  srv.server().Get("/.*", record);
  srv.server().Post("/.*", record);
  srv.server().Put("/.*", record);
  srv.server().Patch("/.*", record);
  srv.server().Delete("/.*", record);
  srv.start();

  auto r = http::send({.method = "POST",
                       .url = srv.url("/inference/chat/completions"),
                       .headers = {{"Authorization", "Bearer t0k3n"}, {"Content-Type", "application/json"}},
                       .body = "{\"a\": 1}"});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Created");
  EXPECT_EQ(r.body, "reply:{\"a\": 1}");
  EXPECT_EQ(r.header("x-trace"), std::optional<std::string>("abc"));
  EXPECT_EQ(r.header("X-Absent"), std::nullopt);
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "{\"a\": 1}");
    EXPECT_EQ(header_of(seen.headers, "Authorization"), "Bearer t0k3n");  // loopback: credentials allowed
    EXPECT_EQ(header_of(seen.headers, "Content-Type"), "application/json");
    EXPECT_EQ(seen.headers.count("Accept"), 0u);  // nothing the caller did not ask for
    EXPECT_EQ(seen.headers.count("Expect"), 0u);
  }

  r = http::send({.url = srv.url("/missing")});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Not Found");

  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    r = http::send({.method = method, .url = srv.url("/x")});
    EXPECT_EQ(r.status, 201) << method;
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.headers.count("Content-Type"), 0u) << method;
  }
}

TEST(Http, RedirectsAreReturnedNotFollowed) {
  LoopbackServer srv;
  int target_hits = 0;
  srv.server().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  srv.server().Get("/new", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("moved", "text/plain");
  });
  srv.start();
  auto r = http::send({.url = srv.url("/old"), .headers = {{"Authorization", "Bearer secret"}}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.reason, "Found");
  EXPECT_EQ(r.header("Location"), std::optional<std::string>("/new"));
  EXPECT_EQ(target_hits, 0);
}

TEST(Http, CredentialsNeverGoOverPlainHttpToOtherHosts) {
  struct Case {
    const char* name;
    http::Request request;
  };
  const std::vector<Case> cases = {
      {"bearer header", {.url = "http://models.example.com/catalog/models", .headers = {{"authorization", "Bearer s3cr3t"}}}},
      {"api-key header", {.method = "POST", .url = "http://10.0.0.5/openai", .headers = {{"api-key", "s3cr3t"}}}},
      {"caller flag", {.url = "http://blob.example.com/c/x?sig=s3cr3t", .sends_credentials = true}},
      {"user info in URL", {.url = "http://user:s3cr3t@example.com/"}},
  };
  for (const auto& c : cases) {
    try {
      http::send(c.request);
      ADD_FAILURE() << c.name << ": sent";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.kind(), http::ErrorKind::RefusedInsecure) << c.name;
      EXPECT_THAT(std::string(e.what()), Not(HasSubstr("s3cr3t"))) << c.name;
      EXPECT_THAT(std::string(e.what()), HasSubstr("https")) << c.name;
    }
  }
}

TEST(Http, TransportFailuresHaveKinds) {
  LoopbackServer srv;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, tovik::testing::scaled(std::chrono::seconds(30)), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  // Announces far more than it ever sends, then trickles a byte now and then: only bytes that came
  // may buy time, not the length a head claims.
  srv.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(std::size_t{1} << 40, "application/octet-stream",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::unique_lock lock(mutex);
                               const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                               while (!release && std::chrono::steady_clock::now() < end) {
                                 lock.unlock();
                                 if (!sink.write("x", 1)) return false;
                                 lock.lock();
                                 cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return release; });
                               }
                               return false;
                             });
  });
  // Announces a length, sends a little of it and closes: cut off on the way.
  srv.server().Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write("0123456789", 10);
      return offset == 0;
    });
  });
  srv.start();

  struct Case {
    const char* name;
    http::Request request;
    http::ErrorKind kind;
  };
  const auto long_wait = std::chrono::milliseconds(20000);
  const std::vector<Case> cases = {
      {"total time-out", {.url = srv.url("/slow"), .timeout = std::chrono::milliseconds(300)}, http::ErrorKind::Timeout},
      {"a head that does not come", {.url = srv.url("/slow"), .head_timeout = std::chrono::milliseconds(300)},
       http::ErrorKind::Timeout},
      {"a trickle after a head that came at once",
       {.url = srv.url("/trickle"), .timeout = std::chrono::milliseconds(300), .timeout_bytes_per_second = 1 << 20,
        .head_timeout = long_wait},
       http::ErrorKind::Timeout},
      {"cut off before its end", {.url = srv.url("/cut"), .head_timeout = long_wait}, http::ErrorKind::Cut},
      {"read stall", {.url = srv.url("/slow"), .read_timeout = std::chrono::milliseconds(1000)}, http::ErrorKind::Timeout},
      {"total time-out that grows with the size",
       {.url = srv.url("/slow"), .timeout = std::chrono::milliseconds(300), .timeout_bytes_per_second = 1 << 20},
       http::ErrorKind::Timeout},
      {"a trickle under a head that announces a terabyte",
       {.url = srv.url("/trickle"), .timeout = std::chrono::milliseconds(300), .timeout_bytes_per_second = 1 << 20},
       http::ErrorKind::Timeout},
      {"stopped by its owner", {.url = srv.url("/slow"), .cancelled = [] { return true; }}, http::ErrorKind::Cancelled},
      {"closed port",
       {.url = "http://127.0.0.1:" + std::to_string(tovik::testing::closed_loopback_port()) + "/"},
       http::ErrorKind::Unreachable},
      {"unsupported scheme", {.url = "ftp://127.0.0.1/x"}, http::ErrorKind::Other},
      {"malformed URL", {.url = "http://[::1"}, http::ErrorKind::Other},
  };
  for (const auto& c : cases) {
    try {
      http::send(c.request);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.name;
    }
  }
  // The deadline of the work a request is part of ends it, whatever else it would be allowed.
  http::Request part{.url = srv.url("/trickle"), .head_timeout = long_wait, .read_timeout = long_wait};
  part.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  try {
    http::send(part);
    ADD_FAILURE() << "past its deadline: no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::Timeout) << e.what();
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
}

// A deadline that grows with the bytes sent lets a large upload through that the same fixed one
// cuts off; either way a peer that never answers ends the request at the deadline.
TEST(Http, ADeadlineGrowsWithTheBytesSent) {
  LoopbackServer srv;
  srv.server().Post("/late", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("done", "text/plain");
  });
  srv.start();
  const std::string body(4 << 20, 'x');
  http::Request request{.method = "POST", .url = srv.url("/late"), .body = body,
                        .timeout = std::chrono::milliseconds(500)};
  EXPECT_THROW(http::send(request), http::HttpError);
  request.timeout_bytes_per_second = 64 * 1024;  // 64 s more for 4 MiB
  EXPECT_EQ(http::send(request).body, "done");

  const tovik::testing::SilentPort silent;
  try {
    http::send({.url = silent.url("/"), .timeout = std::chrono::milliseconds(500), .timeout_bytes_per_second = 1024});
    ADD_FAILURE() << "no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::Timeout) << e.what();
    EXPECT_THAT(std::string(e.what()), HasSubstr("no complete answer within 0.5 s"));
  }
}

// A read may be slow to begin its answer (a service busy finding what it is asked for), but once
// its head came its body must keep pace: the deadline of the body counts from the head.
TEST(Http, AReadMayBeSlowToBeginButMustThenKeepPace) {
  LoopbackServer srv;
  srv.server().Get("/late", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("done", "text/plain");
  });
  srv.start();
  http::Request read{.url = srv.url("/late"), .timeout = std::chrono::milliseconds(300),
                     .timeout_bytes_per_second = 64 * 1024};
  EXPECT_THROW(http::send(read), http::HttpError);  // counted from the start, the late head is too late
  read.head_timeout = std::chrono::milliseconds(30000);
  EXPECT_EQ(http::send(read).body, "done");
}

TEST(Http, LoopbackGoesDirectWhateverTheProxySettings) {
  LoopbackServer srv;
  srv.server().Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.start();
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(tovik::testing::closed_loopback_port());
  tovik::util::env::ScopedVar p1("http_proxy", dead_proxy);
  tovik::util::env::ScopedVar p2("ALL_PROXY", dead_proxy);
  EXPECT_EQ(http::send({.url = srv.url("/health")}).body, "ok");
}

TEST(Http, TlsPeerIsAlwaysVerified) {
  TempDir dir;
  const auto made = tovik::util::process::run(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost",
       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  LoopbackServer srv(std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()));
  srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  srv.start();
  const std::string url = "https://localhost:" + std::to_string(srv.port()) + "/x";

  try {
    http::send({.url = url});  // self-signed: refused by verification
    ADD_FAILURE() << "unverified peer accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::Unreachable) << e.what();
  }
  auto r = http::send({.url = url, .headers = {{"Authorization", "Bearer t"}}, .ca_file = (dir / "cert.pem").string()});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secure");
}

// A server that cannot start ends its test at once, naming the reason, instead of waiting for it.
TEST(Http, ATestServerThatCannotBindFailsAtOnceWithTheReason) {
  try {
    LoopbackServer unbindable(std::make_unique<httplib::Server>(), "192.0.2.1");  // an address of no host here
    ADD_FAILURE() << "bound port " << unbindable.port();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot bind a port on 192.0.2.1: Cannot assign requested address");
  }
}

// One list for bind addresses and URL hosts alike, and an exact one: case and the rest of
// 127.0.0.0/8 do not count; brackets only around an IPv6 host of a URL.
TEST(Http, LoopbackHostsAreAnExactMatch) {
  for (const char* host : {"127.0.0.1", "localhost", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(http::is_loopback_host(host)) << host;
  }
  for (const char* host : {"LOCALHOST", "[::1]", "127.0.0.2", "127.255.0.9", "", " localhost", "10.0.0.1", "128.0.0.1",
                           "localhost.example.com", "::2", "[::]", "0.0.0.0", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(http::is_loopback_host(host)) << host;
  }
  // In a URL an IPv6 host stands in brackets, and only there.
  for (const char* host : {"127.0.0.1", "localhost", "[::1]", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(http::is_loopback_url_host(host)) << host;
  }
  for (const char* host : {"::1", "[::1", "[localhost]", "[127.0.0.1]", "[[::1]]", "LOCALHOST", "127.0.0.2", "[::2]", ""}) {
    EXPECT_FALSE(http::is_loopback_url_host(host)) << host;
  }
}

}  // namespace

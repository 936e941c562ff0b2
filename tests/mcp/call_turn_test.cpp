#include "tovik/mcp/call_turn.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "support/time_bounds.h"
#include "tovik/mcp/stdio_transport.h"

namespace tovik::mcp {
namespace {

using namespace std::chrono_literals;

// A hang, not a slow machine.
const std::chrono::milliseconds kWaitBound = tovik::testing::scaled(60s);

const std::string kCancelled = "not run: the scope change sent before this call was cancelled; nothing was done";

// A server whose session has a scope: "choose" changes it (and fails in each way a tool can),
// "write" notes in which scope it wrote, "hold" waits until the test lets it go.
class ScopedServer {
 public:
  ScopedServer() {
    server_.add_tool({.name = "choose",
                      .params = {{.name = "to"}},
                      .handler = [this](const Json& args, const RequestContext&) -> Json {
                        const std::string to = args["to"].get<std::string>();
                        if (to == "p-2") return Json{{"error", "unknown local project 'p-2'"}};
                        if (to == "denied") throw ToolRefusal(Json{{"error", "access denied to project 'denied'"}});
                        if (to == "throws") throw std::runtime_error("the registry is unreadable");
                        std::lock_guard lock(mutex_);
                        scope_ = to;
                        return Json{{"active_project", to}};
                      },
                      .effect = CallEffect::ScopeChange});
    server_.add_tool({.name = "write",
                      .handler = [this](const Json&, const RequestContext&) {
                        std::lock_guard lock(mutex_);
                        writes_.push_back(scope_);
                        return Json{{"wrote_in", scope_}};
                      },
                      .effect = CallEffect::Write});
    server_.add_tool({.name = "hold", .handler = [this](const Json&, const RequestContext&) {
                        std::unique_lock lock(mutex_);
                        held_ = true;
                        changed_.notify_all();
                        changed_.wait_for(lock, kWaitBound, [this] { return released_; });
                        return Json::object();
                      }});
  }

  const Server& server() const { return server_; }
  // Waits (at most kWaitBound) until "hold" runs.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  Server server_{{.name = "s", .version = "1"}};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string scope_ = "p1";
  std::vector<std::string> writes_;
  bool held_ = false;
  bool released_ = false;
};

Json tool_call(Json id, const std::string& name, Json args = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
}

Json cancel(Json id) {
  return Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", std::move(id)}}}};
}

// One session of a transport that takes every message through CallTurns: each placed as it arrives,
// taken once read, what is delivered kept by request id.
class Client {
 public:
  Client(ScopedServer& scoped, const std::string& version) : scoped_(scoped) {
    session_->begin(version);
  }
  ~Client() { calls_.wait_idle(); }

  // Places `message` in the session's order; taken by take() later.
  std::size_t arrive() {
    places_.push_back(turns_.arrive(*session_, "client"));
    return places_.size() - 1;
  }
  void take(std::size_t arrival, Json message) {
    turns_.take(std::move(message), session_, context_, std::move(places_[arrival]), "client", CallTurns::Room::Refuse,
                [this](Delivery delivery) { delivered(std::move(delivery)); });
  }
  void send(Json message) { take(arrive(), std::move(message)); }
  // Waits until `count` deliveries came (at most kWaitBound).
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return deliveries_ >= count; });
  }
  // The answer to request `id`: "ran in <scope>", "held: <why>", "failed: <why>", "error <code>:
  // <message>", or "none".
  std::string answer(const Json& id) {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(id.dump());
    if (found == answers_.end()) return "none";
    const Json& reply = found->second;
    if (reply.contains("error")) {
      return "error " + reply["error"]["code"].dump() + ": " + reply["error"]["message"].get<std::string>();
    }
    const Json& result = reply["result"];
    if (result.value("isError", false)) {
      const std::string text = result["content"][0]["text"].get<std::string>();
      return (text.starts_with("not run: ") ? "held: " : "failed: ") + text;
    }
    // Revisions before 2025-06-18 carry the result as text alone.
    const Json value = Json::parse(result["content"][0]["text"].get<std::string>());
    return value.contains("wrote_in") ? "ran in " + value["wrote_in"].get<std::string>() : "ran";
  }

 private:
  void delivered(Delivery delivery) {
    std::lock_guard lock(mutex_);
    ++deliveries_;
    if (delivery.reply) {
      for (const Json& one : delivery.reply->is_array() ? *delivery.reply : Json::array({*delivery.reply})) {
        answers_[one["id"].dump()] = one;
      }
    }
    changed_.notify_all();
  }

  ScopedServer& scoped_;
  OrderedCalls calls_{4, 16};
  CallTurns turns_{scoped_.server(), calls_};
  std::shared_ptr<Session> session_ = std::make_shared<Session>();
  RequestContext context_{.transport = TransportKind::Http, .session_id = "s", .session_serial = session_->serial()};
  std::vector<std::unique_ptr<OrderedCalls::Place>> places_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t deliveries_ = 0;
  std::map<std::string, Json> answers_;
};

// However a scope change fails, and whether it stands alone or in a batch, every call that reached
// the server behind it before its answer acts on nothing and says why (a ping and a tools/list held
// back in a batch too, as a call not run rather than an invalid request); calls sent after run as
// usual, in the scope the session kept.
TEST(CallTurns, WhateverWayAScopeChangeFailsTheCallsPlacedBehindItAreHeldBack) {
  struct Case {
    const char* name;
    const char* version;
    Json change;  // id 2
    const char* why;
  };
  const Case cases[] = {
      {"a refusal returned", "2025-11-25", tool_call(2, "choose", {{"to", "p-2"}}),
       "not run: choose failed: unknown local project 'p-2' (a scope change sent before this call; nothing was done)"},
      {"a refusal thrown", "2025-11-25", tool_call(2, "choose", {{"to", "denied"}}), "choose failed: access denied"},
      {"a handler that throws", "2025-11-25", tool_call(2, "choose", {{"to", "throws"}}), "the registry is unreadable"},
      {"arguments that do not fit", "2025-06-18", tool_call(2, "choose", {{"to", 7}}), "Invalid arguments for tool choose"},
      {"an id it cannot be answered by", "2025-11-25", tool_call(2.5, "choose", {{"to", "p2"}}), "\"id\" must be"},
      {"in a batch, an element failing", "2025-03-26",
       Json::array({tool_call(2, "choose", {{"to", "p-2"}}), tool_call(20, "write"),
                    Json{{"jsonrpc", "2.0"}, {"id", 21}, {"method", "ping"}},
                    Json{{"jsonrpc", "2.0"}, {"id", 22}, {"method", "tools/list"}}}),
       "choose failed: unknown local project"},
      {"a batch refused whole", "2025-06-18", Json::array({tool_call(2, "choose", {{"to", "p2"}})}),
       "choose failed: Invalid Request: batches are not supported by protocol revision 2025-06-18"},
  };
  for (const Case& one : cases) {
    ScopedServer scoped;
    Client client(scoped, one.version);
    client.send(tool_call(1, "hold"));
    ASSERT_TRUE(scoped.wait_held()) << one.name;
    // The write has its place before the change is read (a batch refused whole is answered then).
    const auto change = client.arrive();
    const auto write = client.arrive();
    client.take(change, one.change);
    client.take(write, tool_call(3, "write"));
    scoped.release();
    ASSERT_TRUE(client.wait_for(3)) << one.name;
    const std::string held = client.answer(3);
    EXPECT_TRUE(held.starts_with("held: not run: ")) << one.name << ": " << held;
    EXPECT_NE(held.find(one.why), std::string::npos) << one.name << ": " << held;
    if (one.change.is_array() && one.change.size() > 1) {
      EXPECT_EQ(client.answer(20).substr(0, 6), "held: ") << one.name;
      for (const int plain : {21, 22}) {
        EXPECT_EQ(client.answer(plain).rfind("error " + std::to_string(kNotRun) + ": not run: choose failed: ", 0), 0u)
            << one.name << ": " << client.answer(plain);
      }
    }
    client.send(tool_call(4, "write"));
    ASSERT_TRUE(client.wait_for(4)) << one.name;
    EXPECT_EQ(client.answer(4), "ran in p1") << one.name;
    EXPECT_EQ(scoped.writes(), std::vector<std::string>{"p1"}) << one.name;
  }
}

// A scope change the client cancels before it ran holds back what it sent behind it before the
// cancellation, alone or as an element of a batch; what it sent after the cancellation runs in the
// scope the session kept, unless a scope change held back stands between; a scope change not
// cancelled takes effect as usual.
TEST(CallTurns, AScopeChangeCancelledBeforeItRanHoldsBackWhatWasSentForItsScope) {
  ScopedServer scoped;
  Client client(scoped, "2025-03-26");
  client.send(tool_call(1, "hold"));
  ASSERT_TRUE(scoped.wait_held());
  client.send(tool_call(2, "choose", {{"to", "p2"}}));
  client.send(tool_call(3, "write"));
  client.send(Json::array({tool_call(4, "write")}));
  client.send(cancel(2));
  client.send(tool_call(5, "write"));
  client.send(Json::array({tool_call(6, "choose", {{"to", "p4"}}), tool_call(7, "write")}));
  client.send(tool_call(8, "write"));
  client.send(cancel(6));
  client.send(tool_call(9, "write"));
  client.send(tool_call(10, "choose", {{"to", "p5"}}));
  client.send(tool_call(11, "write"));
  // A scope change held back behind the cancelled one holds back what was sent after the cancellation.
  client.send(Json::array({tool_call(12, "choose", {{"to", "p6"}}), tool_call(13, "choose", {{"to", "p7"}})}));
  client.send(cancel(12));
  client.send(tool_call(14, "write"));
  scoped.release();
  // Each message is delivered once: the cancellations and the dropped scope change without a reply.
  ASSERT_TRUE(client.wait_for(15));
  EXPECT_EQ(client.answer(2), "none");
  EXPECT_EQ(client.answer(3), "held: " + kCancelled);
  EXPECT_EQ(client.answer(4), "held: " + kCancelled);
  EXPECT_EQ(client.answer(5), "ran in p1");
  EXPECT_EQ(client.answer(6), "none");
  EXPECT_EQ(client.answer(7), "held: " + kCancelled);
  EXPECT_EQ(client.answer(8), "held: " + kCancelled);
  EXPECT_EQ(client.answer(9), "ran in p1");
  EXPECT_EQ(client.answer(11), "ran in p5");
  EXPECT_EQ(client.answer(13), "held: " + kCancelled);
  EXPECT_EQ(client.answer(14), "held: " + kCancelled);
  EXPECT_EQ(scoped.writes(), (std::vector<std::string>{"p1", "p1", "p5"}));
}

// A scope change turned away for want of room holds back the calls placed behind it before it was
// turned away, even when they find room later.
TEST(CallTurns, AScopeChangeTurnedAwayHoldsBackTheCallsPlacedBehindIt) {
  ScopedServer scoped;
  OrderedCalls calls(1, 1);
  CallTurns turns(scoped.server(), calls);
  const auto session = std::make_shared<Session>();
  session->begin("2025-11-25");
  const RequestContext context{.transport = TransportKind::Http, .session_id = "s", .session_serial = session->serial()};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> delivered;
  const Deliver deliver = [&](Delivery delivery) {
    std::lock_guard lock(mutex);
    delivered.push_back(std::move(delivery));
    changed.notify_all();
  };
  const auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWaitBound, [&] { return delivered.size() >= count; });
  };
  turns.take(tool_call(1, "hold"), session, context, nullptr, "c", CallTurns::Room::Refuse, deliver);
  ASSERT_TRUE(scoped.wait_held());
  // The room's one place: a write waiting behind the held call.
  turns.take(tool_call(2, "write"), session, context, nullptr, "c", CallTurns::Room::Refuse, deliver);
  auto change = turns.arrive(*session, "c");
  auto behind = turns.arrive(*session, "c");
  turns.take(tool_call(3, "choose", {{"to", "p2"}}), session, context, std::move(change), "c", CallTurns::Room::Refuse,
             deliver);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(delivered[0].kind, Delivery::Kind::Busy);
  scoped.release();
  ASSERT_TRUE(wait_for(3));
  turns.take(tool_call(4, "write"), session, context, std::move(behind), "c", CallTurns::Room::Refuse, deliver);
  ASSERT_TRUE(wait_for(4));
  calls.wait_idle();
  const Json& held = *delivered[3].reply;
  EXPECT_EQ(held["result"]["content"][0]["text"],
            "not run: the scope change sent before this call (request 3) was refused: too many calls in progress");
  EXPECT_EQ(scoped.writes(), std::vector<std::string>{"p1"});
}

// A scope change already waiting that is turned away to make room for another caller's call (its
// caller had the most waiting) is told Busy in its caller's share, and holds back the calls placed
// behind it before then, even when they find room later; the newcomer's call runs.
TEST(CallTurns, AWaitingScopeChangeTurnedAwayToMakeRoomHoldsBackTheCallsPlacedBehindIt) {
  ScopedServer scoped;
  // One worker; room for two waiting calls, both of which one caller may hold.
  OrderedCalls calls(1, 2);
  CallTurns turns(scoped.server(), calls);
  const auto open = [] {
    auto session = std::make_shared<Session>();
    session->begin("2025-11-25");
    return session;
  };
  const auto greedy = open();
  const auto newcomer = open();
  const RequestContext context{.transport = TransportKind::Http, .session_id = "g", .session_serial = greedy->serial()};
  const RequestContext other{.transport = TransportKind::Http, .session_id = "n", .session_serial = newcomer->serial()};
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, Delivery> delivered;
  const auto deliver_as = [&](int id) -> Deliver {
    return [&, id](Delivery delivery) {
      std::lock_guard lock(mutex);
      delivered.emplace(id, std::move(delivery));
      changed.notify_all();
    };
  };
  const auto wait_for = [&](int id) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWaitBound, [&] { return delivered.contains(id); });
  };
  turns.take(tool_call(1, "hold"), greedy, context, nullptr, "greedy", CallTurns::Room::Refuse, deliver_as(1));
  ASSERT_TRUE(scoped.wait_held());
  turns.take(tool_call(2, "write"), greedy, context, nullptr, "greedy", CallTurns::Room::Refuse, deliver_as(2));
  auto change = turns.arrive(*greedy, "greedy");
  auto behind = turns.arrive(*greedy, "greedy");
  // The room is full with the greedy caller's write and, newest, its scope change.
  turns.take(tool_call(3, "choose", {{"to", "p2"}}), greedy, context, std::move(change), "greedy",
             CallTurns::Room::Refuse, deliver_as(3));
  turns.take(tool_call(9, "write"), newcomer, other, nullptr, "newcomer", CallTurns::Room::Refuse, deliver_as(9));
  ASSERT_TRUE(wait_for(3));
  EXPECT_EQ(delivered.at(3).kind, Delivery::Kind::Busy);
  EXPECT_TRUE(delivered.at(3).callers_share);
  scoped.release();
  ASSERT_TRUE(wait_for(9));
  turns.take(tool_call(4, "write"), greedy, context, std::move(behind), "greedy", CallTurns::Room::Refuse,
             deliver_as(4));
  ASSERT_TRUE(wait_for(4));
  calls.wait_idle();
  EXPECT_TRUE(delivered.at(9).reply && delivered.at(9).reply->contains("result")) << delivered.at(9).reply->dump();
  EXPECT_EQ((*delivered.at(4).reply)["result"]["content"][0]["text"],
            "not run: the scope change sent before this call (request 3) was refused: too many calls in progress "
            "from this caller");
  EXPECT_EQ(scoped.writes(), (std::vector<std::string>{"p1", "p1"}));
}

// A stream of bytes whose reader has not yet taken a line when an answer holds back: the line's
// first byte had reached the server, so it is held back as if placed before; a line begun after the
// answer runs. Here the client writes half a line, waits for the answer, then the rest: the line
// takes its place only after the answer went out.
TEST(CallTurns, ALineBegunBeforeAFailuresAnswerIsHeldBackThoughItEndsAfter) {
  ScopedServer scoped;
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  // What the server writes, read back as it comes.
  class Watched : public std::streambuf {
   public:
    bool wait_for(const std::string& text) {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, kWaitBound, [&] { return written_.find(text) != std::string::npos; });
    }
    // Waits until the line holding `text` is written whole: the client has read that answer.
    bool wait_line(const std::string& text) {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, kWaitBound, [&] {
        const auto at = written_.find(text);
        return at != std::string::npos && written_.find('\n', at) != std::string::npos;
      });
    }
    std::string written() {
      std::lock_guard lock(mutex_);
      return written_;
    }

   protected:
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mutex_);
        written_.push_back(traits_type::to_char_type(c));
        changed_.notify_all();
      }
      return c;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string written_;
  } watched;
  std::ostream out(&watched);
  std::thread serving([&] { serve_stdio(scoped.server(), input[0], out, {.workers = 2}); });
  const auto write_all = [&](const std::string& bytes) {
    return ::write(input[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  };
  const std::string begun = tool_call(3, "write").dump();
  EXPECT_TRUE(write_all(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
                        "\n" + tool_call(2, "choose", {{"to", "p-2"}}).dump() + "\n" + begun.substr(0, 20)));
  EXPECT_TRUE(watched.wait_line(R"("id":2)"));
  EXPECT_TRUE(write_all(begun.substr(20) + "\n" + tool_call(4, "write").dump() + "\n"));
  EXPECT_TRUE(watched.wait_for(R"("id":4)"));
  ::close(input[1]);
  serving.join();
  ::close(input[0]);
  const std::string written = watched.written();
  EXPECT_NE(written.find(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"not run: choose failed: )"),
            std::string::npos)
      << written;
  EXPECT_EQ(scoped.writes(), std::vector<std::string>{"p1"});
}

// Over stdio, a batch that the session's revision refuses whole holds back the calls after it, as
// over HTTP; so does a scope change that fails while the calls after it wait in the input.
TEST(CallTurns, OverStdioARefusedBatchAndAFailureHoldBackTheLinesAfterThem) {
  for (const std::string& change : {Json::array({tool_call(2, "choose", {{"to", "p2"}})}).dump(),
                                   tool_call(2, "choose", {{"to", "p-2"}}).dump()}) {
    ScopedServer scoped;
    std::istringstream in(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                          "\n" + change + "\n" + tool_call(3, "write").dump() + "\n");
    std::ostringstream out;
    serve_stdio(scoped.server(), in, out, {.workers = 2});
    EXPECT_NE(out.str().find(R"("id":3,"result":{"content":[{"type":"text","text":"not run: choose failed: )"),
              std::string::npos)
        << out.str();
    EXPECT_TRUE(scoped.writes().empty()) << change;
  }
}

}  // namespace
}  // namespace tovik::mcp

namespace tovik::mcp {
namespace {

// What the server writes, where a test may stop the writer at the start of a reply, as a client
// that does not read makes a full pipe do.
class StalledOutput : public std::streambuf {
 public:
  // The writer stops at the first byte after `lines` whole replies, until let go.
  explicit StalledOutput(std::size_t lines) : stall_after_(lines) {}
  bool wait_stalled() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return stalled_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  bool wait_for(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return written_.find(text) != std::string::npos; });
  }
  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return c;
    std::unique_lock lock(mutex_);
    if (static_cast<std::size_t>(std::count(written_.begin(), written_.end(), '\n')) == stall_after_ && !let_go_) {
      stalled_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kWaitBound, [&] { return let_go_; });
    }
    written_.push_back(traits_type::to_char_type(c));
    changed_.notify_all();
    return c;
  }

 private:
  const std::size_t stall_after_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string written_;
  bool stalled_ = false;
  bool let_go_ = false;
};

// A stdio server of `scoped` reading a pipe the test writes to, writing to `out`; opened with an
// initialize and the failing scope change "choose p-2" (id 2), in one write.
class PipedStdio {
 public:
  PipedStdio(ScopedServer& scoped, std::ostream& out) {
    if (::pipe(input_) != 0) throw std::runtime_error("no pipe");
    serving_ = std::thread([this, &scoped, &out] { serve_stdio(scoped.server(), input_[0], out, {.workers = 2}); });
    opened_ = send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
                   "\n" + tool_call(2, "choose", {{"to", "p-2"}}).dump() + "\n");
  }
  ~PipedStdio() {
    ::close(input_[1]);
    serving_.join();
    ::close(input_[0]);
  }
  bool opened() const { return opened_; }
  bool send(const std::string& bytes) {
    return ::write(input_[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Waits (at most kWaitBound) until the server has read everything written to the pipe.
  bool wait_read() {
    for (const auto until = std::chrono::steady_clock::now() + kWaitBound; std::chrono::steady_clock::now() < until;) {
      int waiting = 0;
      if (::ioctl(input_[0], FIONREAD, &waiting) == 0 && waiting == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  int input_[2] = {-1, -1};
  std::thread serving_;
  bool opened_ = false;
};

// A failure's answer is not out until it is written: a client that cannot read it yet (its pipe is
// full) may go on sending, and what it sends meanwhile was sent for the scope it asked for, so it is
// held back however late the answer is written. What it sends once the answer is out runs.
TEST(CallTurns, OverStdioWhatArrivesWhileTheFailuresAnswerIsStillBeingWrittenIsHeldBack) {
  ScopedServer scoped;
  StalledOutput stalled(1);
  std::ostream out(&stalled);
  {
    PipedStdio piped(scoped, out);
    EXPECT_TRUE(piped.opened());
    EXPECT_TRUE(stalled.wait_stalled());
    EXPECT_TRUE(piped.send(tool_call(3, "write").dump() + "\n"));
    EXPECT_TRUE(piped.wait_read());
    stalled.let_go();
    EXPECT_TRUE(stalled.wait_for(R"("id":3)"));
    EXPECT_TRUE(piped.send(tool_call(4, "write").dump() + "\n"));
    EXPECT_TRUE(stalled.wait_for(R"("id":4)"));
  }
  const std::string written = stalled.written();
  EXPECT_NE(written.find(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"not run: choose failed: )"),
            std::string::npos)
      << written;
  EXPECT_EQ(scoped.writes(), std::vector<std::string>{"p1"});
}

// A call that a batch holds before the cancellation of a scope change was sent for that scope, as
// one sent in a message of its own before the cancellation: held back. What the batch holds after
// the cancellation may be held back too; what comes in later messages runs in the scope kept.
TEST(CallTurns, ACallBatchedBeforeTheCancellationOfAScopeChangeIsHeldBack) {
  ScopedServer scoped;
  Client client(scoped, "2025-03-26");
  client.send(tool_call(1, "hold"));
  ASSERT_TRUE(scoped.wait_held());
  client.send(tool_call(2, "choose", {{"to", "p2"}}));
  client.send(Json::array({tool_call(3, "write"), cancel(2)}));
  scoped.release();
  ASSERT_TRUE(client.wait_for(3));
  EXPECT_EQ(client.answer(3), "held: " + kCancelled);
  client.send(tool_call(4, "write"));
  ASSERT_TRUE(client.wait_for(4));
  EXPECT_EQ(client.answer(4), "ran in p1");
  EXPECT_EQ(scoped.writes(), std::vector<std::string>{"p1"});
}

// Whatever the road to a hold (a failure, a batch refused whole, a scope change turned away), a
// call placed while its answer is on its way to the client, the transport not yet done writing it,
// is held back; one placed once the transport let the answer go runs.
TEST(CallTurns, ACallPlacedBeforeTheTransportWroteTheAnswerIsHeldBack) {
  struct Case {
    const char* name;
    const char* version;
    Json change;
    std::size_t room;
  };
  const Case cases[] = {
      {"a failure", "2025-11-25", tool_call(2, "choose", {{"to", "p-2"}}), 16},
      {"a batch refused whole", "2025-06-18", Json::array({tool_call(2, "choose", {{"to", "p2"}})}), 16},
      {"turned away", "2025-11-25", tool_call(2, "choose", {{"to", "p2"}}), 1},
  };
  for (const Case& one : cases) {
    ScopedServer scoped;
    OrderedCalls calls(2, one.room);
    CallTurns turns(scoped.server(), calls);
    const auto session = std::make_shared<Session>();
    session->begin(one.version);
    const RequestContext context{.transport = TransportKind::Http, .session_id = "s", .session_serial = session->serial()};
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> answers;
    std::shared_ptr<void> being_written;
    std::unique_ptr<OrderedCalls::Place> placed_meanwhile;
    const Deliver deliver = [&](Delivery delivery) {
      std::lock_guard lock(mutex);
      if (delivery.until_written) {
        // The client sends while the answer is being written.
        placed_meanwhile = turns.arrive(*session, "c");
        being_written = std::move(delivery.until_written);
      }
      if (delivery.reply) {
        for (const Json& reply : delivery.reply->is_array() ? *delivery.reply : Json::array({*delivery.reply})) {
          answers[reply["id"].dump()] = reply.dump();
        }
      }
      changed.notify_all();
    };
    const auto wait_answer = [&](int id) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, kWaitBound, [&] { return answers.contains(std::to_string(id)); });
    };
    if (one.room == 1) {
      // The room's one place taken by a write waiting behind a held call.
      turns.take(tool_call(1, "hold"), session, context, nullptr, "c", CallTurns::Room::Refuse, deliver);
      ASSERT_TRUE(scoped.wait_held()) << one.name;
      turns.take(tool_call(5, "write"), session, context, nullptr, "c", CallTurns::Room::Refuse, deliver);
    }
    turns.take(one.change, session, context, nullptr, "c", CallTurns::Room::Refuse, deliver);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kWaitBound, [&] { return being_written != nullptr; })) << one.name;
    }
    scoped.release();
    if (one.room == 1) {
      ASSERT_TRUE(wait_answer(5)) << one.name;
    }
    turns.take(tool_call(3, "write"), session, context, std::move(placed_meanwhile), "c", CallTurns::Room::Refuse, deliver);
    ASSERT_TRUE(wait_answer(3)) << one.name;
    {
      std::lock_guard lock(mutex);
      EXPECT_NE(answers["3"].find("not run: "), std::string::npos) << one.name << ": " << answers["3"];
      being_written.reset();
    }
    turns.take(tool_call(4, "write"), session, context, nullptr, "c", CallTurns::Room::Refuse, deliver);
    ASSERT_TRUE(wait_answer(4)) << one.name;
    calls.wait_idle();
    EXPECT_EQ(scoped.writes(), one.room == 1 ? (std::vector<std::string>{"p1", "p1"}) : std::vector<std::string>{"p1"})
        << one.name;
  }
}

}  // namespace
}  // namespace tovik::mcp

namespace tovik::mcp {
namespace {

Json notified(const std::string& name, Json args) {
  return Json{{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", std::move(args)}}}};
}

// A scope change sent as a notification (no id) is never run and nothing can tell its sender so:
// what the sender placed behind it, alone or in the same batch, was sent for its scope and is held
// back; what comes later runs in the scope the session kept.
TEST(CallTurns, AScopeChangeSentAsANotificationHoldsBackWhatWasSentBehindIt) {
  const std::string why = "not run: choose failed: it was sent as a notification (no \"id\"), and a tool runs only as a request";
  struct Case {
    const char* name;
    const char* version;
    Json change;
  };
  const Case cases[] = {
      {"alone", "2025-11-25", notified("choose", {{"to", "p2"}})},
      {"in a batch of notifications", "2025-03-26", Json::array({notified("choose", {{"to", "p2"}})})},
      {"in a batch, before a write", "2025-03-26",
       Json::array({notified("choose", {{"to", "p2"}}), tool_call(20, "write")})},
  };
  for (const Case& one : cases) {
    ScopedServer scoped;
    Client client(scoped, one.version);
    client.send(tool_call(1, "hold"));
    ASSERT_TRUE(scoped.wait_held()) << one.name;
    const auto change = client.arrive();
    const auto write = client.arrive();
    client.take(change, one.change);
    client.take(write, tool_call(3, "write"));
    scoped.release();
    ASSERT_TRUE(client.wait_for(3)) << one.name;
    EXPECT_EQ(client.answer(3).rfind("held: " + why, 0), 0u) << one.name << ": " << client.answer(3);
    if (one.change.is_array() && one.change.size() > 1) {
      EXPECT_EQ(client.answer(20).rfind("held: " + why, 0), 0u) << one.name;
    }
    client.send(tool_call(4, "write"));
    ASSERT_TRUE(client.wait_for(4)) << one.name;
    EXPECT_EQ(client.answer(4), "ran in p1") << one.name;
    EXPECT_EQ(scoped.writes(), std::vector<std::string>{"p1"}) << one.name;
  }
}

// What the server writes, stopped at a flush that leaves the whole JSON answer to `id` on an
// unfinished line, as a client reading the bytes as they come sees them: that client may act
// before the line ends.
class WholeBeforeLineEnd : public std::streambuf {
 public:
  explicit WholeBeforeLineEnd(int id) : stall_for_(id) {}
  bool wait_whole(int id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return answered(id); });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return c;
    std::lock_guard lock(mutex_);
    written_.push_back(traits_type::to_char_type(c));
    changed_.notify_all();
    return c;
  }
  int sync() override {
    std::unique_lock lock(mutex_);
    const std::string open = open_line();
    if (Json::accept(open) && Json::parse(open).value("id", Json()) == Json(stall_for_)) {
      changed_.wait_for(lock, kWaitBound, [&] { return let_go_; });
    }
    return 0;
  }

 private:
  std::string open_line() const { return written_.substr(written_.rfind('\n') + 1); }
  // Whether the client has the whole answer to `id`, its line ended or not.
  bool answered(int id) const {
    std::size_t start = 0;
    while (start < written_.size()) {
      const std::size_t end = written_.find('\n', start);
      const std::string line = written_.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (Json::accept(line) && Json::parse(line).value("id", Json()) == Json(id)) return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  }

  const int stall_for_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string written_;
  bool let_go_ = false;
};

// A client that acts on an answer as soon as its JSON is whole, before the line's end, sent what
// follows once it had read the answer: it runs.
TEST(CallTurns, OverStdioACallSentOnceTheAnswersJsonIsWholeRuns) {
  ScopedServer scoped;
  WholeBeforeLineEnd output(2);
  std::ostream out(&output);
  {
    PipedStdio piped(scoped, out);
    EXPECT_TRUE(piped.opened());
    EXPECT_TRUE(output.wait_whole(2));
    EXPECT_TRUE(piped.send(tool_call(3, "write").dump() + "\n"));
    EXPECT_TRUE(piped.wait_read());
    output.let_go();
    EXPECT_TRUE(output.wait_whole(3));
  }
  EXPECT_EQ(scoped.writes(), std::vector<std::string>{"p1"}) << output.written();
}

}  // namespace
}  // namespace tovik::mcp

/*
 * Drives serve_stdio over string streams and checks the replies, one JSON message a line. A test
 * builds a Server, often with small tools, joins its requests into one input and reads the output
 * once serving has returned, by which time the replies are written. Calls that overlap may be
 * answered in either order, so tests with such calls look replies up by id or sort the ids. Tools
 * that must overlap or hold each other up share a mutex, a condition variable and a flag local to
 * the test, with a time-out so that a wrong order ends in a failure and not in a hang.
 */
#include "tovik/mcp/stdio_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/stdio_session.h"
#include "support/time_bounds.h"

namespace tovik::mcp {
namespace {

// Splits the output at line breaks and parses each piece, so a reply spread over several lines, or
// stray text between replies, makes the parse throw and fails the test.
std::vector<Json> reply_lines(const std::string& output) {
  std::vector<Json> replies;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
  return replies;
}

// The end of the string is the end of input, which makes serve_stdio return; the output can then
// be read without waiting.
std::vector<Json> serve(const Server& server, const std::string& input, StdioOptions options = {}) {
  std::istringstream in(input);
  std::ostringstream out;
  serve_stdio(server, in, out, options);
  return reply_lines(out.str());
}

const std::string kInitializeLine =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
// The same with the id 1 (the tests below once borrowed it from the HTTP transport's tests).
const std::string kInitializeFirst =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";

TEST(StdioTransport, OneReplyLinePerRequestAndBadLinesDoNotStopIt) {
  const Server server({.name = "s", .version = "1"});
  // Six lines give three replies: the empty line, the blank one and the notification get none, the
  // carriage return before a line break is tolerated, and the last request counts though no line
  // break follows it.
  const std::string input = "\n   \n" + kInitializeLine + "\r\n" + "{broken\n" +
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":1,"method":"ping"})";  // no final line break
  const auto replies = serve(server, input);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "s");
  EXPECT_EQ(replies[1]["error"]["code"], kParseError);
  EXPECT_EQ(replies[2].dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(StdioTransport, AnOverlongLineIsRefusedAndSkipped) {
  const Server server({.name = "s", .version = "1"});
  // The padding alone is 200 bytes against a limit of 100, while the second line has 40. The error
  // for the refused line carries a null id although the line had one, so a client cannot match it
  // to its request by id.
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(200, 'x') +
                            "\"}}\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  const auto replies = serve(server, input, {.workers = 2, .max_message_bytes = 100});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["error"]["code"], kInvalidRequest);
  EXPECT_TRUE(replies[0]["id"].is_null());
  EXPECT_EQ(replies[1]["id"], 2);
}

TEST(StdioTransport, DeeplyNestedArgumentsAreRefusedAndTheNextMessageIsAnswered) {
  Server server({.name = "s", .version = "1"});
  // The tool exists, so the refusal is about the 90000 nested arrays in its arguments. It comes as
  // a protocol error and not as a failed tool result, and the ping shows that serving goes on.
  server.add_tool({.name = "t", .handler = [](const Json&, const RequestContext&) { return Json::object(); }});
  // Under an unknown key, as a structure and as the text of one.
  const std::string deep = std::string(90000, '[') + std::string(90000, ']');
  const std::string input = kInitializeLine + "\n" +
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"x":)" +
                            deep + "}}}\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  const auto replies = serve(server, input);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(replies[2]["id"], 2);
}

// "hold" returns only once "release" has run: with calls run one after the other it would
// give up after the time-out and report released=false.
TEST(StdioTransport, CallsRunConcurrentlyAndEveryReplyIsWrittenBeforeItReturns) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  Server server({.name = "s", .version = "1"});
  server.add_tool({.name = "hold", .handler = [&](const Json&, const RequestContext&) {
                     std::unique_lock lock(mutex);
                     // With a predicate, wait_for returns the predicate's value: true if release
                     // has set the flag, even before the wait began, and false once the time is
                     // up. The mutex is given up while waiting; otherwise release could not set
                     // the flag.
                     const bool ok = changed.wait_for(lock, tovik::testing::scaled(std::chrono::seconds(30)), [&] { return released; });
                     return Json{{"released", ok}};
                   }});
  server.add_tool({.name = "release", .handler = [&](const Json&, const RequestContext&) {
                     {
                       std::lock_guard lock(mutex);
                       released = true;
                     }
                     changed.notify_all();
                     return Json::object();
                   }});
  const std::string input = kInitializeLine + "\n" +
                            R"({"jsonrpc":"2.0","id":"h","method":"tools/call","params":{"name":"hold"}})" + "\n" +
                            R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"release"}})" + "\n";
  const auto replies = serve(server, input, {.workers = 2});
  ASSERT_EQ(replies.size(), 3u);
  // Once "release" has run, both replies race to the output: find them by id.
  const Json* hold_reply = nullptr;
  const Json* release_reply = nullptr;
  for (const Json& reply : replies) {
    if (reply.value("id", Json()) == "h") hold_reply = &reply;
    if (reply.value("id", Json()) == "r") release_reply = &reply;
  }
  ASSERT_NE(hold_reply, nullptr);
  ASSERT_NE(release_reply, nullptr);
  EXPECT_EQ(hold_reply->at("result").at("structuredContent").at("released"), true);
}

// A write sent right after a scope change acts on the new scope, though the scope change is slow
// and workers are free for both; a read sent before the scope change still sees the old one.
TEST(StdioTransport, CallsTakeEffectInTheOrderSent) {
  std::mutex mutex;
  std::condition_variable changed;
  bool write_started = false;
  std::string scope = "dev";
  Server server({.name = "s", .version = "1"});
  // Reads the scope under the lock. The choose handler must not call this: it already holds the
  // mutex, which is not recursive, so it builds its result itself.
  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return Json{{"scope", scope}};
  };
  server.add_tool({.name = "read", .handler = [&](const Json&, const RequestContext&) { return seen(); }});
  server.add_tool({.name = "choose",
                   .handler = [&](const Json&, const RequestContext&) {
                     // While the order is kept, write cannot start before choose returns, so this
                     // wait runs its full 200 ms and then the scope changes. A write that started
                     // early would set the flag, end the wait and could still read dev, which the
                     // last check would catch.
                     std::unique_lock lock(mutex);
                     // Time for a write that starts meanwhile to see the scope being left.
                     changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return write_started; });
                     scope = "qa";
                     return Json{{"scope", scope}};
                   },
                   .effect = CallEffect::ScopeChange});
  server.add_tool({.name = "write",
                   .handler = [&](const Json&, const RequestContext&) {
                     {
                       // This lock must end before seen() takes the same mutex, or the handler
                       // would block on itself.
                       std::lock_guard lock(mutex);
                       write_started = true;
                     }
                     changed.notify_all();
                     return seen();
                   },
                   .effect = CallEffect::Write});
  std::istringstream in(tovik::testing::stdio_session_input({{"read", {}}, {"choose", {}}, {"write", {}}}));
  std::ostringstream out;
  serve_stdio(server, in, out, {.workers = 4});
  const auto results = tovik::testing::stdio_session_results(out.str(), 3);
  EXPECT_EQ(results[0]["scope"], "dev");
  EXPECT_EQ(results[2]["scope"], "qa");
}

// A call cancelled while it waits behind a running one is neither run nor answered; a batch runs
// without its cancelled request.
TEST(StdioTransport, ACallCancelledWhileItWaitsIsNeitherRunNorAnswered) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::string> written;
  Server server({.name = "s", .version = "1"});
  server.add_tool({.name = "hold",
                   .handler = [&](const Json&, const RequestContext&) {
                     std::unique_lock lock(mutex);
                     return Json{{"released", changed.wait_for(lock, tovik::testing::scaled(std::chrono::seconds(60)), [&] { return released; })}};
                   },
                   .effect = CallEffect::Write});
  server.add_tool({.name = "write",
                   .params = {{.name = "note", .type = ParamType::String}},
                   .handler = [&](const Json& args, const RequestContext&) {
                     std::lock_guard lock(mutex);
                     written.push_back(args["note"].get<std::string>());
                     return Json::object();
                   },
                   .effect = CallEffect::Write});
  // A read: it runs beside the held write, and is read only after the cancellations before it.
  server.add_tool({.name = "release", .handler = [&](const Json&, const RequestContext&) {
                     {
                       std::lock_guard lock(mutex);
                       released = true;
                     }
                     changed.notify_all();
                     return Json::object();
                   }});
  // Returns the message as Json without a line break, since calls are sent both alone and as
  // elements of a batch array.
  const auto tool_call = [](const std::string& id, const std::string& name, const Json& args = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
  };
  // A notification has no id of its own and gets no reply; requestId names the call to drop.
  const auto cancel = [](const std::string& id) {
    return Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}.dump() + "\n";
  };
  // The order of the lines is the point. The call h runs; w and the batch of b1 and b2 are writes
  // that wait behind it; w and b1 are cancelled; then r lets h finish. That leaves b2 as the one
  // write to run. The 2025-03-26 revision is asked for because the input holds a batch.
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
      "\n" + tool_call("h", "hold").dump() + "\n" + tool_call("w", "write", {{"note", "w"}}).dump() + "\n" +
      Json::array({tool_call("b1", "write", {{"note", "b1"}}), tool_call("b2", "write", {{"note", "b2"}})}).dump() +
      "\n" + cancel("w") + cancel("b1") + tool_call("r", "release").dump() + "\n";
  // The held call keeps one worker until release has run on the other, so writes waiting their
  // turn must not take up a worker.
  const auto replies = serve(server, input, {.workers = 2});
  std::vector<std::string> answered;
  for (const Json& reply : replies) {
    // A batch is answered by an array, so a single reply is wrapped in one to treat both alike.
    // dump() keeps the quotes around text ids, and a quote sorts before a digit, which puts the id
    // 0 last.
    for (const Json& one : reply.is_array() ? reply : Json::array({reply})) answered.push_back(one["id"].dump());
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::string>{"\"b2\"", "\"h\"", "\"r\"", "0"}));
  EXPECT_EQ(written, std::vector<std::string>{"b2"});
}

TEST(StdioTransport, HandlerSeesAStdioContextWithoutSessionId) {
  Server server({.name = "s", .version = "1"});
  // A stdio session has a nonzero serial but neither a session id nor a principal, so a handler
  // must check for those two before using them.
  server.add_tool({.name = "where", .handler = [](const Json&, const RequestContext& context) {
                     return Json{{"stdio", context.transport == TransportKind::Stdio},
                                 {"has_session_id", context.session_id.has_value()},
                                 {"has_principal", context.principal != nullptr},
                                 {"serial_set", context.session_serial != 0}};
                   }});
  const auto replies =
      serve(server, kInitializeLine + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"where"}})");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["result"]["structuredContent"].dump(),
            R"({"stdio":true,"has_session_id":false,"has_principal":false,"serial_set":true})");
}

// An integer argument beyond the 64-bit range is refused as out of range, naming the number as it
// was written, whether it came as a number or as text, alone or in a batch; the same number for a
// real-valued argument is that number. Before, 2^63 was "not integer" and -2^63-1 was taken as -2^63.
TEST(StdioTransport, IntegersBeyondTheRangeAreRefusedNamingTheNumberAsSent) {
  Server server({.name = "s", .version = "1"});
  // Each parameter has a default, so a case can send one argument alone, and the echoed arguments
  // show the defaults of the others beside it.
  server.add_tool({.name = "take",
                   .params = {{.name = "n", .type = ParamType::Integer, .default_value = 0},
                              {.name = "x", .type = ParamType::Number, .default_value = 0.0},
                              {.name = "s", .type = ParamType::String, .default_value = ""}},
                   .handler = [](const Json& args, const RequestContext&) { return args; }});
  const auto call = [](const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"take","arguments":)" + arguments + "}}";
  };
  const std::string range = " (an integer from -9223372036854775808 to 9223372036854775807)";
  // The first two rows lie one past the limits, at 2^63 and -2^63-1, and the limits themselves
  // pass. A refusal must repeat the number digit for digit, with quotes if it came as text, which
  // a value already turned into a double could not do. For the real-valued x the same -2^63-1 is
  // accepted and rounds to the nearest double, -9.223372036854776e+18.
  const struct {
    std::string arguments;
    std::string refusal;  // the text of the failed call; empty: it succeeds
    std::string result;   // its structuredContent when it succeeds
  } cases[] = {
      {R"({"n": 9223372036854775808})", "argument 'n' is out of range: 9223372036854775808" + range, ""},
      {R"({"n": -9223372036854775809})", "argument 'n' is out of range: -9223372036854775809" + range, ""},
      {R"({"n": 123456789012345678901234567890})",
       "argument 'n' is out of range: 123456789012345678901234567890" + range, ""},
      {R"({"n": "-9223372036854775809"})", "argument 'n' is out of range: \"-9223372036854775809\"" + range, ""},
      {R"({"n": -9223372036854775808})", "", R"({"n":-9223372036854775808,"x":0.0,"s":""})"},
      {R"({"n": 9223372036854775807})", "", R"({"n":9223372036854775807,"x":0.0,"s":""})"},
      {R"({"x": -9223372036854775809})", "", R"({"n":0,"x":-9.223372036854776e+18,"s":""})"},
      {R"({"s": 123456789012345678901234567890})", "argument 's' must be a string, not integer", ""},
  };
  // Batches come with an earlier revision, which answers bad arguments as a protocol error.
  const std::string with_batches =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";
  for (const auto& c : cases) {
    // Each case runs twice, in a session of its own: alone, and as a batch of one. In the batch
    // session a bad argument arrives as error.message; in the other it is a result with isError
    // set and the same text in its content.
    for (const bool batch : {false, true}) {
      const std::string message = batch ? "[" + call(c.arguments) + "]" : call(c.arguments);
      const auto replies = serve(server, (batch ? with_batches : kInitializeFirst) + "\n" + message + "\n");
      ASSERT_EQ(replies.size(), 2u) << c.arguments;
      const Json& reply = batch ? replies[1].at(0) : replies[1];
      // On success the arguments the handler echoed arrive as JSON text in the first content item,
      // in both kinds of session.
      if (c.refusal.empty()) {
        EXPECT_EQ(reply["result"]["content"][0]["text"], c.result) << c.arguments;
      } else if (batch) {
        EXPECT_EQ(reply["error"]["message"], "Invalid arguments for tool take: " + c.refusal) << c.arguments;
      } else {
        EXPECT_EQ(reply["result"]["isError"], true) << c.arguments;
        EXPECT_EQ(reply["result"]["content"][0]["text"], "Invalid arguments for tool take: " + c.refusal)
            << c.arguments;
      }
    }
  }
}

// An argument with a lower bound names that bound, not the 64-bit one, when a number beyond the
// 64-bit range is sent: "from -9223372036854775808" would invite a number it refuses.
TEST(StdioTransport, AnOutOfRangeIntegerNamesTheArgumentsOwnBound) {
  Server server({.name = "s", .version = "1"});
  // The minimum of 1 takes the place of the lower end of the range in the message; the upper end
  // stays that of 64 bits.
  server.add_tool({.name = "take",
                   .params = {{.name = "k", .type = ParamType::Integer, .default_value = 1, .minimum = 1}},
                   .handler = [](const Json& args, const RequestContext&) { return args; }});
  const auto call = [](const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"take","arguments":)" + arguments + "}}";
  };
  const std::string bound = " (an integer from 1 to 9223372036854775807)";
  // Two kinds of refusal meet here. -9223372036854775809 does not fit in 64 bits and is out of
  // range; -9223372036854775808 does fit, so it gets as far as the minimum and is told that it
  // must be at least 1.
  const struct {
    std::string arguments;
    std::string text;
  } cases[] = {
      {R"({"k": -9223372036854775809})", "Invalid arguments for tool take: argument 'k' is out of range: -9223372036854775809" + bound},
      {R"({"k": 9223372036854775808})", "Invalid arguments for tool take: argument 'k' is out of range: 9223372036854775808" + bound},
      {R"({"k": "-99999999999999999999"})", "Invalid arguments for tool take: argument 'k' is out of range: \"-99999999999999999999\"" + bound},
      {R"({"k": -9223372036854775808})", "Invalid arguments for tool take: argument 'k' must be at least 1, not -9223372036854775808"},
      {R"({"k": 9223372036854775807})", R"({"k":9223372036854775807})"},
  };
  for (const auto& c : cases) {
    const auto replies = serve(server, kInitializeFirst + "\n" + call(c.arguments) + "\n");
    ASSERT_EQ(replies.size(), 2u) << c.arguments;
    // Refusals and results both put their text in the first content item, so one comparison serves
    // the accepted row too.
    EXPECT_EQ(replies[1]["result"]["content"][0]["text"], c.text) << c.arguments;
  }
}

}  // namespace
}  // namespace tovik::mcp

/*
 * Drives a Server with JSON-RPC messages and checks its replies, from the initialize handshake
 * through tool listing and tool calls to batches. The fixture registers four small tools, and its
 * helpers pass messages to the server together with one shared session and request context. The
 * session remembers the negotiated protocol revision, which decides whether batches are accepted,
 * whether structured content is sent and how bad arguments are reported. Tests that depend on a
 * revision therefore initialize first, and those that compare several revisions make a fresh
 * Session for each.
 */
#include "tovik/mcp/server.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace tovik::mcp {
namespace {

// GoogleTest builds a new fixture for each test, so tools added and revisions negotiated in one
// test do not reach another.
class ServerTest : public ::testing::Test {
 protected:
  // The instructions hold a blank line and a run of spaces so that a test can check that they
  // reach the client unaltered.
  ServerTest() : server_({.name = "tovik", .version = "2.0.0", .instructions = "Line one.\n\n2.    indented"}) {
    // Only b has a default, which makes a the one required argument. A call with a = 2 alone gives
    // 2 + 1 = 3.
    server_.add_tool({.name = "add",
                      .description = "Adds.",
                      .params = {{.name = "a", .type = ParamType::Integer},
                                 {.name = "b", .type = ParamType::Integer, .default_value = 1}},
                      .handler = [](const Json& args, const RequestContext&) {
                        // Indexing a const Json with a missing key is undefined, so this relies on
                        // the server having checked a and filled in b before the handler runs.
                        return Json{{"sum", args["a"].get<int>() + args["b"].get<int>()}};
                      }});
    // Throws an ordinary exception, as opposed to a ToolRefusal, to exercise the path where a
    // handler fails unexpectedly.
    server_.add_tool({.name = "explode",
                      .handler = [](const Json&, const RequestContext&) -> Json {
                        throw std::runtime_error("tovik-server tools were called before main() initialized the system.");
                      }});
    // Returns an array because structured content is given only for objects, and a test needs a
    // result that is not one.
    server_.add_tool({.name = "listing",
                      .handler = [](const Json&, const RequestContext&) { return Json::array({1, 2}); }});
    // Echoes the context it was handed, so a test can compare the values with those the fixture
    // passed in.
    server_.add_tool({.name = "context",
                      .handler = [](const Json&, const RequestContext& context) {
                        return Json{{"serial", context.session_serial},
                                    {"session_id", context.session_id.value_or("none")}};
                      }});
  }

  // Uses the fixture's one session, so a revision negotiated by an earlier send still applies to
  // later ones. The result is empty when the message calls for no answer.
  std::optional<Json> send(const Json& message) { return server_.handle(message, session_, context_); }
  // The text must be valid JSON, since Json::parse throws otherwise. Messages that are wrong in
  // shape but well formed can be sent this way.
  std::optional<Json> send_text(const char* text) { return send(Json::parse(text)); }

  // Dereferences the reply without a check, which holds because a request with an id is answered
  // whether it succeeds or fails. A test can therefore also use it to provoke a refusal.
  Json initialize(const char* version) {
    return *send(Json{{"jsonrpc", "2.0"},
                      {"id", 0},
                      {"method", "initialize"},
                      {"params", {{"protocolVersion", version}, {"capabilities", Json::object()}}}});
  }

  // Gives back the whole reply, so the caller picks out either result or error. The default id 7
  // shows up in tests that compare the full text.
  Json call(const Json& params, int id = 7) {
    return *send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}});
  }

  Server server_;
  Session session_;
  // Reads session_.serial() while being initialized. Members are initialized in declaration order,
  // so session_ has to stay declared above this one.
  RequestContext context_{.transport = TransportKind::Http, .session_id = "abc", .session_serial = session_.serial()};
};

TEST_F(ServerTest, InitializeAnswersTheClientsVersionWhenSupportedElseTheNewest) {
  // Each pair is the revision asked for and the one answered. The four supported revisions are
  // echoed, and an unsupported one such as 2099-01-01 gets 2025-11-25.
  const std::pair<const char*, const char*> cases[] = {{"2024-11-05", "2024-11-05"},
                                                       {"2025-03-26", "2025-03-26"},
                                                       {"2025-06-18", "2025-06-18"},
                                                       {"2025-11-25", "2025-11-25"},
                                                       {"2099-01-01", "2025-11-25"},
                                                       {"", "2025-11-25"}};
  for (const auto& [asked, answered] : cases) {
    // A session refuses a second initialize, so each case needs its own.
    Session session;
    const auto reply = server_.handle(
        Json{{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"}, {"params", {{"protocolVersion", asked}}}},
        session, context_);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"]["protocolVersion"], answered) << asked;
    // The session must store the answered revision, not the requested one, because later behaviour
    // is chosen from it.
    EXPECT_EQ(session.protocol_version(), answered);
  }
}

TEST_F(ServerTest, InitializeReplyCarriesNameVersionInstructionsAndToolsCapability) {
  const Json reply = initialize("2025-06-18");
  // Comparing the dumped text checks the key order as well as the values: jsonrpc comes before id,
  // which holds only while Json keeps insertion order.
  EXPECT_EQ(reply.dump(),
            R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":)"
            R"({"listChanged":false}},"serverInfo":{"name":"tovik","version":"2.0.0"},)"
            R"("instructions":"Line one.\n\n2.    indented"}})");
}

TEST_F(ServerTest, InitializeTwiceOrWithoutVersionIsRefused) {
  EXPECT_EQ((*send_text(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"))["error"]["code"],
            kInvalidParams);
  // The failed attempt must leave the session without a revision, otherwise the valid initialize
  // that follows would be refused as a second one.
  EXPECT_FALSE(session_.protocol_version());
  initialize("2025-11-25");
  EXPECT_EQ(initialize("2024-11-05")["error"]["code"], kInvalidRequest);
  // The refused second attempt asked for 2024-11-05, and the revision agreed first stays in force.
  EXPECT_EQ(session_.protocol_version(), "2025-11-25");
}

// No initialize is sent here, so these methods are also shown to be answered on a session that has
// no revision yet.
TEST_F(ServerTest, PingListAndUnknownMethods) {
  EXPECT_EQ(send_text(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")->dump(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  // The listing is written once and copied into each reply as it goes out.
  const Json list = Json::parse(to_wire(*send_text(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})")));
  EXPECT_EQ(list["jsonrpc"], "2.0");
  EXPECT_EQ(list["id"], 2);
  // An assertion that stops the test, because the lines below index element 0 of a const array,
  // which is undefined if the array is empty.
  ASSERT_EQ(list["result"]["tools"].size(), 4u);
  EXPECT_EQ(list["result"]["tools"][0]["name"], "add");
  // b is absent from the required list because it has a default value.
  EXPECT_EQ(list["result"]["tools"][0]["inputSchema"]["required"], Json::array({"a"}));
  // The request carried a cursor, yet the full list of four comes back with no further page to ask
  // for.
  EXPECT_FALSE(list["result"].contains("nextCursor"));
  const Json unknown = *send_text(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})");
  EXPECT_EQ(unknown["error"]["code"], kMethodNotFound);
  EXPECT_EQ(unknown["id"], 3);
}

// Listings in a batch, beside other replies, each go out whole with their own ids, however the
// ids are written.
TEST_F(ServerTest, ABatchOfListingsGoesOutWithEveryListingWhole) {
  // Batches are accepted under this revision, so it has to be negotiated before the array is sent.
  initialize("2025-03-26");
  // A listing requested on its own serves as the reference for the two inside the batch.
  const Json single = Json::parse(to_wire(*send_text(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")));
  // The first id contains an escaped quote, which would break the output if ids were written into
  // the text without escaping.
  const auto replies = send_text(R"([{"jsonrpc":"2.0","id":"a\"b","method":"tools/list"},{"jsonrpc":"2.0","id":2,"method":"ping"},)"
                                 R"({"jsonrpc":"2.0","id":3,"method":"tools/list"},{"jsonrpc":"2.0","method":"notifications/initialized"}])");
  ASSERT_TRUE(replies);
  const Json wire = Json::parse(to_wire(*replies));
  // Four messages went in and three replies come out, since the notification gets none.
  ASSERT_EQ(wire.size(), 3u) << wire.dump();
  EXPECT_EQ(wire[0]["id"], "a\"b");
  EXPECT_EQ(wire[0]["result"], single["result"]);
  // The ping sits between the two listings, so its exact text shows that neither listing spilled
  // into its neighbour.
  EXPECT_EQ(wire[1].dump(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(wire[2]["id"], 3);
  EXPECT_EQ(wire[2]["result"], single["result"]);
}

TEST_F(ServerTest, MalformedMessagesGetInvalidRequestWithTheirIdWhenReadable) {
  // Each message is paired with the id its error should carry. Strings and integers are repeated
  // back, while an object, a fraction such as 1.5 or a message that is no object at all gives
  // null.
  const std::pair<const char*, Json> cases[] = {
      {R"("just a string")", nullptr},
      {R"({"id":1,"method":"ping"})", 1},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", "a"},
      {R"({"jsonrpc":"2.0","id":2})", 2},
      {R"({"jsonrpc":"2.0","id":3,"method":42})", 3},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr},
  };
  for (const auto& [text, id] : cases) {
    const auto reply = send_text(text);
    ASSERT_TRUE(reply) << text;
    EXPECT_EQ((*reply)["error"]["code"], kInvalidRequest) << text;
    EXPECT_EQ((*reply)["id"], id) << text;
  }
  // The envelope is valid here and only params has the wrong type, so the code is kInvalidParams
  // and not kInvalidRequest.
  EXPECT_EQ((*send_text(R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[1]})"))["error"]["code"], kInvalidParams);
}

TEST_F(ServerTest, NotificationsAndResponsesAreNeverAnswered) {
  // The first three have a method but no id, including one method the server does not know. The
  // last two have an id but carry result or error in place of a method, which makes them
  // responses.
  for (const char* text : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})",
                           R"({"jsonrpc":"2.0","method":"no/such/notification"})",
                           R"({"jsonrpc":"2.0","id":9,"result":{}})",
                           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})"}) {
    EXPECT_FALSE(send_text(text)) << text;
  }
}

TEST_F(ServerTest, BatchesOnlyUnderTheRevisionThatHasThem) {
  const Json batch = Json::parse(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                                     {"jsonrpc":"2.0","method":"notifications/initialized"},
                                     {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"add","arguments":{"a":2}}}])");
  // No revision has been negotiated yet, so the batch is refused whole: one error object with a
  // null id, not an array of errors.
  const Json refused = *send(batch);
  EXPECT_EQ(refused["error"]["code"], kInvalidRequest);
  EXPECT_TRUE(refused["id"].is_null());

  initialize("2025-03-26");
  const Json replies = *send(batch);
  ASSERT_TRUE(replies.is_array());
  // The notification in the middle produces no entry, so the tools/call reply is at index 1.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["id"], 1);
  // The call gives a = 2 and leaves b to its default of 1, hence the sum of 3.
  EXPECT_EQ(replies[1]["result"]["content"][0]["text"], R"({"sum":3})");
  // An empty array is refused with a single error object even where batches are allowed.
  EXPECT_EQ((*send(Json::array()))["error"]["code"], kInvalidRequest);
  // With nothing in the batch to answer, there is no reply at all, not an empty array.
  EXPECT_FALSE(send(Json::parse(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])")));
  // An initialize inside a batch fails on its own: the batch is still processed and the error sits
  // in the reply array at index 0.
  const Json nested_initialize = *send(Json::array({Json{
      {"jsonrpc", "2.0"}, {"id", 5}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-03-26"}}}}}));
  EXPECT_EQ(nested_initialize[0]["error"]["code"], kInvalidRequest);
}

TEST_F(ServerTest, ABatchHoldsAtMostTheBoundOfMessages) {
  initialize("2025-03-26");
  Json batch = Json::array();
  // Ids run from 0 to kMaxBatchLength - 1, filling the batch exactly to the bound, which must
  // still be accepted.
  for (std::size_t i = 0; i < kMaxBatchLength; ++i) {
    batch.push_back(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}});
  }
  EXPECT_EQ(send(batch)->size(), kMaxBatchLength);
  batch.push_back(Json{{"jsonrpc", "2.0"}, {"id", kMaxBatchLength}, {"method", "ping"}});
  // One message over the bound turns the whole batch away with a single error, so none of its
  // pings is answered.
  const Json refused = *send(batch);
  EXPECT_EQ(refused["error"]["code"], kInvalidRequest);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("at most"), std::string::npos);
}

// Whether a request failed, and why, is known where it failed, whatever shape its reply takes: the
// session's order holds back what was sent behind a scope change on that, never on reading the reply.
TEST_F(ServerTest, RespondSaysWhyARequestFailedWhereItFailed) {
  // Covers both ways a tool can refuse: by default it returns an object whose first key is error,
  // and with thrown set it throws a ToolRefusal.
  server_.add_tool({.name = "refuse",
                    .params = {{.name = "thrown", .type = ParamType::Boolean, .default_value = false}},
                    .handler = [](const Json& args, const RequestContext&) -> Json {
                      if (args.value("thrown", false)) throw ToolRefusal(Json{{"error", "writes need the owner"}});
                      return Json{{"error", "unknown local project 'p-2'"}, {"available", Json::array()}};
                    }});
  // Its error value is null, so there is no text to report as the reason for the failure.
  server_.add_tool({.name = "odd_refusal", .handler = [](const Json&, const RequestContext&) { return Json{{"error", nullptr}}; }});
  // Builds a request with any kind of id, including the fractional and overlong ones that the
  // cases below need.
  const auto request = [](Json id, const std::string& method, Json params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  };
  // An empty failure means the request did not fail, which also covers a notification that gets no
  // reply.
  struct Case {
    const char* name;
    const char* version;
    Json message;
    std::optional<std::string> failure;
  };
  // A refusal reports the text of its error field, or the dump of the whole object when that field
  // is no string. Bad arguments give the same reason under both revisions, though one reply is a
  // failed tool result and the other a protocol error.
  const Case cases[] = {
      {"a result", "2025-11-25", request(1, "tools/call", {{"name", "add"}, {"arguments", {{"a", 1}}}}), std::nullopt},
      {"a returned refusal", "2025-11-25", request(1, "tools/call", {{"name", "refuse"}}), "unknown local project 'p-2'"},
      {"a thrown refusal", "2025-11-25", request(1, "tools/call", {{"name", "refuse"}, {"arguments", {{"thrown", true}}}}),
       "writes need the owner"},
      {"a refusal whose error is no text", "2025-11-25", request(1, "tools/call", {{"name", "odd_refusal"}}), R"({"error":null})"},
      {"a handler that throws", "2025-11-25", request(1, "tools/call", {{"name", "explode"}}),
       "tovik-server tools were called before main() initialized the system."},
      {"arguments, as a failed call", "2025-11-25", request(1, "tools/call", {{"name", "add"}, {"arguments", {{"a", "x"}}}}),
       "Invalid arguments for tool add: argument 'a' must be an integer, not string"},
      {"arguments, as a protocol error", "2025-03-26", request(1, "tools/call", {{"name", "add"}, {"arguments", {{"a", "x"}}}}),
       "Invalid arguments for tool add: argument 'a' must be an integer, not string"},
      {"an unknown tool", "2025-11-25", request(1, "tools/call", {{"name", "nope"}}), "Unknown tool: nope"},
      {"a fractional id", "2025-11-25", request(1.5, "tools/call", {{"name", "add"}}),
       "Invalid Request: \"id\" must be a string or an integer"},
      {"an id too long", "2025-11-25", request(std::string(kMaxRequestIdBytes + 1, 'x'), "ping"),
       "Invalid Request: \"id\" is longer than 256 bytes"},
      {"a ping", "2025-11-25", request(1, "ping"), std::nullopt},
      {"a notification", "2025-11-25", Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, std::nullopt},
  };
  for (const Case& one : cases) {
    // A new session per case lets each one negotiate its own revision.
    Session session;
    server_.respond(request(0, "initialize", {{"protocolVersion", one.version}}), session, context_);
    EXPECT_EQ(server_.respond(one.message, session, context_).failure, one.failure) << one.name;
  }
  // A batch refused whole says why too.
  Session session;
  // Negotiates a revision without batches, so that batch_refusal has something to object to.
  server_.respond(request(0, "initialize", {{"protocolVersion", "2025-11-25"}}), session, context_);
  const auto refused = server_.batch_refusal(Json::array({request(1, "ping")}), session);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->failure, "Invalid Request: batches are not supported by protocol revision 2025-11-25");
  // The recorded reason and the message sent to the client must be the same text.
  EXPECT_EQ(refused->reply.value()["error"]["message"], *refused->failure);
}

TEST_F(ServerTest, ToolResultIsJsonTextPlusStructuredContent) {
  initialize("2025-11-25");
  // The result appears twice: as JSON text inside content, with its quotes escaped by the outer
  // dump, and as a real object in structuredContent. Here 40 + 2 gives 42.
  EXPECT_EQ(call({{"name", "add"}, {"arguments", {{"a", 40}, {"b", 2}}}}).dump(),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"sum\":42}"}],)"
            R"("structuredContent":{"sum":42}}})");
  const Json listing = call({{"name", "listing"}});
  EXPECT_EQ(listing["result"]["content"][0]["text"], "[1,2]");
  EXPECT_FALSE(listing["result"].contains("structuredContent")) << "only objects are structured content";
}

// The result stays readable as text for clients on this revision: a = 1 plus the default b = 1
// gives 2.
TEST_F(ServerTest, StructuredContentIsLeftOutForRevisionsBeforeIt) {
  initialize("2025-03-26");
  const Json result = call({{"name", "add"}, {"arguments", {{"a", 1}}}})["result"];
  EXPECT_EQ(result["content"][0]["text"], R"({"sum":2})");
  EXPECT_FALSE(result.contains("structuredContent"));
}

// The exception does not escape handle. Its what() text becomes the content of a normal result,
// with isError set and no structuredContent.
TEST_F(ServerTest, HandlerExceptionBecomesIsErrorWithItsMessage) {
  initialize("2025-11-25");
  EXPECT_EQ(call({{"name", "explode"}, {"arguments", Json::object()}})["result"].dump(),
            R"({"content":[{"type":"text","text":"tovik-server tools were called before main() initialized the system."}],)"
            R"("isError":true})");
}

// Unlike an ordinary exception, a ToolRefusal carries an object, which is kept both as text and as
// structured content while the call is marked failed.
TEST_F(ServerTest, ARefusalKeepsItsResultAndIsAFailedCall) {
  server_.add_tool({.name = "refuse", .handler = [](const Json&, const RequestContext&) -> Json {
                      throw ToolRefusal(Json{{"error", "writes need the owner"}});
                    }});
  initialize("2025-11-25");
  EXPECT_EQ(call({{"name", "refuse"}})["result"].dump(),
            R"({"content":[{"type":"text","text":"{\"error\":\"writes need the owner\"}"}],)"
            R"("structuredContent":{"error":"writes need the owner"},"isError":true})");
}

TEST_F(ServerTest, AReturnedResultWhoseFirstKeyIsErrorIsAFailedCallKeepingItsObject) {
  struct Case {
    Json returned;
    bool failed;
  };
  // Position decides, not mere presence: error as the first key marks a failure even when its
  // value is null, while error after hits does not. An empty object and an array that contains the
  // string "error" are plain results.
  const Case cases[] = {
      {Json{{"error", "no model configured"}, {"hint", "set a token"}}, true},
      {Json{{"error", nullptr}}, true},
      {Json{{"hits", Json::array()}, {"error", "a field, not a refusal"}}, false},
      {Json::object(), false},
      {Json::array({"error"}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Copied into the handler's capture, so the tool owns its value and does not refer to the
    // table.
    const Json returned = cases[i].returned;
    // The index keeps the tool names distinct, from answer_0 to answer_4, and lets the second loop
    // match each tool to its case.
    server_.add_tool({.name = "answer_" + std::to_string(i),
                      .handler = [returned](const Json&, const RequestContext&) { return returned; }});
  }
  initialize("2025-11-25");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json result = call({{"name", "answer_" + std::to_string(i)}})["result"];
    // Successful results may leave isError out, so a missing flag is read as false.
    EXPECT_EQ(result.value("isError", false), cases[i].failed) << cases[i].returned.dump();
    EXPECT_EQ(result["content"][0]["text"], cases[i].returned.dump()) << "the object is kept whole";
    // The array case is skipped because only objects get structured content.
    if (cases[i].returned.is_object()) {
      EXPECT_EQ(result["structuredContent"], cases[i].returned);
    }
  }
}

// Both stay protocol errors even under 2025-11-25, the revision that reports bad arguments as a
// failed tool result.
TEST_F(ServerTest, UnknownToolOrMissingNameIsInvalidParams) {
  initialize("2025-11-25");
  const Json unknown = call({{"name", "nope"}});
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);
  EXPECT_EQ(unknown["error"]["message"], "Unknown tool: nope");
  EXPECT_EQ(call({{"arguments", Json::object()}})["error"]["code"], kInvalidParams);
}

TEST_F(ServerTest, BadArgumentsAreAToolErrorFrom2025_11_25AndAProtocolErrorBefore) {
  // The flag tells whether the revision reports bad arguments inside a tool result. Only
  // 2025-11-25 does.
  const std::pair<const char*, bool> cases[] = {
      {"2024-11-05", false}, {"2025-03-26", false}, {"2025-06-18", false}, {"2025-11-25", true}};
  for (const auto& [version, as_tool_error] : cases) {
    // The revision is fixed once negotiated, so each case starts with an uninitialized session.
    Session session;
    server_.handle(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", version}}}},
                   session, context_);
    const Json reply = *server_.handle(
        Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "add"}, {"arguments", {{"a", "x"}}}}}},
        session, context_);
    // The wording is the same in both forms, and only its place in the reply changes.
    const std::string expected = "Invalid arguments for tool add: argument 'a' must be an integer, not string";
    if (as_tool_error) {
      EXPECT_EQ(reply["result"]["isError"], true) << version;
      EXPECT_EQ(reply["result"]["content"][0]["text"], expected) << version;
    } else {
      EXPECT_EQ(reply["error"]["code"], kInvalidParams) << version;
      EXPECT_EQ(reply["error"]["message"], expected) << version;
    }
  }
}

TEST_F(ServerTest, HandlerReceivesTheRequestContext) {
  initialize("2025-11-25");
  const Json result = call({{"name", "context"}})["result"]["structuredContent"];
  // The serial reached the handler through context_, which took it from session_ when the fixture
  // was built.
  EXPECT_EQ(result["serial"], session_.serial());
  EXPECT_EQ(result["session_id"], "abc");
  // Both sessions are alive at this point, and their serials must differ for a handler to tell
  // them apart.
  Session other;
  EXPECT_NE(other.serial(), session_.serial());
}

}  // namespace
}  // namespace tovik::mcp

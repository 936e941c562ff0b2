/*
 * Exercises the tool table through the protocol: requests go to an mcp::Server whose tools are
 * bound to a ServerState that is never started, and the tests read the replies or the registry
 * behind them. The fixture registers the tools, then performs the initialize handshake, so each
 * test begins with a session ready for tools/call. Because the state has no system behind it, the
 * wording of an error shows how far a call got: argument and axis errors come from checks made
 * before the start-up check, and the rest stop at that check.
 */
#include "tovik/server/tool_table.h"

#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "support/build_paths.h"
#include "tovik/mcp/session.h"
#include "tovik/server/texts.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

#include <filesystem>

namespace tovik::server {
namespace {

using namespace testing;
using mcp::Json;

// A state whose collaborators fail the test when anything calls them.
ServerHooks untouchable_hooks() {
  // ADD_FAILURE records a failure without leaving the function, so each hook still returns an
  // empty value and the test runs on to its other checks.
  ServerHooks hooks;
  hooks.build_system = [](const SettingsPtr&) -> SystemPtr {
    ADD_FAILURE() << "a system was built";
    return nullptr;
  };
  hooks.registered_projects = [](const config::Settings&) -> std::vector<std::string> {
    ADD_FAILURE() << "the registry was read";
    return {};
  };
  return hooks;
}

// A braced list of pairs that each begin with a string becomes a JSON object, so callers can write
// params as {{"name", tool}}. The id is arbitrary here, since requests are handled one at a time
// and no test reads it back.
Json request(int id, const std::string& method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Declaration order matters: context is built from session.serial(), so session must come before
// it. The state is declared ahead of the server its tools are registered on, so it is also
// destroyed after that server.
struct ToolTableTest : ::testing::Test {
  ServerState state{untouchable_hooks()};
  mcp::Server server{server_info()};
  mcp::Session session;
  mcp::RequestContext context = stdio_context(session.serial());

  void SetUp() override {
    // Registration comes first, then the handshake on the same session and context that call()
    // uses later.
    register_tools(server, state);
    server.handle(request(1, "initialize", {{"protocolVersion", "2025-11-25"}}), session, context);
  }
  // Returns only the "result" member of the reply. A tool that fails or refuses still answers
  // there, with isError set to true, so the tests read failures the same way as successes. value()
  // throws if the server gives no reply at all.
  Json call(const std::string& tool, Json arguments) {
    return server.handle(request(9, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}}), session,
                         context)
        .value()["result"];
  }
};

// Compares the whole list in order, so adding, removing, renaming or moving a tool fails here
// until the expected list is changed with it.
TEST_F(ToolTableTest, ToolsAreListedInTheirPlaceInTheServersOrder) {
  std::vector<std::string> names;
  for (const auto& tool : server.registry().tools()) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"query_specs",     "tovik_docs",          "get_spec",
                                             "query_code",      "get_code",            "answer",
                                             "query_bugs",      "get_bug",             "query_devops",
                                             "list_devops",     "recent_devops",       "get_devops_item",
                                             "graph_neighbors", "graph_path",          "graph_subgraph",
                                             "get_graph_node",  "graph_stats",         "audit_spec",
                                             "audit_spec_behavior", "audit_implemented_specs", "list_runtime_config",
                                             "set_runtime_config", "propose_memory",  "tovik_info",
                                             "flush_axis",      "rollback_zone",       "list_projects",
                                             "use_project",     "use_environment",     "default_project",
                                             "link_devops",     "link_source",         "link_code",
                                             "devops_add_comment", "devops_update_state", "devops_create_task",
                                             "list_sources",    "unlink_source",       "sync_source",
                                             "ingest_document", "ingest_path"}));
}

// Every tool's whole description against its golden copy in
// fixtures/tool_descriptions/<tool>.txt. TOVIK_WRITE_GOLDEN=1 writes the copies
// from the build, for review in the change that alters a description.
TEST_F(ToolTableTest, DescriptionsMatchTheirGoldenCopiesWhole) {
  const std::filesystem::path golden = tovik::testing::fixtures_dir() / "tool_descriptions";
  // Only the exact value 1 turns writing on; with the variable unset or set to anything else the
  // golden copies are only read.
  const bool write = util::env::get("TOVIK_WRITE_GOLDEN").value_or("") == "1";
  for (const auto& tool : server.registry().tools()) {
    const std::filesystem::path file = golden / (tool.name + ".txt");
    if (write) {
      std::filesystem::create_directories(golden);
      util::fs::atomic_write(file, tool.description);
    }
    // A missing copy ends the test at once, because there is nothing to read for the comparison. A
    // differing text is only recorded, so one run reports each description that changed. After a
    // write the same comparison checks that the text reads back unchanged.
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << "no golden description for " << tool.name << " at " << file;
    EXPECT_EQ(tool.description, util::fs::read_file(file)) << tool.name;
  }
}

// Schemas are compared as dumped text, so the order of the keys and of the parameters counts as
// well as their content.
TEST_F(ToolTableTest, SchemasFollowTheDeclaredParameters) {
  // The result of find is dereferenced unchecked, so the name must be that of a registered tool.
  const auto schema = [this](const char* name) { return mcp::input_schema(*server.registry().find(name)); };
  EXPECT_EQ(schema("query_specs").dump(),
            R"({"type":"object","properties":{"question":{"type":"string"},)"
            R"("k":{"anyOf":[{"type":"integer"},{"type":"null"}],"default":null},)"
            R"("lifecycle":{"anyOf":[{"type":"string"},{"type":"null"}],"default":null},)"
            R"("expand_graph":{"type":"boolean","default":false}},"required":["question"]})");
  // The same parameter name can differ between tools: here k is a plain integer defaulting to 5,
  // while query_specs also accepts null and defaults to it.
  EXPECT_EQ(schema("tovik_docs")["properties"]["k"].dump(), R"({"type":"integer","default":5})");
  EXPECT_EQ(schema("tovik_info").dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(schema("default_project")["properties"]["project"]["default"], nullptr);
  // When every parameter is optional, "required" is left out altogether instead of being an empty
  // list.
  EXPECT_FALSE(schema("default_project").contains("required"));
  EXPECT_EQ(server.registry().find("query_devops")->description, descriptions::query_devops);
}

TEST_F(ToolTableTest, SchemasOfTheGraphListingConfigAnswerAndIngestTools) {
  const auto schema = [this](const char* name) { return mcp::input_schema(*server.registry().find(name)).dump(); };
  EXPECT_EQ(schema("answer"),
            R"({"type":"object","properties":{"question":{"type":"string"},)"
            R"("axis":{"type":"string","default":"specs"},)"
            R"("k":{"anyOf":[{"type":"integer"},{"type":"null"}],"default":null}},"required":["question"]})");
  // Both counts declare a minimum of 0, so a negative number is outside the schema; the depth of
  // graph_neighbors below declares no minimum.
  EXPECT_EQ(schema("recent_devops"),
            R"({"type":"object","properties":{"hours":{"type":"integer","minimum":0,"default":24},)"
            R"("limit":{"type":"integer","minimum":0,"default":50}}})");
  EXPECT_EQ(schema("graph_neighbors"),
            R"({"type":"object","properties":{"node_id":{"type":"string"},)"
            R"("edge_type":{"anyOf":[{"type":"string"},{"type":"null"}],"default":null},)"
            R"("direction":{"type":"string","default":"both"},"depth":{"type":"integer","default":1}},)"
            R"("required":["node_id"]})");
  EXPECT_EQ(schema("graph_stats"), R"({"type":"object","properties":{}})");
  EXPECT_EQ(schema("set_runtime_config"),
            R"({"type":"object","properties":{"key":{"type":"string"},"value":{"type":"string"},)"
            R"("confirm_structural":{"type":"boolean","default":false}},"required":["key","value"]})");
  // Looks for one fragment only: a nullable object parameter is declared the same way as a
  // nullable string or integer. The rest of this schema is not pinned here.
  EXPECT_NE(schema("ingest_document").find(R"("metadata":{"anyOf":[{"type":"object"},{"type":"null"}],"default":null})"),
            std::string::npos);
  EXPECT_EQ(server.registry().find("ingest_path")->description, descriptions::ingest_path);
}

// The axis is checked before the start-up state, so the caller learns of the bad name although no
// system exists. The message lists the four accepted names.
TEST_F(ToolTableTest, AnswerRefusesAnUnknownAxisEvenBeforeStartUp) {
  const Json refused = call("answer", {{"question", "why?"}, {"axis", "bug_memory"}});
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["structuredContent"].dump(),
            R"({"error":"unknown axis 'bug_memory'; use specs|bugs|devops|code"})");
  // Without an axis the default "specs" passes that check, and the call then still fails because
  // the server has not started.
  EXPECT_EQ(call("answer", {{"question", "why?"}})["isError"], true);
}

TEST_F(ToolTableTest, InitializeCarriesTheNameAndInstructions) {
  // Uses a session of its own, as the fixture's has already been through initialize, and asks for
  // a different protocol version than SetUp does.
  mcp::Session fresh;
  const Json reply =
      server.handle(request(1, "initialize", {{"protocolVersion", "2025-06-18"}}), fresh, context).value()["result"];
  EXPECT_EQ(reply["serverInfo"]["name"], "tovik");
  EXPECT_EQ(reply["serverInfo"]["version"], "2.0.0");
  EXPECT_EQ(reply["instructions"], std::string(INSTRUCTIONS));
}

// Tools report the missing start in two shapes: query_specs fails with plain text in content,
// while list_projects and tovik_docs answer an error object in structuredContent. Clients may read
// either, so both are pinned.
TEST_F(ToolTableTest, CallsBeforeStartFailKeepingTheObjectTheyAnswer) {
  const Json failed = call("query_specs", {{"question", "login"}});
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(failed["content"][0]["text"], "tovik-server tools were called before main() initialized the system.");
  // The empty object is spelled out because a bare {} would make a JSON null, not an object
  // without members.
  const Json answered = call("list_projects", Json::object());
  EXPECT_EQ(answered["isError"], true);
  EXPECT_EQ(answered["structuredContent"].dump(), R"({"error":"server not initialized"})");
  EXPECT_EQ(call("tovik_docs", {{"question", "how?"}})["structuredContent"]["error"], "server not initialized");
}

// The message is about the argument and not about start-up, which shows that types are checked
// before the tool's own code runs. It names the tool, the argument, the accepted types and the
// type received.
TEST_F(ToolTableTest, WrongArgumentTypeIsAFailedCall) {
  const Json failed = call("query_specs", {{"question", "login"}, {"k", "many"}});
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(failed["content"][0]["text"],
            "Invalid arguments for tool query_specs: argument 'k' must be an integer or null, not string");
}

// Ids and questions are bounded before anything is looked up or run, and never echoed back.
TEST_F(ToolTableTest, OverlongIdsAndQuestionsAreRefusedBeforeAnythingRuns) {
  const std::string huge(4'000'000, 'x');
  // Ids are limited to 4096 bytes and questions to 16384. The graph_path case is a single byte
  // over (4097) in its second id while the first is fine, so the message must name to_id. The
  // question limit is worded without the "Invalid arguments" prefix.
  const struct {
    const char* tool;
    Json arguments;
    std::string message;
  } cases[] = {
      {"audit_spec", {{"spec_id", huge}},
       "Invalid arguments for tool audit_spec: argument 'spec_id' is too long: 4000000 bytes, at most 4096"},
      {"graph_neighbors", {{"node_id", huge}},
       "Invalid arguments for tool graph_neighbors: argument 'node_id' is too long: 4000000 bytes, at most 4096"},
      {"graph_path", {{"from_id", "WI-1"}, {"to_id", std::string(4097, 'y')}},
       "Invalid arguments for tool graph_path: argument 'to_id' is too long: 4097 bytes, at most 4096"},
      {"get_devops_item", {{"work_item_id", huge}},
       "Invalid arguments for tool get_devops_item: argument 'work_item_id' is too long: 4000000 bytes, at most 4096"},
      {"use_project", {{"project", huge}},
       "Invalid arguments for tool use_project: argument 'project' is too long: 4000000 bytes, at most 4096"},
      {"answer", {{"question", std::string(20'000, 'q')}}, "question too long: 20000 bytes, at most 16384"},
  };
  for (const auto& c : cases) {
    // Comparing the full message also proves that it holds only the length and not the oversized
    // value.
    const Json failed = call(c.tool, c.arguments);
    EXPECT_EQ(failed["isError"], true) << c.tool;
    EXPECT_EQ(failed["content"][0]["text"], c.message) << c.tool;
  }
  // At the bound an id is looked up as usual (here: the server has not started).
  const Json at_bound = call("graph_neighbors", {{"node_id", std::string(4096, 'z')}});
  // Exactly 4096 bytes passes the length check, so the limit is inclusive and the call gets as far
  // as the start-up error.
  EXPECT_EQ(at_bound["content"][0]["text"], "tovik-server tools were called before main() initialized the system.");
}

}  // namespace
}  // namespace tovik::server

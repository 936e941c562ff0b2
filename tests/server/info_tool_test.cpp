/*
 * Checks what the server tells a session about itself: the full JSON from tovik_info and the graph
 * block from graph_info. Each tovik_info test starts a state from settings and a list of
 * registered projects, then reads the reply. Project and environment come from the settings until
 * the session has stored its own, and the ids, prefix and collection names follow from them. The
 * token flag depends on environment variables, so the fixture clears those first.
 */
#include "tovik/server/info_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "tovik/util/env.h"

namespace tovik::server {
namespace {

using namespace testing;
using mcp::Json;
using util::env::ScopedVar;

// A token set on the machine running the tests would turn token_present to true, so the variables
// are cleared for the length of each test.
struct InfoTest : ::testing::Test {
  ScopedVar multiproject{"TOVIK_LOCAL_MULTIPROJECT", std::nullopt};
  ScopedVar token1{"TOVIK_GHMODELS_TOKEN", std::nullopt};
  ScopedVar token2{"GH_TOKEN", std::nullopt};
  ScopedVar token3{"GITHUB_TOKEN", std::nullopt};
  std::shared_ptr<BuildLog> log = std::make_shared<BuildLog>();
};

TEST_F(InfoTest, KeysInOrderAndTheSessionsBindings) {
  // The vector holds one copy of "alpha", which makes the project a registered one; that is why
  // the key list below has no note.
  auto state = started_state(make_settings("alpha", "dev"), std::make_shared<std::vector<std::string>>(1, "alpha"), log);
  const Json info = tovik_info(*state, stdio_context());
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"about", "routing_guide", "project", "project_id", "environment",
                                            "effective_prefix", "store", "pipeline", "embed_model", "collections",
                                            "sources", "chunking", "top_k", "ghmodels", "family_aliases", "graph"}));
  EXPECT_TRUE(info["about"].get<std::string>().starts_with("Tovik - organizational memory server. Three retrieval"));
  EXPECT_EQ(info["routing_guide"]["user_override_prefixes"], (Json{"graph:", "vector:"}));
  EXPECT_EQ(info["project_id"], "001");
  // The prefix joins project id and environment, 001 and dev, and each collection adds its own
  // ending. The bugs axis is stored under bug_memory.
  EXPECT_EQ(info["effective_prefix"], "001_dev");
  EXPECT_EQ(info["collections"].dump(),
            R"({"specs":"001_dev_specs","bugs":"001_dev_bug_memory","devops":"001_dev_devops"})");
  EXPECT_EQ(info["chunking"].dump(), R"({"size":512,"overlap":64})");
  EXPECT_EQ(info["top_k"], 3);
  EXPECT_EQ(info["ghmodels"]["token_present"], false);
  EXPECT_EQ(info["family_aliases"]["opus"], "claude-opus-4-6");
  EXPECT_EQ(info["graph"].dump(), R"({"enabled":false})");
}

TEST_F(InfoTest, AnUnregisteredProjectIsNamedPlainly) {
  auto state = started_state(make_settings("alpah", "dev"),
                             std::make_shared<std::vector<std::string>>(std::vector<std::string>{"alpha", "beta"}), log);
  const Json info = tovik_info(*state, stdio_context());
  EXPECT_EQ(info.items().begin().key(), "about");
  // Stepping back once from the end gives the last key, so the note comes after the usual keys and
  // about still leads.
  EXPECT_EQ((--info.end()).key(), "note");
  EXPECT_EQ(info["note"],
            "Project 'alpah' is not registered in this store, so every query answers empty. Registered projects: "
            "['alpha', 'beta']. Check the server's --project (or TOVIK_PROJECT) or choose one with use_project, or "
            "ingest this project first with tovik-ingest.");
  // Without a readable registry nothing is registered.
  auto no_registry = started_state(make_settings("alpha", "dev"), nullptr, log);
  EXPECT_THAT(tovik_info(*no_registry, stdio_context())["note"].get<std::string>(),
              ::testing::HasSubstr("Registered projects: none."));
}

TEST_F(InfoTest, TokenPresenceNeverTheToken) {
  // This sets the variable that the fixture's token3 has cleared. As a local it is destroyed
  // before the fixture, so the two are undone in reverse order.
  ScopedVar token("GITHUB_TOKEN", "ghp_secret_value");
  auto state = started_state(make_settings(), nullptr, log);
  const Json info = tovik_info(*state, stdio_context());
  EXPECT_EQ(info["ghmodels"]["token_present"], true);
  // The whole dump is searched, so the value would be found under any key.
  EXPECT_EQ(info.dump().find("ghp_secret_value"), std::string::npos);
}

TEST_F(InfoTest, SwitchedSessionSeesItsOwnPair) {
  auto state = started_state(make_settings("alpha", "dev"),
                             std::make_shared<std::vector<std::string>>(std::vector<std::string>{"alpha", "beta"}), log);
  // One context serves both for storing and for asking, because the session key taken from it ties
  // the stored pair to the reply.
  const auto context = stdio_context();
  state->store_project(detail::session_key_or_local(context), "beta");
  state->store_environment(detail::session_key_or_local(context), "prd");
  const Json info = tovik_info(*state, context);
  EXPECT_EQ(info["project"], "beta");
  EXPECT_EQ(info["environment"], "prd");
  EXPECT_EQ(info["project_id"], "91");
  // Both halves of the prefix have moved: beta's id 91 replaces 001 and prd replaces dev, although
  // the settings still say alpha and dev.
  EXPECT_EQ(info["collections"]["specs"], "91_prd_specs");
}

TEST_F(InfoTest, GraphBlockForms) {
  auto settings = make_settings();
  auto graph = std::make_shared<FakeGraph>();
  // With no statistics set, the keys are still there: null for path and mode, zero for the totals,
  // empty objects for the maps.
  EXPECT_EQ(graph_info(*make_system(settings, "001", Pipelines{.graph = graph})).dump(),
            R"({"enabled":true,"db_path":null,"read_only":null,"total_nodes":0,"total_edges":0,)"
            R"("nodes_by_type":{},"edges_by_type":{}})");

  // The totals are given last here but come before the maps in the reply, so the block has a key
  // order of its own.
  graph->stats_value = {{"db_path", "/data/graph/001/graph.db"}, {"read_only", true},
                        {"nodes_by_type", {{"Spec", 2}}}, {"edges_by_type", {{"implements", 1}}},
                        {"total_nodes", 2}, {"total_edges", 1}};
  EXPECT_EQ(graph_info(*make_system(settings, "001", Pipelines{.graph = graph})).dump(),
            R"({"enabled":true,"db_path":"/data/graph/001/graph.db","read_only":true,"total_nodes":2,)"
            R"("total_edges":1,"nodes_by_type":{"Spec":2},"edges_by_type":{"implements":1}})");

  auto failing = std::make_shared<FakeGraph>(0, true);
  // The message is 250 characters long and changes letter after 150. The expected 150 x and 50 y
  // show a cut at 200 that keeps the beginning.
  failing->stats_error = std::string(150, 'x') + std::string(100, 'y');
  const Json block = graph_info(*make_system(settings, "001", Pipelines{.graph = failing}));
  EXPECT_EQ(block["enabled"], true);
  EXPECT_EQ(block["error"], std::string(150, 'x') + std::string(50, 'y'));
}

}  // namespace
}  // namespace tovik::server

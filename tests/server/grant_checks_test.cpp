/*
 * Checks that a grant's projects and zones limit what the read tools answer. read_tools() lists
 * calls with the zone each one needs, and the tests run that table against servers that differ
 * only in their grant, turning the outcome into text with grant_refusal. The projects are judged
 * before the zones, a graph call needs every zone, and tovik_info reports the graph refusal inside
 * its reply instead of failing. GrantedServer shares its grant with the started state, so a test
 * can change it between two calls.
 */
#include "tovik/server/grant_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "tovik/server/answer_tool.h"
#include "tovik/server/devops_tools.h"
#include "tovik/server/graph_tools.h"
#include "tovik/server/info_tool.h"
#include "tovik/server/retrieval_tools.h"

namespace tovik::server {
namespace {

using namespace testing;
using mcp::Json;

// A server whose one registered project is alpha, every axis answering one hit, a graph, and a
// caller under `grant`.
struct GrantedServer {
  // Held through a pointer that the state gets too, so assigning to it changes the grant on a
  // running server; std::nullopt lifts the limits.
  std::shared_ptr<std::optional<Grant>> grant;
  std::unique_ptr<ServerState> state;
  mcp::RequestContext caller = http_context("s-1");

  explicit GrantedServer(Grant given) : grant(std::make_shared<std::optional<Grant>>(std::move(given))) {
    Pipelines pipelines{.specs = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{hit("ADR-1", "a")}),
                        .bugs = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{hit("BUG-1", "b")}),
                        .devops = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{hit("WI-1", "d")}),
                        .code = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{hit("a.py", "c")}),
                        .graph = std::make_shared<FakeGraph>(2)};
    state = started_state(make_settings(), std::make_shared<std::vector<std::string>>(std::vector<std::string>{"alpha"}),
                          std::make_shared<BuildLog>(), grant, std::move(pipelines));
  }
};

// Every read tool of one axis or of the graph, and the zone it needs ("graph": every zone).
std::vector<std::tuple<std::string, std::string, std::function<Json(ServerState&, const mcp::RequestContext&)>>>
read_tools() {
  using C = const mcp::RequestContext&;
  // Two zones follow from the arguments and not from the tool: answer needs bugs because it is
  // asked about bugs, and query_specs needs the graph once its last argument expands the result. A
  // new read tool has to be added here to be covered.
  return {
      {"query_specs", "specs", [](ServerState& s, C c) { return query_specs(s, c, "q"); }},
      {"get_spec", "specs", [](ServerState& s, C c) { return get_spec(s, c, "ADR-1"); }},
      {"query_code", "code", [](ServerState& s, C c) { return query_code(s, c, "q"); }},
      {"get_code", "code", [](ServerState& s, C c) { return get_code(s, c, "a.py"); }},
      {"query_bugs", "bugs", [](ServerState& s, C c) { return query_bugs(s, c, "q"); }},
      {"get_bug", "bugs", [](ServerState& s, C c) { return get_bug(s, c, "BUG-1"); }},
      {"answer", "bugs", [](ServerState& s, C c) { return answer(s, c, "q", "bugs"); }},
      {"query_devops", "devops", [](ServerState& s, C c) { return query_devops(s, c, "q"); }},
      {"get_devops_item", "devops", [](ServerState& s, C c) { return get_devops_item(s, c, "WI-1"); }},
      {"list_devops", "devops", [](ServerState& s, C c) { return list_devops(s, c); }},
      {"recent_devops", "devops", [](ServerState& s, C c) { return recent_devops(s, c); }},
      {"query_specs expand_graph", "graph", [](ServerState& s, C c) { return query_specs(s, c, "q", 3, std::nullopt, true); }},
      {"graph_neighbors", "graph", [](ServerState& s, C c) { return graph_neighbors(s, c, "ADR-1"); }},
      {"graph_path", "graph", [](ServerState& s, C c) { return graph_path(s, c, "ADR-1", "BUG-1"); }},
      {"graph_subgraph", "graph", [](ServerState& s, C c) { return graph_subgraph(s, c, "ADR-1"); }},
      {"get_graph_node", "graph", [](ServerState& s, C c) { return get_graph_node(s, c, "ADR-1"); }},
      {"graph_stats", "graph", [](ServerState& s, C c) { return graph_stats(s, c); }},
  };
}

// What a tool answered when it was refused for the grant, else "".
std::string grant_refusal(const std::function<Json()>& call) {
  // An empty result means no refusal, not success: a call that fails for another reason counts as
  // not refused, which is all the callers ask.
  try {
    call();
  } catch (const mcp::ToolRefusal& refusal) {
    return refusal.result().value("error", std::string());
  } catch (const std::exception&) {
    // Failures of the fixture (no listing, no language model) are no grant refusal.
  }
  return "";
}

TEST(GrantZones, AReadToolAnswersOnlyInsideTheGrantsZones) {
  // The four servers cover one zone, two zones, each axis by name, and the wildcard; the last two
  // must behave alike, graph included.
  GrantedServer specs_only(Grant{.projects = {"alpha"}, .zones = {"specs"}});
  GrantedServer specs_and_bugs(Grant{.projects = {"alpha"}, .zones = {"specs", "bugs"}});
  GrantedServer every_axis(Grant{.projects = {"alpha"}, .zones = {"specs", "bugs", "devops", "code"}});
  GrantedServer all(Grant{.projects = {"alpha"}, .zones = {"*"}});
  for (const auto& [tool, zone, call] : read_tools()) {
    const auto refusal = [&](GrantedServer& server) {
      return grant_refusal([&] { return call(*server.state, server.caller); });
    };
    // A specs grant makes query_bugs answer "zone 'bugs' is not in your grant.", while a graph
    // tool names the zones the grant does have.
    const std::string specs_refusal =
        zone == "graph" ? "the graph links items of every axis and needs every zone; your grant covers ['specs']."
                        : "zone '" + zone + "' is not in your grant.";
    EXPECT_EQ(refusal(specs_only), zone == "specs" ? "" : specs_refusal) << tool;
    // Only the presence of a refusal is compared here, because the graph text would name two zones
    // instead of one.
    EXPECT_EQ(refusal(specs_and_bugs).empty(), zone == "specs" || zone == "bugs") << tool;
    EXPECT_EQ(refusal(every_axis), "") << tool;
    EXPECT_EQ(refusal(all), "") << tool;
  }
}

TEST(GrantZones, AGrantWithoutProjectsIsToldSoRatherThanWhichZoneItLacks) {
  // What a server admin key without a row resolves to, and a row granting no project with zones.
  for (const Grant& grant : {Grant{}, Grant{.projects = {}, .zones = {"*"}, .admin = true}}) {
    // Neither the wildcard zone nor the admin flag of the second grant makes up for its empty
    // project list, so both grants get the same text from each tool.
    GrantedServer server(grant);
    for (const auto& [tool, zone, call] : read_tools()) {
      EXPECT_EQ(grant_refusal([&] { return call(*server.state, server.caller); }), NO_PROJECT_REFUSAL) << tool;
    }
    EXPECT_EQ(grant_refusal([&] {
                require_project_grant(*server.state, server.caller, "alpha");
                return Json();
              }),
              NO_PROJECT_REFUSAL);
  }
}

TEST(GrantZones, InfoLeavesOutTheGraphCountsOfAGrantWithoutEveryZone) {
  GrantedServer specs_only(Grant{.projects = {"alpha"}, .zones = {"specs"}});
  // enabled stays true: the graph exists and only its counts are withheld.
  EXPECT_EQ(tovik_info(*specs_only.state, specs_only.caller)["graph"],
            (Json{{"enabled", true},
                  {"error", "the graph links items of every axis and needs every zone; your grant covers ['specs']."}}));
  GrantedServer all(Grant{.projects = {"alpha"}, .zones = {"*"}});
  EXPECT_FALSE(tovik_info(*all.state, all.caller)["graph"].contains("error"));
  // Without a grant (stdio, or no grant map) nothing is limited.
  *specs_only.grant = std::nullopt;
  // The same server answers differently after the assignment, so the grant is read on each call
  // and not kept from the start.
  EXPECT_FALSE(tovik_info(*specs_only.state, specs_only.caller)["graph"].contains("error"));
}

}  // namespace
}  // namespace tovik::server

// tovik-admin's graph commands end to end: graph-check's report, and
// rebuild-graph reading what ingest read or keeping the graph when it cannot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"

namespace admin_e2e {
namespace {

TEST(AdminE2E, GraphCheckBeforeAndAfterARebuild) {
  AdminHome h;
  h.ingest("specs");
  ScopedVar project("TOVIK_PROJECT", "larkspur");
  // An emptied graph is reported as an issue, so a scheduled task can rebuild it.
  ASSERT_EQ(h.admin({"flush", "larkspur", "--axis", "devops", "--with-graph"}).status, 0);
  CliRun r = h.admin({"graph-check"});
  EXPECT_EQ(r.status, 1);
  nlohmann::ordered_json report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(report["issues"], nlohmann::ordered_json::array({"graph is empty (no nodes)"}));
  EXPECT_EQ(report["healthy"], false);
  EXPECT_THAT(r.out, HasSubstr("  \"nodes_by_type\": {},\n"));

  h.use_sample_sources();
  r = h.admin({"rebuild-graph", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Cleared graph dir: "));
  EXPECT_THAT(r.err, HasSubstr("Graph (bugs): "));
  EXPECT_THAT(r.err, HasSubstr("[code] graph extracted from 9 file(s)"));
  EXPECT_THAT(r.err, ::testing::ContainsRegex("Rebuild complete: [1-9][0-9]* nodes, [1-9][0-9]* edges across types "
                                              "\\['Adr', 'Bug', "));
  EXPECT_TRUE(r.out.empty()) << r.out;

  r = h.admin({"graph-check"});
  EXPECT_EQ(r.status, 0) << r.out;
  {
    // A project nobody ingested has no graph to call healthy, and checking it registers nothing.
    const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
    ScopedVar misspelled("TOVIK_PROJECT", "larkspr");
    const CliRun unknown = h.admin({"graph-check"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "Project 'larkspr' is not registered in " + h.store().string() +
                               "; registered: 'larkspur'.\n");
    EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);
  }
  {
    // The graph is the project's, shared by its environments: any of them checks it.
    ScopedVar other("TOVIK_ENVIRONMENT", "prod");
    EXPECT_EQ(h.admin({"graph-check"}).out, r.out);
  }
  report = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, _] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "db_path", "read_only", "total_nodes", "total_edges",
                                            "nodes_by_type", "edges_by_type", "non_canonical_types",
                                            "non_canonical_edges", "issues", "healthy"}));
  EXPECT_EQ(report["healthy"], true);
  EXPECT_EQ(report["read_only"], true);

  ScopedVar off("TOVIK_GRAPH_ENABLED", "false");
  EXPECT_EQ(h.admin({"graph-check"}).out, "{\"enabled\": false, \"healthy\": true, \"issues\": []}\n");
  r = h.admin({"rebuild-graph", "--force"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Graph layer is disabled (TOVIK_GRAPH_ENABLED=false). Nothing to rebuild.\n");
}

// rebuild-graph reads what ingest read — the registered staged sources and the
// code binding's folder — with no source folder configured. Where an axis that
// holds documents has nothing to be read from (a container that restored its
// store without the staging tree), the graph stays as it is and the command
// fails, also under tovik-boot's rebuild step.
TEST(AdminE2E, RebuildGraphReadsWhatIngestReadAndKeepsTheGraphWhenItCannot) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("bugs");
  const stdfs::path bound = h.root() / "bound" / "larkspur";
  const ScopedVar roots("TOVIK_INGEST_PATH_ROOTS", bound.parent_path().string());
  stdfs::create_directories(bound.parent_path());
  stdfs::copy(h.sample() / "code", bound, stdfs::copy_options::recursive);
  CliRun r = h.run_program(kIngest, {"link-code", "--project", "larkspur", "--path", bound.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ScopedVar project("TOVIK_PROJECT", "larkspur");

  r = h.admin({"rebuild-graph", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[code] graph extracted from 9 file(s)"));
  const nlohmann::json rebuilt = h.graph_types();
  for (const std::string type : {"Adr", "Bug", "File"}) {
    EXPECT_TRUE(rebuilt[0].contains(type)) << type << " in " << rebuilt.dump();
  }

  // Staging tree and bound folder moved away: what cannot be read again keeps the graph.
  const stdfs::path staging = h.home() / "staging" / "larkspur";
  stdfs::rename(staging, h.root() / "staging-aside");
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no staging tree", [] {},
       "specs: the collection 001_dev_specs holds documents, but nothing can be read to extract them again: no "
       "registered source in the staging tree"},
      {"no staging tree, no bound folder", [&] { stdfs::rename(bound, h.root() / "bound-aside"); },
       "No source to rebuild the graph from: no registered staged source, code binding or configured source folder "
       "exists for 'larkspur'. The graph at "},
  };
  for (const auto& c : cases) {
    c.arrange();
    r = h.admin({"rebuild-graph", "--force"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
    EXPECT_THAT(r.err, Not(HasSubstr("Cleared graph dir"))) << c.what;
    EXPECT_EQ(h.graph_types(), rebuilt) << c.what;
  }
  tovik::util::process::RunOptions options;
  options.cwd = h.work();
  options.timeout = std::chrono::minutes(5);
  options.env = {{"PATH", tovik::testing::apps_dir().string() + ":/usr/bin:/bin"}, {"TOVIK_BOOT_REBUILD_GRAPH", "1"}};
  const auto boot = tovik::util::process::run({kBoot.string(), "true"}, options);
  EXPECT_EQ(boot.status, 0) << boot.err;
  EXPECT_THAT(boot.err, HasSubstr("No source to rebuild the graph from"));
  EXPECT_EQ(h.graph_types(), rebuilt);
}

}  // namespace
}  // namespace admin_e2e

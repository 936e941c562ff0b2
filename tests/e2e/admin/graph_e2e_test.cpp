// tovik-admin's graph commands end to end: graph-check's report, and
// rebuild-graph reading what ingest read or keeping the graph when it cannot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"
#include "support/corpus_files.h"
#include "support/operator_runs.h"
#include "support/operator_run.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/sqlite.h"

namespace admin_e2e {
namespace {

TEST(AdminE2E, GraphCheckBeforeAndAfterARebuild) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("code");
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
    // Records without a canonical id give no node, so their project's empty graph is what it should
    // be: healthy, not a rebuild to trigger.
    tovik::testing::write_file(h.root() / "notes" / "onboarding.md", "# Onboarding\n\nAsk in the team channel.\n");
    const CliRun ingested =
        h.run_program(kIngest, {"specs", "--path", (h.root() / "notes").string(), "--project", "notes"});
    ASSERT_EQ(ingested.status, 0) << ingested.err;
    ScopedVar notes("TOVIK_PROJECT", "notes");
    const CliRun empty = h.admin({"graph-check"});
    EXPECT_EQ(empty.status, 0) << empty.out << empty.err;
    const auto checked = nlohmann::ordered_json::parse(empty.out);
    EXPECT_EQ(checked["total_nodes"], 0);
    EXPECT_EQ(checked["issues"], nlohmann::ordered_json::array());
    EXPECT_EQ(checked["healthy"], true);
    EXPECT_THAT(empty.err, HasSubstr("The graph is empty, as it should be: no document of 'notes' is code or has a "
                                     "canonical id"));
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
// folder a sync of the code binding read — with no source folder configured. Where an axis that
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
  r = h.run_program(kScheduler, {"--location", "local", "--once"});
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
       "No source to rebuild the graph from: no registered staged source, configured source folder or folder of a "
       "code ingest can be read for 'larkspur'. The graph at "},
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
  const auto boot = tovik::testing::operator_run({kBoot.string(), "true"}, options);
  EXPECT_EQ(boot.status, 0) << boot.err;
  EXPECT_THAT(boot.err, HasSubstr("No source to rebuild the graph from"));
  EXPECT_EQ(h.graph_types(), rebuilt);
}

// The code pin of each registered project, by slug (null where none).
nlohmann::json pins_of(const stdfs::path& store) {
  nlohmann::json pins = nlohmann::json::object();
  const nlohmann::json registry = read_json(store / "projects.json");
  for (const auto& [slug, record] : registry["projects"].items()) {
    pins[slug] = record.value("code_pins", nlohmann::json());
  }
  return pins;
}

// Sets (or, with null, removes) the code pins given, as a store written before pins would lack them.
void set_pins(const stdfs::path& store, const std::map<std::string, nlohmann::json>& pins) {
  nlohmann::json registry = read_json(store / "projects.json");
  for (const auto& [slug, pin] : pins) {
    if (pin.is_null()) {
      registry["projects"][slug].erase("code_pin");
      registry["projects"][slug].erase("code_pins");
    } else {
      registry["projects"][slug]["code_pins"] = pin;
    }
  }
  tovik::util::fs::atomic_write(store / "projects.json", registry.dump(2));
}

// Projects whose code lies under one binding root (TOVIK_CODE_SOURCE_DIR, the server layout):
// rebuild-graph extracts a project's code from the files its last code ingest read, from its pinned
// folder, never from the root, which holds every project's code. Where that cannot be read (its
// folder gone, a manifest that predates the record of its folder, a pinned folder overlapping
// others', a store from before pins not yet pinned), the graph stays and the command says why.
TEST(AdminE2E, RebuildGraphReadsOnlyTheFilesTheProjectsLastCodeIngestRead) {
  AdminHome h;
  const stdfs::path root = h.root() / "code-root";
  const ScopedVar code_root("TOVIK_CODE_SOURCE_DIR", root.string());
  stdfs::create_directories(root / "alpha" / "services");
  stdfs::create_directories(root / "beta");
  stdfs::copy(h.sample() / "code" / "services" / "pricing", root / "alpha" / "services" / "pricing",
              stdfs::copy_options::recursive);
  stdfs::copy(h.sample() / "code" / "web", root / "beta" / "web", stdfs::copy_options::recursive);
  for (const std::string project : {"alpha", "beta"}) {
    const CliRun r = h.run_program(kIngest, {"link-code", "--project", project, "--path", (root / project).string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  CliRun r = h.run_program(kScheduler, {"--location", "local", "--once"});  // the syncs run with the graph off
  ASSERT_EQ(r.status, 0) << r.err;
  h.ingest("specs", "gamma");  // no code of its own
  h.ingest("code");            // larkspur, the README's way: --path outside the root
  tovik::testing::write_file(h.sample() / "code" / "services" / "late.py", "def late():\n    return 1\n");
  // An ingest that read the root itself while nothing told it whose folders lie there (a store from
  // before bindings and pins kept them from it): its manifest names the root, and it pinned nothing.
  const std::vector<std::string> aside = {"sources.json", "code_manifest_001_dev_code.json",
                                          "code_manifest_002_dev_code.json"};
  for (const auto& name : aside) stdfs::rename(h.store() / name, h.root() / name);
  const nlohmann::json pinned = pins_of(h.store());
  set_pins(h.store(), {{"alpha", nullptr}, {"beta", nullptr}});
  r = h.run_program(kIngest, {"code", "--project", "delta"});
  set_pins(h.store(), {{"alpha", pinned["alpha"]}, {"beta", pinned["beta"]}, {"delta", nullptr}});
  for (const auto& name : aside) stdfs::rename(h.root() / name, h.store() / name);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(h.run_program(kIngest, {"code", "--project", "delta", "--repin"}).err,
              HasSubstr("Refusing to read " + root.string() + " (TOVIK_CODE_SOURCE_DIR) as the code of project 'delta'"));
  // zeta read a folder and omega a folder inside it, in a store written before code folders were
  // pinned: neither is pinned, and neither is read until its operator pins its folder once.
  const stdfs::path shared = h.root() / "shared";
  tovik::testing::write_file(shared / "zeta.py", "def zeta():\n    return 'zeta'\n");
  tovik::testing::write_file(shared / "omega" / "app.py", "def omega():\n    return 'omega'\n");
  r = h.run_program(kIngest, {"code", "--project", "zeta", "--path", shared.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  set_pins(h.store(), {{"zeta", nullptr}});
  // Made while zeta's manifest, which keeps its folder from every other project, is away.
  const std::string zeta_manifest =
      "code_manifest_" + read_json(h.store() / "projects.json")["projects"]["zeta"]["id"].get<std::string>() +
      "_dev_code.json";
  stdfs::rename(h.store() / zeta_manifest, h.root() / zeta_manifest);
  r = h.run_program(kIngest, {"code", "--project", "omega", "--path", (shared / "omega").string()});
  stdfs::rename(h.root() / zeta_manifest, h.store() / zeta_manifest);
  ASSERT_EQ(r.status, 0) << r.err;
  set_pins(h.store(), {{"omega", nullptr}});
  const auto pin_once = [&](const std::string& project, const stdfs::path& folder, int status) {
    return [&h, project, folder, status] {
      const CliRun run = h.run_program(kIngest, {"code", "--project", project, "--path", folder.string(), "--repin"});
      EXPECT_EQ(run.status, status) << run.err;
    };
  };
  const auto before_pins = [](const std::string& project, const stdfs::path& folder) {
    return "project '" + project + "' holds code documents ingested before code folders were pinned, and no folder "
           "is pinned for it; pin its folder once (tovik-ingest code --project " + project + " --path " +
           folder.string() + " --repin)";
  };

  const auto has_node = [&](const std::string& project, const std::string& id) {
    return h.call_server_tool(project, "get_graph_node", {{"node_id", id}}).value("found", false);
  };
  const stdfs::path alpha_manifest = h.store() / "code_manifest_001_dev_code.json";
  const auto without_source = [&] {
    nlohmann::json manifest = read_json(alpha_manifest);
    manifest.erase("source");
    tovik::util::fs::atomic_write(alpha_manifest, manifest.dump(2));
  };
  struct Case {
    std::string project;
    std::function<void()> arrange;
    int status;
    std::string logged;
    std::vector<std::string> nodes{};   // present after the run
    std::vector<std::string> absent{};  // never present
  };
  const std::vector<Case> cases = {
      {"alpha", [] {}, 0, "[code] graph extracted from 4 file(s)", {"FILE-services/pricing/cart.py"},
       {"FILE-web/src/checkout/api.ts", "FILE-alpha/services/pricing/cart.py"}},
      {"beta", [] {}, 0, "[code] graph extracted from 4 file(s)", {"FILE-web/src/checkout/api.ts"},
       {"FILE-services/pricing/cart.py"}},
      {"gamma", [] {}, 0, "[skip] code: no code ingest of this environment recorded the folder it read", {"ADR-001"},
       {"FILE-alpha/services/pricing/cart.py", "FILE-beta/web/src/checkout/api.ts"}},
      // Only the files the ingest read: the file added since is not the project's yet.
      {"larkspur", [] {}, 0, "[code] graph extracted from 9 file(s)", {"FILE-services/pricing/cart.py"},
       {"FILE-services/late.py", "FILE-alpha/services/pricing/cart.py"}},
      // Its folder holds alpha's and beta's: it can never be pinned for delta (above).
      {"delta", [] {}, 1, before_pins("delta", root)},
      {"zeta", [] {}, 1, before_pins("zeta", shared), {"FILE-zeta.py"}},
      {"omega", [] {}, 1, before_pins("omega", shared / "omega"), {"FILE-app.py"}},
      // Pinned once, on the operator's word: zeta's folder holds omega's, which omega may no
      // longer pin; its way offered removes nothing.
      {"zeta", pin_once("zeta", shared, 0), 0, "[code] graph extracted from 2 file(s)", {"FILE-zeta.py", "FILE-omega/app.py"}},
      {"omega", pin_once("omega", shared / "omega", 1), 1, before_pins("omega", shared / "omega"), {"FILE-app.py"}},
      {"beta", [&] { stdfs::rename(root / "beta", h.root() / "beta-aside"); }, 1,
       "code: the collection 002_dev_code holds documents, but nothing can be read to extract them again: the folder "
       "the last code ingest read, " + (root / "beta").string() + ", is gone.",
       {"FILE-web/src/checkout/api.ts"}, {"FILE-alpha/services/pricing/cart.py"}},
      {"alpha", without_source, 1,
       "code: the collection 001_dev_code holds documents, but nothing can be read to extract them again: the code "
       "manifest " + alpha_manifest.string() + " does not name the folder its files were read from",
       {"FILE-services/pricing/cart.py"}, {"FILE-web/src/checkout/api.ts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + ": " + c.logged);
    c.arrange();
    ScopedVar project("TOVIK_PROJECT", c.project);
    const nlohmann::json before = h.graph_types();
    r = h.admin({"rebuild-graph", "--force"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.logged));
    if (c.status != 0) {
      EXPECT_THAT(r.err, Not(HasSubstr("Cleared graph dir")));
      EXPECT_EQ(h.graph_types(), before);
      // The closing line agrees with the refusal above it: it never says that no folder of a code
      // ingest exists when the refusal has just named one, and its way back for code is a code
      // ingest, never the code setting's folder.
      EXPECT_THAT(r.err, HasSubstr(" is kept. For code: ingest the project's pinned code folder again (`tovik-ingest "
                                   "code --path <folder>`, with --repin to name another folder on purpose) or sync its "
                                   "binding; TOVIK_CODE_SOURCE_DIR is never read on its own. Then run rebuild-graph "
                                   "again.\n"));
      EXPECT_THAT(r.err, Not(HasSubstr("exists for")));
      EXPECT_THAT(r.err, Not(HasSubstr("point the source-folder settings")));
    }
    for (const auto& id : c.nodes) EXPECT_TRUE(has_node(c.project, id)) << id;
    for (const auto& id : c.absent) EXPECT_FALSE(has_node(c.project, id)) << id;
  }
}

// The one folder directly inside `folder` (a staged source's subtree).
stdfs::path only_subfolder(const stdfs::path& folder) {
  std::vector<stdfs::path> found;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (entry.is_directory()) found.push_back(entry.path());
  }
  EXPECT_EQ(found.size(), 1u) << folder;
  return found.empty() ? folder : found.front();
}

// A folder a rebuild cannot list or a file it cannot read, on every axis (the staged copies of
// specs and bugs and the index that registers them, a configured DevOps folder, the code folder an
// ingest read): the rebuild changes nothing, names it in one line and fails, also under tovik-boot;
// once it can be read the rebuild succeeds. Run by an operator who is not root, since root reads
// every file whatever its mode.
TEST(AdminE2E, ARebuildStopsOnWhatItCannotReadAndChangesNothing) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("bugs");
  h.ingest("code");
  // Work items read as configured, without an ingest: the rebuild's own reading of a folder.
  const ScopedVar devops("TOVIK_DEVOPS_SOURCE_DIR", (h.sample() / "devops").string());
  // A specs folder that is not the one ingested: read only where no source is registered.
  const ScopedVar specs_folder("TOVIK_SPECS_SOURCE_DIR", (h.sample() / "specs" / "adrs").string());
  const ScopedVar project("TOVIK_PROJECT", "larkspur");
  const tovik::testing::OperatorRuns runs(h.root(), {kAdmin, kBoot});
  if (!runs.unavailable().empty()) GTEST_SKIP() << runs.unavailable();
  const stdfs::path graph = h.store() / "graph" / "001";
  // The graph's nodes and edges, one row each.
  const auto graph_rows = [&] {
    std::vector<std::string> rows;
    {
      tovik::util::sqlite::Connection db((graph / "graph.db").string(),
                                         {.access = tovik::util::sqlite::Access::ReadOnly});
      tovik::util::sqlite::Statement read(
          db, "SELECT id || ' ' || type || ' ' || label || ' ' || attrs FROM nodes UNION ALL "
              "SELECT from_id || ' -' || type || '-> ' || to_id FROM edges ORDER BY 1");
      while (read.step()) rows.emplace_back(read.text(0));
    }
    runs.hand_over(h.root());  // what this read left in the graph folder goes back to the operator
    return rows;
  };
  const auto rebuild = [&] { return runs.run(kAdmin, {"rebuild-graph", "--force"}, h.work()); };
  auto r = rebuild();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> before = graph_rows();
  for (const std::string node :
       {"ADR-001 Adr ", "BUG-042 Bug ", "WI-1201 WorkItem ", "FILE-services/pricing/money.py File "}) {
    ASSERT_THAT(before, ::testing::Contains(::testing::StartsWith(node))) << r.err;
  }

  const stdfs::path staged = h.home() / "staging" / "larkspur";
  const stdfs::path specs = only_subfolder(staged / "specs");
  const stdfs::path bugs = only_subfolder(staged / "bugs");
  // What the line says of a file or folder of an axis.
  const auto cannot = [](const std::string& axis, const std::string& verb, const stdfs::path& path) {
    return axis + ": cannot " + verb + " '" + path.string() + "': Permission denied";
  };
  struct Case {
    stdfs::path denied;
    std::string said;
    stdfs::perms left = stdfs::perms::none;
  };
  const stdfs::path pricing = h.sample() / "code" / "services" / "pricing";
  const stdfs::path adr = specs / "adrs" / "ADR-001-order-totals-in-minor-units.md";
  const std::vector<Case> cases = {
      {specs / "stories", cannot("specs", "list", specs / "stories")},
      {adr, cannot("specs", "read", adr)},
      {bugs, cannot("bugs", "list", bugs)},
      {bugs / "BUG-042.json", cannot("bugs", "read", bugs / "BUG-042.json")},
      {h.sample() / "devops", cannot("devops", "walk", h.sample() / "devops")},
      {h.sample() / "devops" / "WI-1201.md", cannot("devops", "read", h.sample() / "devops" / "WI-1201.md")},
      {pricing, cannot("code", "list", pricing)},
      {pricing / "money.py", cannot("code", "read", pricing / "money.py")},
      // Listed, but none of its files reached.
      {pricing, cannot("code", "list", pricing), stdfs::perms::owner_read},
      // Which sources are registered is not known: no configured folder stands in for them.
      {staged / "specs.sources.json", cannot("specs", "read", staged / "specs.sources.json")},
      {staged,
       cannot("specs", "read", staged / "specs.sources.json") + "; " +
           cannot("bugs", "read", staged / "bugs.sources.json") + "; " +
           cannot("devops", "read", staged / "devops.sources.json")},
      {staged / "specs", cannot("specs", "walk", staged / "specs")},
      // The folders themselves are out of reach.
      {h.sample(),
       cannot("devops", "reach", h.sample() / "devops") + "; " + cannot("code", "reach", h.sample() / "code")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.denied.string());
    {
      const tovik::testing::Denied denied(c.denied, c.left);
      r = rebuild();
      EXPECT_EQ(r.status, 1) << r.err;
      // One line, naming what could not be read.
      const std::string named = c.said.find("; ") == std::string::npos ? "it" : "they";
      EXPECT_THAT("\n" + r.err, HasSubstr("\nNothing was rebuilt: " + c.said + ". The graph at " + graph.string() +
                                          " is kept as it was; run rebuild-graph again once " + named +
                                          " can be read.\n"));
      EXPECT_THAT(r.err, Not(HasSubstr("Cleared graph dir")));
      EXPECT_EQ(graph_rows(), before);
    }
    r = rebuild();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(graph_rows(), before);
  }

  // A code folder that holds none of the files the code ingest read takes nothing away.
  tovik::testing::write_file(h.sample() / "code" / "scratch" / "later.py", "def later():\n    return 1\n");
  runs.hand_over(h.sample());
  {
    const tovik::testing::Denied denied(h.sample() / "code" / "scratch");
    r = rebuild();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(graph_rows(), before);
  }

  // tovik-boot runs the rebuild as a child and goes on: the child's line says why the graph stayed.
  const ScopedVar path("PATH", runs.used(kAdmin).parent_path().string() + ":/usr/bin:/bin");
  const ScopedVar boot_rebuild("TOVIK_BOOT_REBUILD_GRAPH", "1");
  const tovik::testing::Denied denied(pricing);
  r = runs.run(kBoot, {"true"}, h.work());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\nNothing was rebuilt: " + cannot("code", "list", pricing) + ". The graph at "));
  EXPECT_EQ(graph_rows(), before);
}

}  // namespace
}  // namespace admin_e2e

// tovik-admin end to end: the real binary of this build looks after a store
// that the real tovik-ingest filled from the sample project, in a temporary
// home folder — registry, zones, re-embedding, graph, promotion, scaffolding —
// and refuses bad input with one line and the right status, changing nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/azurite.h"
#include "support/build_paths.h"
#include "support/ports.h"
#include "support/cli_home.h"
#include "support/piped_child.h"
#include "support/storage_relay.h"
#include "tovik/config/settings.h"
#include "tovik/factory/factory.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/base64.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::CliRun;
using tovik::util::env::ScopedVar;

namespace {

const stdfs::path kAdmin = tovik::testing::apps_dir() / "tovik-admin";
const stdfs::path kIngest = tovik::testing::apps_dir() / "tovik-ingest";
const stdfs::path kServer = tovik::testing::apps_dir() / "tovik-server";
const stdfs::path kBoot = tovik::testing::apps_dir() / "tovik-boot";
const stdfs::path kSample = tovik::testing::examples_dir() / "sample-project";

class AdminHome : public tovik::testing::CliHome {
 public:
  AdminHome() : CliHome(kSample) {}

  CliRun admin(std::vector<std::string> args) const { return run_program(kAdmin, std::move(args)); }

  // Ingests one axis of the sample project into `project`; fails the test on error.
  void ingest(const std::string& axis, const std::string& project = "larkspur") const {
    const CliRun r = run_program(kIngest, {axis, "--path", (sample() / axis).string(), "--project", project});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Points the source-folder settings at the sample project.
  void use_sample_sources() {
    for (const std::string axis : {"specs", "bugs", "devops", "code"}) {
      sources_.push_back(std::make_unique<ScopedVar>("TOVIK_" + tovik::util::text::ascii_upper(axis) + "_SOURCE_DIR",
                                                     (sample() / axis).string()));
    }
  }

  // One tools/call of the real tovik-server over stdio for `project`; the tool's structured result.
  nlohmann::json call_server_tool(const std::string& project, const std::string& tool, nlohmann::json arguments) const {
    return server_tool_result(project, tool, std::move(arguments))["structuredContent"];
  }
  // The same call's whole result ("isError", "structuredContent", ...).
  nlohmann::json server_tool_result(const std::string& project, const std::string& tool, nlohmann::json arguments) const {
    const nlohmann::json lines[] = {
        {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
         {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", nlohmann::json::object()},
                     {"clientInfo", {{"name", "admin-e2e"}, {"version", "1"}}}}}},
        {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
         {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}};
    std::string input;
    for (const auto& line : lines) input += line.dump() + "\n";
    tovik::util::process::RunOptions options;
    options.cwd = work();
    options.timeout = std::chrono::minutes(5);
    options.stdin_data = input;
    const auto run = tovik::util::process::run({kServer.string(), "--project", project}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto line : tovik::util::text::splitlines(run.out)) {
      const auto reply = nlohmann::json::parse(line, nullptr, false);
      if (reply.is_object() && reply.value("id", 0) == 2) return reply["result"];
    }
    ADD_FAILURE() << "no reply to the tool call: " << run.out << run.err;
    return nullptr;
  }

  std::int64_t rows(const std::string& collection) const {
    return tovik::stores::LanceStore(store(), collection, tovik::stores::open_only).count_rows();
  }

  // Records `model` as the embedding model of `collections`, as if another model had written them.
  void mark_model(const std::vector<std::string>& collections, const std::string& model = "old/model") const {
    nlohmann::json record = tovik::util::json::loads(tovik::util::fs::read_file(store() / "embeddings.json"));
    for (const auto& c : collections) record["collections"][c] = model;
    tovik::util::fs::atomic_write(store() / "embeddings.json", record.dump());
  }

  // The graph of the configured project as graph-check reports it: nodes and edges by type.
  nlohmann::json graph_types() const {
    const CliRun r = admin({"graph-check"});
    const auto report = nlohmann::json::parse(r.out, nullptr, false);
    if (!report.is_object()) {
      ADD_FAILURE() << r.out << r.err;
      return nullptr;
    }
    return {report["nodes_by_type"], report["edges_by_type"]};
  }

 private:
  std::vector<std::unique_ptr<ScopedVar>> sources_;
};

nlohmann::json read_json(const stdfs::path& path) {
  return tovik::util::json::loads(tovik::util::fs::read_file(path));
}

TEST(AdminE2E, UsageErrorsExitTwoBeforeAnythingIsTouched) {
  AdminHome h;
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: command"},
      {{"rename-project", "Alpha", "beta"}, "argument old_slug: Invalid project slug 'Alpha'"},
      {{"rename-project", "alpha", std::string(33, 'b')}, "argument new_slug: Invalid project slug"},
      {{"drop-project", "demo", "--env", "Prod"}, "argument --env: Invalid environment"},
      {{"show-collection-names", ".."}, "argument slug: Invalid project slug '..'"},
      {{"flush", "demo", "--axis", "code"}, "argument --axis: invalid choice: 'code'"},
      {{"rollback", "demo", "--zone", "code"}, "argument --zone: invalid choice: 'code'"},
      {{"rollback", "demo"}, "the following arguments are required: --zone"},
      {{"new-spec", "story", "--id", "US-1"}, "the following arguments are required: --title"},
      {{"new-spec", "memo", "--id", "US-1", "--title", "x"}, "argument kind: invalid choice: 'memo'"},
  };
  for (const auto& c : cases) {
    const CliRun r = h.admin(c.argv);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("usage: tovik-admin"));
  }
  EXPECT_FALSE(stdfs::exists(h.store() / "projects.json"));

  const CliRun help = h.admin({"--help"});
  EXPECT_EQ(help.status, 0);
  const std::vector<std::string> order = {"list-projects", "seed-help",     "rename-project", "drop-project",
                                          "flush",         "reset",         "rollback",       "show-collection-names",
                                          "new-spec",      "list-models",   "test-runtime",   "graph-check",
                                          "rebuild-graph", "reindex",       "promote-memory"};
  EXPECT_THAT(help.out, HasSubstr("{" + tovik::util::text::join(order, ",") + "}"));
  EXPECT_THAT(help.out, HasSubstr("Tovik admin CLI — manage the project registry."));
  // A 32-character slug is a valid one (and simply not registered).
  const CliRun longest = h.admin({"show-collection-names", "a" + std::string(31, 'b')});
  EXPECT_EQ(longest.status, 2);
  EXPECT_THAT(longest.err, HasSubstr("not registered. Run `tovik-ingest` first."));
}

TEST(AdminE2E, ListRenameShowAndDropProjects) {
  AdminHome h;
  CliRun r = h.admin({"list-projects"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No projects registered at " + (h.store() / "projects.json").string() +
                       ".\nRun `tovik-ingest specs --project <slug>` to register one.\n");
  h.ingest("specs");
  h.ingest("bugs");
  h.ingest("code");
  h.ingest("specs", "heron");

  r = h.admin({"list-projects"});
  ASSERT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("ID    SLUG                             ENVIRONMENTS             CREATED\n" +
                                           std::string(80, '-') + "\n002   heron  "));
  EXPECT_THAT(r.out, HasSubstr("\n001   larkspur                         dev                      20"));
  const std::string names = "specs:          001_dev_specs\nbug_memory:     001_dev_bug_memory\n";
  r = h.admin({"show-collection-names", "larkspur"});
  EXPECT_EQ(r.out, "project:        larkspur (id=001)\nenvironment:    dev\n" + names);

  r = h.admin({"rename-project", "larkspur", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Renamed 'larkspur' → 'wren' (id=001, storage prefix unchanged).\n");
  r = h.admin({"show-collection-names", "wren"});
  EXPECT_EQ(r.out, "project:        wren (id=001)\nenvironment:    dev\n" + names);
  EXPECT_EQ(h.admin({"show-collection-names", "larkspur"}).status, 2);

  // Refusals leave the registry file exactly as it was.
  const std::string before = tovik::util::fs::read_file(h.store() / "projects.json");
  for (const auto& [from, to, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"wren", "heron", "Project 'heron' already exists."},
           {"wren", "wren", "Project 'wren' already exists."},
           {"nobody", "someone", "Project 'nobody' not registered."}}) {
    r = h.admin({"rename-project", from, to});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, message + "\n");
  }
  EXPECT_EQ(h.admin({"drop-project", "nobody"}).err, "Project 'nobody' not registered.\n");
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), before);

  // A whole-project drop takes every axis, its manifests, model records and graph.
  ASSERT_GT(h.rows("001_dev_code"), 0);
  r = h.admin({"drop-project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Dropped 4 collection(s):\n  - 001_dev_specs\n  - 001_dev_bug_memory\n  - 001_dev_devops\n  - "
            "001_dev_code\n");
  EXPECT_EQ(h.rows("001_dev_code"), 0);
  EXPECT_FALSE(stdfs::exists(h.store() / "md_manifest_001_dev_specs.json"));
  EXPECT_FALSE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));
  EXPECT_FALSE(stdfs::exists(h.store() / "graph" / "001"));
  EXPECT_FALSE(read_json(h.store() / "embeddings.json")["collections"].contains("001_dev_code"));
  EXPECT_TRUE(read_json(h.store() / "embeddings.json")["collections"].contains("002_dev_specs"));
  r = h.admin({"list-projects"});
  EXPECT_THAT(r.out, Not(HasSubstr("wren")));
  EXPECT_THAT(r.out, HasSubstr("002   heron"));

  // One environment that the project does not list: its tables go, the project stays.
  r = h.admin({"drop-project", "heron", "--env", "sprint-42"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  - 002_sprint-42_specs\n"));
  EXPECT_THAT(h.admin({"list-projects"}).out, HasSubstr("002   heron"));
}

// What is kept under a project's slug moves with a rename: the next ingest
// under the new name reads the staged files as they are, and the next sync of
// a binding works for the renamed project instead of registering the old slug.
TEST(AdminE2E, RenameTakesTheStagingTreeBindingsAndProposalsAlong) {
  AdminHome h;
  h.ingest("specs");
  const ScopedVar roots("TOVIK_INGEST_PATH_ROOTS", (h.root() / "bound").string());
  stdfs::create_directories(h.root() / "bound");
  stdfs::copy(h.sample() / "code", h.root() / "bound" / "larkspur", stdfs::copy_options::recursive);
  CliRun r = h.run_program(kIngest, {"link-code", "--project", "larkspur", "--path",
                                     (h.root() / "bound" / "larkspur").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.run_program(kIngest, {"link-devops", "--project", "larkspur", "--root-id", "1201", "--org", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  const stdfs::path pending = h.store() / "write_back" / "pending" / "specs";
  stdfs::create_directories(pending);
  tovik::util::fs::atomic_write(pending / "N-1.json",
                                R"({"id": "N-1", "title": "", "body": "b", "metadata": {}, "provenance": )"
                                R"({"source": "agent", "author": "agent", "recorded_at": "", "project": "larkspur"}})");

  // A bound folder lies in the old name's folder, where the new name may not
  // bind: the rename is refused until the folder is unlinked, and nothing moves.
  const std::string before = tovik::util::fs::read_file(h.store() / "projects.json");
  r = h.admin({"rename-project", "larkspur", "kestrel"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("the source binding larkspur::code reads " + (h.root() / "bound" / "larkspur").string()));
  EXPECT_THAT(r.err, HasSubstr("link it again"));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), before);
  ASSERT_EQ(h.run_program(kIngest, {"unlink", "--project", "larkspur", "--kind", "code"}).status, 0);

  r = h.admin({"rename-project", "larkspur", "kestrel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Renamed 'larkspur' → 'kestrel' (id=001, storage prefix unchanged).\n");
  EXPECT_THAT(h.run_program(kIngest, {"bindings"}).err, HasSubstr("kestrel::devops"));
  stdfs::rename(h.root() / "bound" / "larkspur", h.root() / "bound" / "kestrel");
  r = h.run_program(kIngest, {"link-code", "--project", "kestrel", "--path", (h.root() / "bound" / "kestrel").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const stdfs::path staging = h.home() / "staging";
  EXPECT_FALSE(stdfs::exists(staging / "larkspur"));
  EXPECT_TRUE(stdfs::exists(staging / "kestrel" / "specs.sources.json"));
  EXPECT_THAT(tovik::util::fs::read_file(pending / "N-1.json"), HasSubstr("\"project\": \"kestrel\""));

  r = h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "kestrel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Specs up to date — 7 file(s), 0 changed."));
  EXPECT_EQ(h.rows("001_dev_specs"), 7);

  const CliRun sync =
      h.run_program(tovik::testing::apps_dir() / "tovik-scheduler", {"--location", "local", "--once"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_GT(h.rows("001_dev_code"), 0);
  r = h.admin({"list-projects"});
  EXPECT_THAT(r.out, HasSubstr("\n001   kestrel "));
  EXPECT_THAT(r.out, Not(HasSubstr("larkspur")));

  // A name whose staging tree is still there is refused before anything moves.
  h.ingest("specs", "heron");
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
  stdfs::create_directories(staging / "wren" / "specs");
  r = h.admin({"rename-project", "heron", "wren"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("the staging tree " + (staging / "wren").string() + " is in the way"));
  EXPECT_TRUE(stdfs::exists(staging / "heron"));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);
}

// A dropped project leaves nothing under its slug: a project registered later
// under the same name ingests only its own documents, and neither a binding
// nor a proposal of the old one comes back.
TEST(AdminE2E, DropProjectTakesItsStagingTreeBindingsAndProposalsAlong) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("specs", "heron");
  CliRun r = h.run_program(kIngest, {"link-devops", "--project", "larkspur", "--root-id", "1201", "--org", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  const stdfs::path pending = h.store() / "write_back" / "pending" / "specs";
  stdfs::create_directories(pending);
  for (const std::string owner : {"larkspur", "heron"}) {
    tovik::util::fs::atomic_write(pending / ("N-" + owner + ".json"),
                                  R"({"id": "N-)" + owner + R"(", "body": "b", "provenance": {"project": ")" + owner +
                                      R"(", "environment": "dev"}})");
  }
  const stdfs::path staging = h.home() / "staging";
  ASSERT_TRUE(stdfs::exists(staging / "larkspur" / "specs.sources.json"));

  r = h.admin({"drop-project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Dropped with it: its staging tree (" + (staging / "larkspur").string() +
                               "), 1 source binding(s), 1 pending proposal(s)."));
  EXPECT_FALSE(stdfs::exists(staging / "larkspur"));
  EXPECT_FALSE(stdfs::exists(pending / "N-larkspur.json"));
  EXPECT_TRUE(stdfs::exists(pending / "N-heron.json"));
  EXPECT_TRUE(stdfs::exists(staging / "heron" / "specs.sources.json"));
  EXPECT_THAT(h.run_program(kIngest, {"bindings"}).err, Not(HasSubstr("larkspur::")));

  const stdfs::path fresh = h.root() / "fresh";
  stdfs::create_directories(fresh);
  tovik::util::fs::atomic_write(fresh / "glossary.md", "# Glossary\n\nA parcel is one shipped box of an order.\n");
  r = h.run_program(kIngest, {"specs", "--path", fresh.string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).doc_ids().size(), 1u);
}

TEST(AdminE2E, CorruptRegistryIsOneLineAndStaysAsItWas) {
  AdminHome h;
  stdfs::create_directories(h.store());
  tovik::util::fs::atomic_write(h.store() / "projects.json", "{not json");
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"list-projects"}, {"rename-project", "a", "b"}, {"drop-project", "a"}, {"flush", "a", "--axis", "specs"}}) {
    const CliRun r = h.admin(argv);
    EXPECT_EQ(r.status, 1) << argv.front();
    EXPECT_THAT(r.err, HasSubstr("tovik-admin " + argv.front() + ": error: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), "{not json");
}

TEST(AdminE2E, DropKeepsTheProjectWhileAnyOfItsCollectionsRemains) {
  AdminHome h;
  h.ingest("specs");
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
  // A vector database that cannot be opened: every drop fails.
  stdfs::rename(h.store() / "vectors.db", h.root() / "vectors.db.kept");
  tovik::util::fs::atomic_write(h.store() / "vectors.db", std::string(4096, 'x'));
  const CliRun r = h.admin({"drop-project", "larkspur"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::StartsWith("Dropped 0 collection(s):\nWARNINGS — 4 drop(s) failed:\n  - 001_dev_specs: "));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);
  EXPECT_TRUE(stdfs::exists(h.store() / "md_manifest_001_dev_specs.json"));
}

TEST(AdminE2E, TheHelpProjectKeepsItsSlugAndItsGuide) {
  AdminHome h;
  h.ingest("specs");
  ASSERT_EQ(h.admin({"seed-help"}).status, 0);
  for (const auto& argv : std::vector<std::vector<std::string>>{{"rename-project", "larkspur", "tovik-help"},
                                                                 {"rename-project", "tovik-help", "guide"},
                                                                 {"reindex", "--project", "tovik-help", "--force"}}) {
    const CliRun r = h.admin(argv);
    EXPECT_EQ(r.status, 2) << argv.front();
    EXPECT_THAT(r.err, HasSubstr("'tovik-help'")) << r.err;
  }
  EXPECT_THAT(h.admin({"list-projects"}).out, HasSubstr(" tovik-help "));

  const CliRun missing = h.admin({"seed-help", "--force", "--docs", (h.root() / "no-docs").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("specs source not found: "));
  const CliRun own = h.admin({"seed-help", "--force", "--docs", (h.sample() / "specs" / "adrs").string()});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_THAT(own.err, HasSubstr("seeded tovik-help from " + (h.sample() / "specs" / "adrs").string() + " ("));
  EXPECT_TRUE(own.out.empty());
}

TEST(AdminE2E, AnInstallWithoutItsPackageDataSaysSo) {
  AdminHome h;
  // A copy of the program beside an empty share/tovik: no templates, no guide.
  const stdfs::path bin = h.root() / "install" / "bin";
  stdfs::create_directories(bin);
  stdfs::create_directories(h.root() / "install" / "share" / "tovik");
  stdfs::copy_file(kAdmin, bin / "tovik-admin");
  CliRun r = h.run_program(bin / "tovik-admin", {"new-spec", "story", "--id", "US-1", "--title", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("story"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  r = h.run_program(bin / "tovik-admin", {"seed-help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("tovik-admin seed-help: error: specs source not found: "));
}

TEST(AdminE2E, FlushEmptiesOneAxisUntilTheNextIngestReadsItAgain) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("bugs");
  ASSERT_EQ(h.rows("001_dev_bug_memory"), 3);
  CliRun r = h.admin({"flush", "larkspur", "--axis", "bugs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Flushed zone(s) for larkspur/dev: bugs (snapshots disabled — cleared live only)\n");
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 0);
  EXPECT_EQ(h.rows("001_dev_specs"), 7);
  EXPECT_FALSE(stdfs::exists(h.store() / "md_manifest_001_dev_bug_memory.json"));

  // The next incremental ingest re-reads the axis instead of calling it up to date.
  const CliRun again = h.run_program(kIngest, {"bugs", "--path", (h.sample() / "bugs").string(), "--project", "larkspur"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("Ingesting 3 bugs document(s)..."));
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 3);

  r = h.admin({"flush", "larkspur", "--axis", "specs", "--with-graph"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Flushed zone(s) for larkspur/dev: specs, graph (snapshots disabled — cleared live only)\n");
  EXPECT_FALSE(stdfs::exists(h.store() / "graph" / "001"));

  // An unregistered slug could share an ephemeral id with a real project: refused.
  r = h.admin({"flush", "larkspurr", "--axis", "bugs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Project 'larkspurr' not registered.\n");
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 3);
}

TEST(AdminE2E, ResetAndRollback) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("code");
  CliRun r = h.admin({"reset", "--all"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "reset is destructive — re-run with --confirm.\n");
  EXPECT_EQ(h.admin({"reset", "--confirm"}).err, "reset needs a project <slug> or --all.\n");

  r = h.admin({"reset", "larkspur", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reset project 'larkspur': cleared specs, bugs, devops, graph.\n");
  EXPECT_EQ(h.rows("001_dev_specs"), 0);
  EXPECT_GT(h.rows("001_dev_code"), 0);  // the code axis is not a zone of a project reset
  EXPECT_FALSE(stdfs::exists(h.store() / "md_manifest_001_dev_specs.json"));
  EXPECT_TRUE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));

  r = h.admin({"rollback", "larkspur", "--zone", "specs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "rollback failed: snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)\n");

  {
    // Snapshots asked for, but none could be stored: the command says so and fails.
    ScopedVar snapshots("TOVIK_SNAPSHOT_ENABLED", "1");
    r = h.admin({"flush", "larkspur", "--axis", "devops"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Flushed zone(s) for larkspur/dev: devops (snapshot backup failed — cleared live only)\n");
    EXPECT_THAT(r.err, HasSubstr("snapshot: backup failed (Snapshots enabled but neither "));
    r = h.admin({"reset", "larkspur", "--confirm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Reset project 'larkspur': cleared specs, bugs, devops, graph (snapshot backup failed — cleared "
                     "live only).\n");
    r = h.admin({"rollback", "larkspur", "--zone", "meta"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, ::testing::StartsWith("rollback failed: "));
  }

  r = h.admin({"reset", "ignored", "--env", "prd", "--all", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reset ALL: wiped " + h.store().string() + " (Blob snapshots left intact).\n");
  EXPECT_FALSE(stdfs::exists(h.store()));
}

// Snapshots on, kept through `connection`, each project under its own prefix;
// the commands' project is `project`.
struct SnapshotsOn {
  SnapshotsOn(const std::string& connection, const std::string& project)
      : enabled("TOVIK_SNAPSHOT_ENABLED", "1"),
        connection("TOVIK_SNAPSHOT_CONNECTION_STRING", connection),
        prefix("TOVIK_SNAPSHOT_PREFIX", std::nullopt),
        project("TOVIK_PROJECT", project) {}
  ScopedVar enabled, connection, prefix, project;
};

// The zone commands on the real snapshot layer (the storage emulator): what a
// flush or a reset removed stays removed in a new replica, and rollback moves
// between the two newest versions of a zone.
TEST(AdminE2E, ZoneCommandsPublishWhatTheyLeaveAndRollBack) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  const SnapshotsOn snapshots(azurite.connection_string(), "larkspur");
  h.ingest("specs");
  h.ingest("bugs");

  // A replica started in an empty home restores what the snapshots hold.
  int replicas = 0;
  const auto replica = [&] {
    const stdfs::path home = h.root() / ("replica-" + std::to_string(++replicas));
    tovik::util::process::RunOptions options;
    options.cwd = h.work();
    options.timeout = std::chrono::minutes(5);
    options.env = {{"TOVIK_HOME", home.string()}};
    const auto boot = tovik::util::process::run({kBoot.string(), "true"}, options);
    EXPECT_EQ(boot.status, 0) << boot.err;
    return home / "data";
  };
  const auto rows_in = [](const stdfs::path& store, const std::string& collection) {
    return tovik::stores::LanceStore(store, collection, tovik::stores::open_only).count_rows();
  };
  const auto replica_rows = [&](const std::string& collection) { return rows_in(replica(), collection); };
  ASSERT_TRUE(stdfs::exists(h.store() / "graph" / "001" / "graph.db"));

  // The flushed zones stay gone in a new replica, the graph too.
  CliRun r = h.admin({"flush", "larkspur", "--axis", "bugs", "--with-graph"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Flushed zone(s) for larkspur/dev: bugs, graph\n");
  stdfs::path restored = replica();
  EXPECT_EQ(rows_in(restored, "001_dev_bug_memory"), 0);
  EXPECT_EQ(rows_in(restored, "001_dev_specs"), 7);
  EXPECT_TRUE(stdfs::is_directory(restored / "graph" / "001"));
  EXPECT_FALSE(stdfs::exists(restored / "graph" / "001" / "graph.db"));

  // The emptied zone's previous version is the one before the flush.
  r = h.admin({"rollback", "larkspur", "--zone", "bugs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Rolled back zone 'bugs' to its previous version.\n");
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 3);

  // Two rollbacks of a zone return it to where it started.
  tovik::util::fs::atomic_write(h.sample() / "specs" / "notes" / "returns.md",
                                "---\nid: NOTE-RETURNS\ntitle: Returns\n---\nReturns are refunded within 14 days.\n");
  h.ingest("specs");
  ASSERT_EQ(h.rows("001_dev_specs"), 8);
  ASSERT_EQ(h.admin({"rollback", "larkspur", "--zone", "specs"}).status, 0);
  EXPECT_EQ(h.rows("001_dev_specs"), 7);
  r = h.admin({"rollback", "larkspur", "--zone", "specs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.rows("001_dev_specs"), 8);
  EXPECT_EQ(replica_rows("001_dev_specs"), 8);

  ASSERT_TRUE(stdfs::exists(h.store() / "graph" / "001" / "graph.db"));  // the specs ingest built it again
  r = h.admin({"reset", "larkspur", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reset project 'larkspur': cleared specs, bugs, devops, graph.\n");
  restored = replica();
  EXPECT_EQ(rows_in(restored, "001_dev_specs"), 0);
  EXPECT_EQ(rows_in(restored, "001_dev_bug_memory"), 0);
  EXPECT_FALSE(stdfs::exists(restored / "graph" / "001" / "graph.db"));

  // One fixed prefix belongs to the configured project: another is refused before anything is cleared.
  h.ingest("specs", "heron");
  ScopedVar fixed("TOVIK_SNAPSHOT_PREFIX", "team/larkspur");
  r = h.admin({"flush", "heron", "--axis", "specs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("cannot address project 'heron' (env 'dev'); nothing was cleared.\n"));
  EXPECT_EQ(h.rows("002_dev_specs"), 8);
  r = h.admin({"rollback", "heron", "--zone", "specs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::StartsWith("rollback failed: snapshots of this installation are kept under one "));
}

// The server's writes to a zone (flush_axis, ingest_document, a direct propose_memory) through
// the real server: done when snapshots are off; with snapshots on but blob storage unreachable, a
// failed call that says the write is only local, since the next start would restore the zone
// without it.
TEST(AdminE2E, ServerWritesFailWhenTheirZoneCannotBeStored) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("bugs");
  std::string key(32, '\0');
  std::random_device random;
  for (auto& byte : key) byte = static_cast<char>(random());
  const std::string unreachable = "DefaultEndpointsProtocol=http;AccountName=tovikacct;AccountKey=" +
                                  tovik::util::base64::encode(key) + ";BlobEndpoint=http://127.0.0.1:" +
                                  std::to_string(tovik::testing::closed_loopback_port()) + "/tovikacct;";
  const nlohmann::json note = {{"doc_id", "NOTE-9"}, {"axis", "specs"}, {"title", "Returns"},
                               {"body", "Returns are refunded within 14 days."}};
  const struct {
    const char* tool;
    nlohmann::json arguments;
    const char* collection;
    bool clears;  // else it adds rows
    std::optional<std::string> snapshots;
    nlohmann::json expected;
  } cases[] = {
      {"flush_axis", {{"axis", "bugs"}}, "001_dev_bug_memory", true, std::nullopt,
       {{"flushed", "bugs"}, {"snapshot", false}, {"project", "larkspur"}, {"environment", "dev"}}},
      {"flush_axis", {{"axis", "specs"}}, "001_dev_specs", true, "1",
       {{"error", "zone 'specs' was cleared only locally: its snapshot backup failed (see the server log), so a "
                  "restore would bring the flushed rows back"},
        {"flushed", "specs"}, {"snapshot", false}, {"project", "larkspur"}, {"environment", "dev"}}},
      {"ingest_document", {{"text", "Gift cards never expire."}, {"axis", "specs"}, {"doc_id", "NOTE-8"}},
       "001_dev_specs", false, "1",
       {{"error", "document 'NOTE-8' was stored only locally: its snapshot backup failed (see the server log), so a "
                  "restore would remove it"},
        {"ingested", "NOTE-8"}, {"axis", "specs"}, {"active_project", "larkspur"}, {"snapshot", false}}},
      {"propose_memory", note, "001_dev_specs", false, "1",
       {{"error", "memory item 'NOTE-9' was ingested only locally: its snapshot backup failed (see the server log), "
                  "so a restore would remove it"},
        {"status", "ingested"}, {"axis", "specs"}, {"doc_id", "NOTE-9"}}},
  };
  ScopedVar direct("TOVIK_WRITE_BACK", "direct");
  for (const auto& c : cases) {
    const auto before = h.rows(c.collection);
    if (c.clears) {
      ASSERT_GT(before, 0) << c.tool;
    }
    ScopedVar enabled("TOVIK_SNAPSHOT_ENABLED", c.snapshots);
    ScopedVar connection("TOVIK_SNAPSHOT_CONNECTION_STRING", unreachable);
    const nlohmann::json result = h.server_tool_result("larkspur", c.tool, c.arguments);
    EXPECT_EQ(result.value("isError", false), c.expected.contains("error")) << c.tool;
    EXPECT_EQ(result["structuredContent"], c.expected) << c.tool;
    if (c.clears) {
      EXPECT_EQ(h.rows(c.collection), 0) << c.tool;
    } else {
      EXPECT_GT(h.rows(c.collection), before) << c.tool;
    }
  }
}

// Runs tovik-admin with `args` and kills it (SIGKILL) at the request the relay
// holds. True when it died there; false when it ended before any was held.
bool admin_killed_at_hold(const AdminHome& h, tovik::testing::StorageRelay& relay, std::vector<std::string> args) {
  args.insert(args.begin(), kAdmin.string());
  int out = -1;
  const pid_t pid = tovik::testing::spawn_piped(args, out, h.work());
  if (pid < 0) return false;
  int status = 0;
  std::thread waiter([&] {
    ::waitpid(pid, &status, 0);
    relay.wake();
  });
  const bool held = relay.wait_for_hold();
  if (held) ::kill(pid, SIGKILL);
  waiter.join();
  ::close(out);
  return held && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// `tovik-boot true` in the home `home`: a start of that home, restoring its snapshots.
CliRun boot_home(const AdminHome& h, const stdfs::path& home) {
  tovik::util::process::RunOptions options;
  options.cwd = h.work();
  options.timeout = std::chrono::minutes(5);
  options.env = {{"TOVIK_HOME", home.string()}, {"TOVIK_PERSIST_DIR", std::nullopt}};
  const auto run = tovik::util::process::run({kBoot.string(), "true"}, options);
  return {run.status, run.out, run.err};
}

// A rollback stopped anywhere (killed before a blob call, its manifest refused,
// or its manifest written with the answer lost) loses no version: this home's
// next start keeps the rows the rollback put back, a new replica serves the
// version before or after, running the rollback again finishes it (never
// undoes it), and a second rollback then undoes the first.
TEST(AdminE2E, ARollbackStoppedAnywhereLosesNoVersion) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  tovik::testing::Azurite azurite;
  StorageRelay relay(azurite);
  AdminHome h;
  const SnapshotsOn snapshots(relay.connection_string(), "larkspur");
  h.ingest("specs");
  tovik::util::fs::atomic_write(h.sample() / "specs" / "notes" / "returns.md",
                                "---\nid: NOTE-RETURNS\ntitle: Returns\n---\nReturns are refunded within 14 days.\n");
  h.ingest("specs");
  ASSERT_EQ(h.rows("001_dev_specs"), 8);
  int replicas = 0;
  const auto replica_rows = [&] {
    const stdfs::path home = h.root() / ("replica-" + std::to_string(++replicas));
    EXPECT_EQ(boot_home(h, home).status, 0);
    return tovik::stores::LanceStore(home / "data", "001_dev_specs", tovik::stores::open_only).count_rows();
  };
  const std::vector<std::string> rollback = {"rollback", "larkspur", "--zone", "specs"};

  using Action = StorageRelay::Action;
  using Request = StorageRelay::Request;
  const auto manifest_put = [](const Request& r) {
    return r.method == "PUT" && r.target.find("/zones/specs/manifest.json") != std::string::npos;
  };
  const struct {
    const char* label;
    StorageRelay::Rule rule;
    bool killed;   // else it fails and says so
    bool restart;  // this home starts again before the rollback is run again
  } cases[] = {
      {"killed at the download of the version it restores",
       [](const Request& r) {
         return r.method == "GET" && r.target.find("/zones/specs/previous") != std::string::npos ? Action::Hold
                                                                                               : Action::Relay;
       },
       true, true},
      {"killed at the manifest switch", [&](const Request& r) { return manifest_put(r) ? Action::Hold : Action::Relay; },
       true, true},
      {"its manifest refused", [&](const Request& r) { return manifest_put(r) ? Action::Refuse : Action::Relay; },
       false, true},
      {"its manifest written, the answer lost",
       [&](const Request& r) { return manifest_put(r) ? Action::LoseAnswer : Action::Relay; }, false, false},
  };
  for (const auto& c : cases) {
    relay.set_rule(c.rule);
    if (c.killed) {
      ASSERT_TRUE(admin_killed_at_hold(h, relay, rollback)) << c.label;
    } else {
      const CliRun r = h.admin(rollback);
      EXPECT_EQ(r.status, 2) << c.label;
      EXPECT_THAT(r.err, ::testing::StartsWith("rollback failed: ")) << c.label;
    }
    relay.set_rule({});
    const std::int64_t here = h.rows("001_dev_specs");
    EXPECT_THAT(here, ::testing::AnyOf(7, 8)) << c.label;
    const std::int64_t there = replica_rows();
    EXPECT_THAT(there, ::testing::AnyOf(7, 8)) << c.label;
    if (c.restart) {
      const CliRun start = boot_home(h, h.home());
      EXPECT_EQ(start.status, 0) << c.label;
      EXPECT_EQ(h.rows("001_dev_specs"), here) << c.label << start.err;
      if (here == 7 && there == 8) {
        EXPECT_THAT(start.err, HasSubstr("kept the local specs")) << c.label;
      }
    }
    if (!c.restart || there == 8) {
      const CliRun again = h.admin(rollback);
      EXPECT_EQ(again.status, 0) << c.label << again.err;
    }
    EXPECT_EQ(h.rows("001_dev_specs"), 7) << c.label;
    EXPECT_EQ(replica_rows(), 7) << c.label;
    EXPECT_EQ(h.admin(rollback).status, 0) << c.label;
    EXPECT_EQ(h.rows("001_dev_specs"), 8) << c.label;
    EXPECT_EQ(replica_rows(), 8) << c.label;
  }
}

// The registry zone lists every project: a rollback to a version without a
// project registered since is refused, and an id under which data still lies
// is never given to a new project.
TEST(AdminE2E, TheRegistryNeverLosesAProjectOrHandsOutItsId) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  const SnapshotsOn snapshots(azurite.connection_string(), "alpha");
  h.ingest("specs", "alpha");
  const stdfs::path beta_specs = h.root() / "beta-specs";
  stdfs::create_directories(beta_specs);
  tovik::util::fs::atomic_write(beta_specs / "billing.md",
                                "---\nid: BETA-1\ntitle: Billing\n---\nInvoices are sent on the first day.\n");
  ASSERT_EQ(h.run_program(kIngest, {"specs", "--path", beta_specs.string(), "--project", "beta"}).status, 0);
  ASSERT_EQ(h.rows("002_dev_specs"), 1);
  // The alpha prefix's registry snapshots: {alpha} before, {alpha, beta} now.
  h.ingest("specs", "alpha");
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");

  CliRun r = h.admin({"rollback", "alpha", "--zone", "meta"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("rollback failed: the previous version of zone 'meta' lacks what this store's "
                               "registry holds: project 'beta' (id 002)"));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);

  // A registry that lost beta some other way (an older copy put back by hand).
  auto older = read_json(h.store() / "projects.json");
  older["projects"].erase("beta");
  tovik::util::fs::atomic_write(h.store() / "projects.json", older.dump(2));
  const CliRun gamma = h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "gamma"});
  ASSERT_EQ(gamma.status, 0) << gamma.err;
  EXPECT_EQ(read_json(h.store() / "projects.json")["projects"]["gamma"]["id"], "003");
  EXPECT_EQ(h.rows("002_dev_specs"), 1);
}

TEST(AdminE2E, ReindexReembedsWithTheConfiguredModelAndKeepsWhatItCannotRebuild) {
  AdminHome h;
  for (const std::string axis : {"specs", "bugs", "devops", "code"}) h.ingest(axis);
  // The prose collections were written by another model than the one configured now.
  h.mark_model({"001_dev_specs", "001_dev_bug_memory", "001_dev_devops"});
  h.use_sample_sources();

  CliRun r = h.admin({"reindex", "--project", "nobody", "--force"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Project 'nobody' not registered. Run `tovik-ingest` first.\n");

  // Standard input is no terminal here: nothing is asked, even without --force.
  r = h.admin({"reindex", "--project", "larkspur", "--env", "dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reindex complete for larkspur/dev:\n  specs    7 docs\n  bugs     3 docs\n  devops   4 docs\n");
  EXPECT_THAT(r.err, HasSubstr("dropped collection 001_dev_specs\n"));
  nlohmann::json record = read_json(h.store() / "embeddings.json");
  EXPECT_EQ(record["collections"]["001_dev_specs"], "tovik/hashed-ngrams-384");
  EXPECT_EQ(record["collections"]["001_dev_devops"], "tovik/hashed-ngrams-384");
  EXPECT_FALSE(record["collections"].contains("001_dev_specs_reindex"));

  // Queries answer with the new model.
  auto settings = std::make_shared<const tovik::config::Settings>(tovik::config::load_settings());
  {
    ScopedVar project("TOVIK_PROJECT", "larkspur");
    settings = std::make_shared<const tovik::config::Settings>(tovik::config::load_settings());
  }
  const auto system = tovik::factory::build_system(settings);
  EXPECT_FALSE(system.specs->query("guest checkout", {.k = 3}).hits.empty());
  EXPECT_EQ(h.rows("001_dev_specs"), 7);

  // A collection whose source is no longer registered keeps what it holds, embedded again from
  // the stored text, and says so.
  const stdfs::path staging = h.home() / "staging" / "larkspur";
  stdfs::remove_all(staging / "bugs");
  stdfs::remove(staging / "bugs.sources.json");
  h.mark_model({"001_dev_bug_memory"});
  r = h.admin({"reindex", "--project", "larkspur", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  bugs     3 docs\n"));
  EXPECT_THAT(r.err, HasSubstr("bugs: 3 document(s) without a staged file re-embedded from their stored text: "));
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 3);
  EXPECT_EQ(h.rows("001_dev_specs"), 7);
  EXPECT_EQ(read_json(h.store() / "embeddings.json")["collections"]["001_dev_bug_memory"], "tovik/hashed-ngrams-384");
}

// Documents no staged file gives (written through the server's tools, or
// promoted from a proposal) are embedded again from their stored chunks, under
// the same ids, texts and metadata, beside the staged ones or in an axis that
// has no staged source at all: a reindex drops no document.
TEST(AdminE2E, ReindexReembedsDocumentsWithoutAStagedFileFromTheirStoredText) {
  AdminHome h;
  h.ingest("specs");
  nlohmann::json reply = h.call_server_tool(
      "larkspur", "ingest_document",
      {{"text", "Parcels heavier than thirty kilograms ship by freight only."}, {"doc_id", "NOTE-FREIGHT"}});
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  {
    ScopedVar direct("TOVIK_WRITE_BACK", "direct");
    reply = h.call_server_tool("larkspur", "propose_memory",
                               {{"axis", "specs"}, {"doc_id", "MEM-GIFT"}, {"title", "Gift wrap"},
                                {"body", "Gift wrap is free for orders above fifty euros."}});
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
  }
  const stdfs::path pending = h.store() / "write_back" / "pending" / "bug_memory";
  stdfs::create_directories(pending);
  tovik::util::fs::atomic_write(pending / "BUG-CENT.json",
                                R"({"id": "BUG-CENT", "body": "Totals drifted by one cent when tax was rounded )"
                                R"(twice.", "provenance": {"project": "larkspur", "environment": "dev"}})");
  {
    ScopedVar project("TOVIK_PROJECT", "larkspur");
    const CliRun promoted = h.admin({"promote-memory"});
    ASSERT_EQ(promoted.status, 0) << promoted.err;
  }
  // What the store holds of them: chunk id -> document, text and metadata.
  const auto unstaged = [&](const std::string& collection) {
    std::map<std::string, std::string> chunks;
    for (const auto& hit : tovik::stores::LanceStore(h.store(), collection, tovik::stores::open_only).list()) {
      if (hit.doc_id == "NOTE-FREIGHT" || hit.doc_id == "MEM-GIFT" || hit.doc_id == "BUG-CENT") {
        chunks[hit.chunk_id] = hit.doc_id + "\n" + hit.text + "\n" + hit.metadata.dump();
      }
    }
    return chunks;
  };
  const auto specs_before = unstaged("001_dev_specs");
  const auto bugs_before = unstaged("001_dev_bug_memory");
  ASSERT_EQ(specs_before.size(), 2u);
  ASSERT_EQ(bugs_before.size(), 1u);
  h.mark_model({"001_dev_specs", "001_dev_bug_memory"});

  const CliRun r = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Reindex complete for larkspur/dev:\n  specs    9 docs\n  bugs     1 docs\n"
                   "  devops   skipped (no source)\n");
  EXPECT_THAT(r.err, HasSubstr("specs: 2 document(s) without a staged file re-embedded from their stored text: "));
  EXPECT_THAT(r.err, HasSubstr("'NOTE-FREIGHT'"));
  EXPECT_THAT(r.err, HasSubstr("bugs: 1 document(s) without a staged file re-embedded from their stored text: "
                               "'BUG-CENT'\n"));
  EXPECT_EQ(unstaged("001_dev_specs"), specs_before);
  EXPECT_EQ(unstaged("001_dev_bug_memory"), bugs_before);
  EXPECT_EQ(h.rows("001_dev_specs"), 9);
  const nlohmann::json record = read_json(h.store() / "embeddings.json")["collections"];
  EXPECT_EQ(record["001_dev_specs"], "tovik/hashed-ngrams-384");
  EXPECT_EQ(record["001_dev_bug_memory"], "tovik/hashed-ngrams-384");

  // The server answers from them again under the model configured now.
  reply = h.call_server_tool("larkspur", "query_specs", {{"question", "freight for heavy parcels"}, {"k", 1}});
  ASSERT_TRUE(reply.contains("hits")) << reply.dump();
  ASSERT_EQ(reply["hits"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["hits"][0]["doc_id"], "NOTE-FREIGHT");

  // A spec whose file went away (staged copy included) before the next ingest is kept too, and
  // that ingest still prunes it as it would have without the reindex.
  const std::string gone = "US-103-guest-checkout.md";
  stdfs::remove(h.sample() / "specs" / "stories" / gone);
  for (const auto& entry : stdfs::recursive_directory_iterator(h.home() / "staging" / "larkspur" / "specs")) {
    if (entry.path().filename() == gone) stdfs::remove(entry.path());
  }
  const CliRun again = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("  specs    9 docs\n"));
  h.ingest("specs");
  const auto left = tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).doc_ids();
  EXPECT_EQ(left.size(), 8u);
  EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                           [](const std::string& id) { return id.find("US-103") != std::string::npos; }));
}

// Reindex embeds the documents ingest stored, under the same ids: converted
// files and files without an id of their own included, from a folder given
// with --path; an axis whose source holds nothing is no failure.
TEST(AdminE2E, ReindexRebuildsWhatIngestStoredFromItsStagedSources) {
  AdminHome h;
  const stdfs::path mixed = h.root() / "mixed";
  const stdfs::path no_bugs = h.root() / "no-bugs";
  stdfs::create_directories(mixed);
  stdfs::create_directories(no_bugs);
  stdfs::copy_file(h.sample() / "documents" / "paging-policy.docx", mixed / "paging-policy.docx");
  tovik::util::fs::atomic_write(mixed / "glossary.md", "# Glossary\n\nA parcel is one shipped box of an order.\n");
  // The configured folders are these same ones, so a reindex of the raw folders reads them too.
  ScopedVar specs_dir("TOVIK_SPECS_SOURCE_DIR", mixed.string());
  ScopedVar bugs_dir("TOVIK_BUGS_SOURCE_DIR", no_bugs.string());
  const auto ingest_mixed = [&] {
    const CliRun r = h.run_program(kIngest, {"specs", "--path", mixed.string(), "--project", "larkspur"});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  ingest_mixed();
  h.run_program(kIngest, {"bugs", "--path", no_bugs.string(), "--project", "larkspur"});
  const auto ids = [&] {
    auto listed = tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).doc_ids();
    std::sort(listed.begin(), listed.end());
    return listed;
  };
  const std::vector<std::string> ingested = ids();
  const std::int64_t rows = h.rows("001_dev_specs");
  ASSERT_EQ(ingested.size(), 2u);
  ASSERT_TRUE(std::any_of(ingested.begin(), ingested.end(),
                          [](const std::string& id) { return id.find("paging-policy") != std::string::npos; }));

  const CliRun r = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Reindex complete for larkspur/dev:\n  specs    2 docs\n  bugs     0 docs\n"
                   "  devops   skipped (no source)\n");
  EXPECT_EQ(ids(), ingested);
  EXPECT_EQ(h.rows("001_dev_specs"), rows);

  // The next ingest finds the same documents under the same ids: nothing answers twice.
  ingest_mixed();
  EXPECT_EQ(ids(), ingested);
  EXPECT_EQ(h.rows("001_dev_specs"), rows);
  ScopedVar project("TOVIK_PROJECT", "larkspur");
  const auto system =
      tovik::factory::build_system(std::make_shared<const tovik::config::Settings>(tovik::config::load_settings()));
  const auto hits = system.specs->query("When does cart-api escalation page checkout?", {.k = 2}).hits;
  ASSERT_FALSE(hits.empty());
  EXPECT_THAT(hits[0].doc_id, HasSubstr("paging-policy"));
}

// Two staged files that give one id: reindex keeps the file the ingest kept, the first in path
// order, and never writes the second over it.
TEST(AdminE2E, ReindexKeepsTheFileTheIngestKeptOfTwoWithOneId) {
  AdminHome h;
  const stdfs::path folder = h.root() / "dup";
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "ALPHA paragraph " + std::to_string(i) + " of the original.\n\n";
  stdfs::create_directories(folder);
  tovik::util::fs::atomic_write(folder / "a-original.md", "---\nid: DUP-3\n---\n# Story\n\n" + long_text);
  tovik::util::fs::atomic_write(folder / "b-copy.md", "---\nid: DUP-3\n---\n# Story\n\nBETA copy.\n");
  ASSERT_EQ(h.run_program(kIngest, {"specs", "--path", folder.string(), "--project", "larkspur"}).status, 0);
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& hit : tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).list()) {
      if (hit.doc_id == "DUP-3") out.push_back(hit.text);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> ingested = texts();
  ASSERT_GT(ingested.size(), 1u);

  const CliRun r = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  specs    1 docs\n"));
  EXPECT_THAT(r.err, HasSubstr("declare the same id 'DUP-3' — keeping "));
  EXPECT_EQ(texts(), ingested);
}

// Both models changed: reindex rebuilds the prose collections while the code one still holds the old
// model's vectors, and a full code ingest rebuilds the code collection while the prose ones do; neither
// waits for the other.
TEST(AdminE2E, AfterBothModelsChangeReindexAndAFullCodeIngestEachGetThrough) {
  AdminHome h;
  for (const std::string axis : {"specs", "code"}) h.ingest(axis);
  h.mark_model({"001_dev_specs", "001_dev_code"});
  h.use_sample_sources();

  CliRun r = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_json(h.store() / "embeddings.json")["collections"]["001_dev_specs"], "tovik/hashed-ngrams-384");
  EXPECT_EQ(read_json(h.store() / "embeddings.json")["collections"]["001_dev_code"], "old/model");

  h.mark_model({"001_dev_specs"});
  r = h.run_program(kIngest, {"code", "--path", (h.sample() / "code").string(), "--project", "larkspur"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Collection '001_dev_specs' was embedded with 'old/model'"));
  r = h.run_program(kIngest, {"code", "--path", (h.sample() / "code").string(), "--project", "larkspur", "--full"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Code collection 001_dev_code rebuilt with tovik/hashed-ngrams-384 and swapped in "
                               "(was old/model)."));
  EXPECT_EQ(read_json(h.store() / "embeddings.json")["collections"]["001_dev_code"], "tovik/hashed-ngrams-384");
  EXPECT_EQ(h.rows("001_dev_code"), 9);
}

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

TEST(AdminE2E, PromoteMemoryIngestsStagedProposalsAndArchivesThem) {
  AdminHome h;
  h.ingest("specs");
  ScopedVar project("TOVIK_PROJECT", "larkspur");
  const stdfs::path pending = h.store() / "write_back" / "pending";
  auto stage = [&](const std::string& axis, const std::string& file, const std::string& json) {
    stdfs::create_directories(pending / axis);
    tovik::util::fs::atomic_write(pending / axis / file, json);
  };
  stage("specs", "b.json",
        R"({"id": "mem-b", "title": "Refund rule", "body": "Refunds of gift cards go back to the card.",)"
        R"( "metadata": {"kind": "note", "title": "old"},)"
        R"( "provenance": {"source": "agent", "author": "cursor", "recorded_at": "2026-12-01T10:00:00Z"}})");
  stage("specs", "a.json", R"({"id": "mem-a", "title": "", "body": "Coupons stack at most twice.", "metadata": {}})");
  stage("bug_memory", "c.json", R"({"id": "mem-c", "body": "Totals drifted by one cent when tax rounded twice."})");

  stage("specs", "z.json", R"({"id": "mem-z", "body": "Not ours.", "project": "heron", "environment": "dev"})");

  CliRun r = h.admin({"promote-memory", "--axis", "bug_memory"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "promoted bug_memory/mem-c\nPromoted 1 pending item(s).\n");
  r = h.admin({"promote-memory"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "promoted specs/mem-a\npromoted specs/mem-b\nPromoted 2 pending item(s).\n");
  EXPECT_TRUE(stdfs::exists(h.store() / "write_back" / "promoted" / "specs" / "b.json"));
  EXPECT_FALSE(stdfs::exists(pending / "specs" / "b.json"));
  // A proposal made for another project waits for that project's promotion.
  EXPECT_TRUE(stdfs::exists(pending / "specs" / "z.json"));
  EXPECT_THAT(r.err, HasSubstr("left pending for another project or environment: "));

  tovik::stores::LanceStore specs(h.store(), "001_dev_specs", tovik::stores::open_only);
  const auto hits = specs.list({.where = nlohmann::ordered_json{{"doc_id", "mem-b"}}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].metadata["title"], "Refund rule");
  EXPECT_EQ(hits[0].metadata["provenance_source"], "agent");
  EXPECT_EQ(hits[0].metadata["provenance_recorded_at"], "2026-12-01T10:00:00Z");
  EXPECT_FALSE(hits[0].metadata.contains("author"));
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 1);

  // A record that cannot be read stops the command; it stays pending.
  stage("devops", "bad.json", "{broken");
  r = h.admin({"promote-memory"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("bad.json"));
  EXPECT_TRUE(stdfs::exists(pending / "devops" / "bad.json"));
  EXPECT_EQ(h.admin({"promote-memory", "--axis", "specs"}).out, "Promoted 0 pending item(s).\n");
}

TEST(AdminE2E, PromotionTakesOnlyTheProposalsOfItsOwnProject) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("specs", "heron");
  const nlohmann::json staged = h.call_server_tool(
      "heron", "propose_memory", {{"axis", "specs"}, {"doc_id", "HER-1"}, {"title", "Heron rule"}, {"body", "Herons fish at dawn."}});
  ASSERT_EQ(staged["status"], "staged") << staged.dump();
  const stdfs::path pending = staged["pending_path"].get<std::string>();

  // Another project's promotion leaves heron's proposal where it is.
  {
    ScopedVar project("TOVIK_PROJECT", "larkspur");
    const CliRun r = h.admin({"promote-memory"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Promoted 0 pending item(s).\n");
    EXPECT_TRUE(stdfs::exists(pending));
    EXPECT_EQ(h.rows("001_dev_specs"), 7);
  }
  {
    ScopedVar project("TOVIK_PROJECT", "heron");
    const CliRun r = h.admin({"promote-memory"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "promoted specs/HER-1\nPromoted 1 pending item(s).\n");
    EXPECT_FALSE(stdfs::exists(pending));
    tovik::stores::LanceStore specs(h.store(), "002_dev_specs", tovik::stores::open_only);
    EXPECT_EQ(specs.list({.where = nlohmann::ordered_json{{"doc_id", "HER-1"}}}).size(), 1u);
  }
  // A project that is not registered is refused, and promoting registers nothing.
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
  for (const auto& slug : {std::optional<std::string>("herron"), std::optional<std::string>()}) {
    ScopedVar project("TOVIK_PROJECT", slug);
    const CliRun r = h.admin({"promote-memory"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Project '" + slug.value_or("demo-project") +
                         "' not registered. Registered projects: ['heron', 'larkspur'].\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);
}

// The record that lets an unchanged staged run skip its store check vouches for the store by its
// version. A vectors.db made anew, with one write from another road, must not pass for the old one.
TEST(AdminE2E, AStoreMadeAnewIsCheckedWhicheverRoadWroteToItFirst) {
  struct Case {
    std::string road;
    std::function<void(AdminHome&)> write_one;
  };
  const Case cases[] = {
      {"promote-memory",
       [](AdminHome& h) {
         const stdfs::path pending = h.store() / "write_back" / "pending" / "specs";
         stdfs::create_directories(pending);
         tovik::util::fs::atomic_write(pending / "n.json", R"({"id": "NOTE-1", "body": "Coupons stack twice."})");
         ScopedVar project("TOVIK_PROJECT", "larkspur");
         const CliRun r = h.admin({"promote-memory"});
         EXPECT_EQ(r.out, "promoted specs/NOTE-1\nPromoted 1 pending item(s).\n") << r.err;
       }},
      {"ingest_document",
       [](AdminHome& h) {
         const auto reply = h.call_server_tool(
             "larkspur", "ingest_document", {{"axis", "specs"}, {"doc_id", "NOTE-1"}, {"text", "Coupons stack twice."}});
         EXPECT_EQ(reply["ingested"], "NOTE-1") << reply.dump();
       }},
      {"propose_memory (direct)",
       [](AdminHome& h) {
         ScopedVar direct("TOVIK_WRITE_BACK", "direct");
         const auto reply = h.call_server_tool(
             "larkspur", "propose_memory",
             {{"axis", "specs"}, {"doc_id", "NOTE-1"}, {"title", "Coupons"}, {"body", "Coupons stack twice."}});
         EXPECT_EQ(reply["status"], "ingested") << reply.dump();
       }},
  };
  for (const auto& c : cases) {
    AdminHome h;
    h.ingest("specs");
    const auto ingest = [&] {
      return h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "larkspur"});
    };
    ASSERT_THAT(ingest().err, HasSubstr("Specs up to date — 7 file(s), 0 changed.")) << c.road;
    for (const char* name : {"vectors.db", "vectors.db-wal", "vectors.db-shm"}) stdfs::remove(h.store() / name);
    c.write_one(h);
    ASSERT_EQ(h.rows("001_dev_specs"), 1) << c.road;

    const CliRun r = ingest();
    ASSERT_EQ(r.status, 0) << c.road << "\n" << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("up to date"))) << c.road;
    EXPECT_THAT(r.err, HasSubstr("Specs: the manifest lists 7 file(s) whose documents are not in the store")) << c.road;
    EXPECT_EQ(tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).doc_ids().size(), 8u)
        << c.road;
  }
}

// A rebuild into an environment the project had not written yet registers it, as an ingest does:
// snapshots and every other replica know a project's environments from the registry alone.
TEST(AdminE2E, ReindexRegistersTheEnvironmentItWrites) {
  AdminHome h;
  h.ingest("specs");
  const CliRun r = h.admin({"reindex", "--project", "larkspur", "--env", "prd", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Reindex complete for larkspur/prd:\n  specs    7 docs\n"));
  EXPECT_EQ(h.rows("001_prd_specs"), 7);
  EXPECT_EQ(read_json(h.store() / "projects.json")["projects"]["larkspur"]["environments"],
            nlohmann::json({"dev", "prd"}));
}

TEST(AdminE2E, NewSpecListModelsAndTestRuntime) {
  AdminHome h;
  const stdfs::path target = h.root() / "out" / "nested" / "ADR-007.md";
  CliRun r = h.admin({"new-spec", "adr", "--id", "ADR-007", "--title", "Money in cents", "-o", target.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote adr template → " + target.string() + "\n");
  EXPECT_THAT(tovik::util::fs::read_file(target), HasSubstr("ADR-007"));
  r = h.admin({"new-spec", "adr", "--id", "ADR-008", "--title", "x", "--output", target.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, target.string() + " already exists. Pass --force to overwrite.\n");
  EXPECT_THAT(tovik::util::fs::read_file(target), HasSubstr("ADR-007"));
  EXPECT_EQ(h.admin({"new-spec", "adr", "--id", "ADR-008", "--title", "x", "-o", target.string(), "--force"}).status,
            0);
  EXPECT_THAT(tovik::util::fs::read_file(target), HasSubstr("ADR-008"));
  r = h.admin({"new-spec", "story", "--id", "US-9", "--title", "Gift wrap"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("US-9"));

  r = h.admin({"list-models"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("(no token — skipping live catalog cross-check)\n"
                                           "set TOVIK_GHMODELS_TOKEN / GH_TOKEN / GITHUB_TOKEN to enable it\n\n"
                                           "Configured family aliases:\n"
                                           "  gpt      → openai/gpt-5-mini                        (setting: "
                                           "gpt-5-mini) \n"));
  EXPECT_THAT(r.out, HasSubstr("  claude-opus-4-6      → anthropic/claude-opus-4-6                "));
  EXPECT_THAT(r.out, Not(HasSubstr("Available in catalog")));

  const stdfs::path copilot = h.root() / "fake-copilot";
  tovik::util::fs::atomic_write(copilot, "#!/bin/sh\ncat > /dev/null\necho ok\n", {.new_file_mode = 0755});
  {
    ScopedVar bin("TOVIK_COPILOT_BIN", copilot.string());
    r = h.admin({"test-runtime", "--agentic", "copilot"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Runner: CopilotRunner("));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\nLatency:        [0-9]+\\.[0-9][0-9]s\n"));
    EXPECT_THAT(r.out, HasSubstr("\nContent bytes:  3\nContent preview: 'ok'\n"));
  }
  ScopedVar missing("TOVIK_COPILOT_BIN", (h.root() / "no-such-copilot").string());
  r = h.admin({"test-runtime", "--agentic", "copilot"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Runner not ready: CopilotRunner("));
  r = h.admin({"test-runtime", "--agentic", "no-such-model"});
  EXPECT_EQ(r.status, 2);
}

}  // namespace

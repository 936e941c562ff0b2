// tovik-ingest end to end: the real binary of this build ingests the sample
// project into a temporary home folder, re-ingests it, follows changes, keeps
// its source bindings, and refuses bad input without writing anything.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tovik/source_sync.h"
#include "tovik/sources.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;

namespace {

// The apps folder comes in as a build-time macro, so the tests start the binary built alongside
// them. The same path is handed to sync_binding, which makes a sync use this binary too.
const stdfs::path kIngest = stdfs::path(TOVIK_APPS_DIR) / "tovik-ingest";
// Shared by all tests and never written to: each IngestHome copies it and edits the copy, so one
// test's changes cannot shift the file counts another expects.
const stdfs::path kSample = stdfs::path(TOVIK_EXAMPLES_DIR) / "sample-project";

// run() fills this as an aggregate, so the field order must stay status, out, err. The tool
// reports progress and errors on err; in these tests out is expected to carry only the help text.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// A fresh home folder, a working folder and a private copy of the sample
// project; the variables a run needs are set in this process too, so children
// of library calls (the sync executor) see the same scope.
class IngestHome {
 public:
  // The initialisers already use root_, which works because root_ is declared before the
  // variables. The embedding models are pinned so that a developer's own settings do not choose
  // them, and the store is looked for under home/data, which relies on TOVIK_PERSIST_DIR having no
  // value of its own here.
  IngestHome()
      : home_var_("TOVIK_HOME", (root_ / "home").string()),
        persist_var_("TOVIK_PERSIST_DIR", std::nullopt),
        project_var_("TOVIK_PROJECT", std::nullopt),
        staging_var_("TOVIK_STAGING_DIR", std::nullopt),
        embed_var_("TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"),
        code_embed_var_("TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"),
        graph_model_var_("TOVIK_GRAPH_AGENTIC_MODEL", ""),
        rerank_var_("TOVIK_RERANK_ENABLED", "false"),
        snapshot_var_("TOVIK_SNAPSHOT_ENABLED", std::nullopt),
        gh_var_("GH_TOKEN", std::nullopt),
        github_var_("GITHUB_TOKEN", std::nullopt),
        token_var_("TOVIK_GHMODELS_TOKEN", std::nullopt) {
    // Created up front because run() makes it the child's working directory.
    stdfs::create_directories(work());
    // The target does not exist yet, so the copy creates it and puts the sample's contents
    // directly inside, giving sample/specs, sample/bugs and so on.
    stdfs::copy(kSample, sample(), stdfs::copy_options::recursive);
  }

  stdfs::path home() const { return root_ / "home"; }
  // Where the tests look for projects.json, sources.json, the manifests and the vector database.
  stdfs::path store() const { return home() / "data"; }
  stdfs::path work() const { return root_ / "work"; }
  stdfs::path sample() const { return root_ / "sample"; }
  stdfs::path root() const { return root_.path(); }

  // The arguments are taken by value, so putting the program's path in front leaves the caller's
  // list alone. The child runs in work(), which is why the .env that set-default writes lands in
  // the temporary folder and not in the directory the tests were started from. The five-minute
  // limit bounds a hung child.
  CliRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), kIngest.string());
    tovik::util::process::RunOptions options;
    options.cwd = work();
    options.timeout = std::chrono::minutes(5);
    const auto r = tovik::util::process::run(args, options);
    return {r.status, r.out, r.err};
  }

  // Extra options go last, after the axis as subcommand: ingest("code", "code", {"--full"}) runs
  // `code --path <root>/sample/code --project larkspur --full`. The project is fixed, so a home's
  // runs all build on the same manifests and collections.
  CliRun ingest(const std::string& axis, const std::string& folder, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {axis, "--path", (sample() / folder).string(), "--project", "larkspur"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

 private:
  // Must stay the first member: home_var_ is built from it, and members are destroyed in reverse,
  // so the variables are released before the folder they point into goes away.
  TempDir root_;
  ScopedVar home_var_, persist_var_, project_var_, staging_var_, embed_var_, code_embed_var_, graph_model_var_,
      rerank_var_, snapshot_var_, gh_var_, github_var_, token_var_;
};

// The number in "<prefix><n><suffix>" of the first line that has it, or -1.
long long number_after(const std::string& text, const std::string& prefix) {
  // The suffix is not checked: stoll stops at the first character that is no digit, so "Graph
  // (specs): 12 nodes" with the prefix "Graph (specs): " gives 12. A prefix followed by no number
  // makes stoll throw, which fails the test.
  const auto at = text.find(prefix);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + prefix.size()));
}

// The phases build on each other in one home: a first ingest writes the manifests, a second finds
// nothing to do, then edits and removals are picked up incrementally, and --full runs come last.
// Reordering them changes the expected counts.
TEST(IngestE2E, SampleProjectIngestsReingestsAndFollowsChanges) {
  IngestHome h;
  struct Axis {
    std::string axis, folder, ingesting, up_to_date;
  };
  // The counts are the sample's own files per axis, so adding a file to the sample means changing
  // them here. The up-to-date texts are spelled out because their titles do not follow from the
  // axis name ("DevOps", "Code axis").
  const std::vector<Axis> axes = {
      {"specs", "specs", "Ingesting 7 specs document(s)...", "Specs up to date — 7 file(s), 0 changed."},
      {"bugs", "bugs", "Ingesting 3 bugs document(s)...", "Bugs up to date — 3 file(s), 0 changed."},
      {"devops", "devops", "Ingesting 4 devops document(s)...", "DevOps up to date — 4 file(s), 0 changed."},
      {"code", "code", "Ingesting 9 code document(s)...", "Code axis up to date — 9 file(s), 0 changed."},
  };
  for (const auto& a : axes) {
    const CliRun r = h.ingest(a.axis, a.folder);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(a.ingesting));
    EXPECT_THAT(r.err, HasSubstr("Target: project=larkspur (id=001) env=dev collection=001_dev_"));
    EXPECT_THAT(r.err, HasSubstr("Summary (" + a.axis + "): "));
    // Everything a run has to say goes to stderr; stdout must stay empty.
    EXPECT_TRUE(r.out.empty()) << r.out;
    // The sample's documents refer to each other, so every axis adds edges.
    EXPECT_GT(number_after(r.err, "Graph (" + a.axis + "): "), 0) << r.err;
    // number_after read the node count; the edge count is the second number, and its leading [1-9]
    // makes "0 edges" fail.
    EXPECT_THAT(r.err, ::testing::ContainsRegex("Graph \\(" + a.axis + "\\): [0-9]+ nodes, [1-9][0-9]* edges"));
  }
  // The project registry appears with the first ingest; BadInputExitsTwoAndWritesNothing uses its
  // absence as the sign that nothing was written. Manifests are kept per collection, with one name
  // prefix for code and another for the specs.
  EXPECT_TRUE(stdfs::exists(h.store() / "projects.json"));
  EXPECT_TRUE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));
  EXPECT_TRUE(stdfs::exists(h.store() / "md_manifest_001_dev_specs.json"));

  for (const auto& a : axes) {
    const CliRun r = h.ingest(a.axis, a.folder);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(a.up_to_date));
    EXPECT_THAT(r.err, Not(HasSubstr("Ingesting")));
  }

  // One spec edited, one bug resolved away, one code file changed and one removed.
  tovik::util::fs::atomic_write(h.sample() / "specs/stories/US-103-guest-checkout.md",
                                tovik::util::fs::read_file(h.sample() / "specs/stories/US-103-guest-checkout.md") +
                                    "\n## Notes\n\nGuest orders expire after 90 days.\n");
  // Bugs are one JSON file each, so removing the file removes the document and, as checked below,
  // its graph node.
  stdfs::remove(h.sample() / "bugs/BUG-063.json");
  tovik::util::fs::atomic_write(
      h.sample() / "code/services/pricing/money.py",
      tovik::util::fs::read_file(h.sample() / "code/services/pricing/money.py") + "\n\nZERO_CENTS = 0\n");
  stdfs::remove(h.sample() / "code/web/src/checkout/format.ts");

  CliRun r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 1 changed, 0 removed (of 7 file(s))."));
  // One document is pruned although no file was removed: the edited story's earlier version counts
  // as stale.
  EXPECT_THAT(r.err, HasSubstr("Manifest updated (1 stale doc(s) pruned)."));
  r = h.ingest("bugs", "bugs");
  ASSERT_EQ(r.status, 0) << r.err;
  // The total counts the files still present, so 3 bugs less the removed one gives 2, just as the
  // code axis goes from 9 to 8 below.
  EXPECT_THAT(r.err, HasSubstr("Incremental bugs ingest: 0 changed, 1 removed (of 2 file(s))."));
  EXPECT_THAT(r.err, HasSubstr("Graph prune (bugs): 1 node(s) removed."));
  r = h.ingest("code", "code");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental code ingest: 1 changed, 1 removed (of 8 file(s))."));
  // Two stale documents: the old version of the changed money.py and that of the removed
  // format.ts.
  EXPECT_THAT(r.err, HasSubstr("Manifest updated (2 stale doc(s) pruned)."));

  // With --full all 8 remaining files are embedded, although the incremental run just before left
  // nothing changed.
  r = h.ingest("code", "code", {"--full"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Source tree: 8 file(s) to embed (checkpoint every 100)"));
  EXPECT_THAT(r.err, HasSubstr("Done: 8/8 file(s) ingested, manifest saved."));
  r = h.ingest("specs", "specs", {"--full"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Ingesting 7 specs document(s)..."));
  // For specs and code this shows that a --full run saves the manifest as well. For devops,
  // untouched since the second pass, it shows that runs of other axes leave its manifest alone.
  for (const auto& a : axes) {
    if (a.axis == "bugs") continue;
    r = h.ingest(a.axis, a.folder);
    EXPECT_THAT(r.err, HasSubstr(" up to date — ")) << a.axis << r.err;
  }
}

// The document ids stored in a collection of the home's store.
std::set<std::string> stored_doc_ids(const IngestHome& h, const std::string& collection) {
  // The list has one hit per chunk, so collecting ids in a set makes its size a count of
  // documents. The store is closed again on return, before the caller starts another ingest on the
  // same home.
  tovik::stores::LanceStore store(h.store(), collection, tovik::stores::open_only);
  std::set<std::string> ids;
  for (const auto& hit : store.list()) ids.insert(hit.doc_id);
  return ids;
}

TEST(IngestE2E, AgenticRunsUseTheRunnerOrStopBeforeReading) {
  IngestHome h;
  const stdfs::path copilot = h.root() / "fake-copilot";
  // Stands in for the model's command line: it reads all of its input first, so the writer does
  // not hit a closed pipe, then answers every prompt with the same sentence. It needs the execute
  // bit to be started as a program.
  tovik::util::fs::atomic_write(copilot, "#!/bin/sh\ncat > /dev/null\necho 'Computes cart totals in cents.'\n",
                                {.new_file_mode = 0755});
  {
    // Set only within this block; the incremental run further down works without the fake runner.
    ScopedVar bin("TOVIK_COPILOT_BIN", copilot.string());
    const CliRun r = h.ingest("code", "code", {"--agentic", "copilot", "--summary-lang", "German"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Using agentic ingestion: CopilotRunner("));
    // 18 is 9 files times two: each file gives its own document and a second one whose id ends in
    // "#summary".
    EXPECT_THAT(r.err, HasSubstr("Ingesting 18 code document(s)..."));
  }
  auto ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_TRUE(ids.count("services/pricing/money.py#summary"));
  EXPECT_TRUE(ids.count("services/pricing/money.py"));

  // A later incremental run that sees a file gone removes its summary with it.
  stdfs::remove(h.sample() / "code/services/pricing/money.py");
  // Run without --agentic, so clearing the summary must not depend on a model being chosen.
  const CliRun r = h.ingest("code", "code");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental code ingest: 0 changed, 1 removed (of 8 file(s))."));
  ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_FALSE(ids.count("services/pricing/money.py"));
  EXPECT_FALSE(ids.count("services/pricing/money.py#summary"));
  // Pruning is limited to the vanished file: the summaries of the others survive a run that writes
  // no summaries itself.
  EXPECT_TRUE(ids.count("services/pricing/tax.py#summary"));

  // Stays in force to the end of the test, so the devops run below also meets a runner that cannot
  // start.
  ScopedVar missing("TOVIK_COPILOT_BIN", (h.root() / "no-such-copilot").string());
  CliRun refused = h.ingest("specs", "specs", {"--agentic", "copilot"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("Selected runner not ready: CopilotRunner("));
  // The runner is checked before any document is announced, so a refused run stops with status 2
  // and no partial ingest.
  EXPECT_THAT(refused.err, Not(HasSubstr("Ingesting")));
  refused = h.ingest("bugs", "bugs", {"--agentic", "no-such-model"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, Not(HasSubstr("Ingesting")));
  // devops never reads with a model: --agentic is accepted and ignored.
  const CliRun devops = h.ingest("devops", "devops", {"--agentic", "copilot"});
  // Success with the runner's path still pointing nowhere shows that the devops axis does not even
  // check it.
  EXPECT_EQ(devops.status, 0) << devops.err;
  EXPECT_THAT(devops.err, HasSubstr("Ingesting 4 devops document(s)..."));
}

TEST(IngestE2E, AFileThatFailsToParseIsRetriedUntilItParses) {
  IngestHome h;
  ASSERT_EQ(h.ingest("bugs", "bugs").status, 0);
  const stdfs::path bug = h.sample() / "bugs/BUG-042.json";
  // Kept so that the very same text can be put back later.
  const std::string good = tovik::util::fs::read_file(bug);
  tovik::util::fs::atomic_write(bug, "{\"id\": \"BUG-042\", truncated");
  CliRun r = h.ingest("bugs", "bugs");
  // One unreadable file does not fail the run; it is named in a warning and the others go on.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("skipping BUG-042.json: "));
  r = h.ingest("bugs", "bugs");  // still broken: planned again, not recorded as ingested
  EXPECT_THAT(r.err, HasSubstr("Incremental bugs ingest: 1 changed, "));
  EXPECT_THAT(r.err, HasSubstr("skipping BUG-042.json: "));
  tovik::util::fs::atomic_write(bug, good);
  r = h.ingest("bugs", "bugs");
  // The restored text equals the one ingested at the start, and the run must still take it up. If
  // the manifest had kept the entry from before the damage, the file could pass as unchanged.
  EXPECT_THAT(r.err, HasSubstr("Ingesting 1 bugs document(s)..."));
  EXPECT_TRUE(stored_doc_ids(h, "001_dev_bug_memory").count("BUG-042"));
  EXPECT_THAT(h.ingest("bugs", "bugs").err, HasSubstr("Bugs up to date — 3 file(s), 0 changed."));
}

// A manifest never vouches for documents the store lacks: a lost store, or one document deleted
// behind the manifest's back, is ingested again and the run says so.
TEST(IngestE2E, FilesWhoseDocumentsTheStoreLacksAreIngestedAgain) {
  IngestHome h;
  struct Case {
    std::string axis, collection, title, one_doc;
    int files;
  };
  // The last text is a document id in the axis's own form: the id a story declares, or a code
  // file's path below the source folder. The title opens the axis's messages, and the number
  // counts the files that have a document.
  const Case cases[] = {{"specs", "001_dev_specs", "Specs", "US-103", 7},
                        {"code", "001_dev_code", "Code axis", "services/pricing/money.py", 9}};
  // A blank file never has a document: its absence from the store is no loss.
  tovik::util::fs::atomic_write(h.sample() / "code/services/pricing/__init__.py", "\n");
  for (const auto& c : cases) ASSERT_EQ(h.ingest(c.axis, c.axis).status, 0);
  // The database goes with SQLite's two side files, while the manifests stay and still list every
  // file. remove() just returns false for a side file that is not there.
  for (const char* name : {"vectors.db", "vectors.db-wal", "vectors.db-shm"}) stdfs::remove(h.store() / name);
  // The specs run comes first and brings the database back, so the code run meets an existing
  // store that merely lacks its collection's documents; both must be noticed.
  for (const auto& c : cases) {
    CliRun r = h.ingest(c.axis, c.axis);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.title + ": the manifest lists " + std::to_string(c.files) +
                                 " file(s) whose documents are not in the store — ingesting them again."));
    // For code this is 9 although the folder now holds 10 files, because the blank __init__.py
    // gives no document.
    EXPECT_EQ(static_cast<int>(stored_doc_ids(h, c.collection).size()), c.files) << c.axis;

    // The store is a temporary, closed at the end of this statement and so before the next ingest
    // opens the same files.
    tovik::stores::LanceStore(h.store(), c.collection, tovik::stores::open_only).delete_docs({c.one_doc});
    r = h.ingest(c.axis, c.axis);
    EXPECT_THAT(r.err, HasSubstr(c.title + ": the manifest lists 1 file(s) whose documents are not in the store"));
    EXPECT_TRUE(stored_doc_ids(h, c.collection).count(c.one_doc)) << c.axis;
    EXPECT_THAT(h.ingest(c.axis, c.axis).err, HasSubstr(c.title + " up to date — ")) << c.axis;
  }
}

// Binary files and files over the size cap are left out of every text axis with a warning, and
// are not planned again while they stay so.
TEST(IngestE2E, BinaryAndOversizedFilesAreSkippedAndSaidSo) {
  IngestHome h;
  // Built by count, because a "\0" in a string literal would end the text when it is converted to
  // a std::string.
  const std::string nul(1, '\0');
  tovik::util::fs::atomic_write(h.sample() / "specs/stories/US-900-logo.md", "\x89PNG" + nul + nul + "binary");
  // The heading adds 8 bytes to the 1,000,001 letters, so the file has 1,000,009 bytes and passes
  // the limit of 1,000,000.
  tovik::util::fs::atomic_write(h.sample() / "specs/stories/US-901-huge.md", "# Huge\n\n" + std::string(1'000'001, 'a'));
  // Complete JSON up to the zero byte, so the expected warning has to come from the content check
  // and not from the parser.
  tovik::util::fs::atomic_write(h.sample() / "bugs/BUG-900.json", "{\"id\": \"BUG-900\"}" + nul);
  tovik::util::fs::atomic_write(h.sample() / "code/services/pricing/blob.py", "x = 1" + nul + "y = 2\n");
  struct Case {
    std::string axis, collection, ingesting;
    std::vector<std::string> skipped;
  };
  // The document counts are those of the unchanged sample: specs stays at 7 although its folder
  // now holds 9 files.
  const Case cases[] = {
      {"specs", "001_dev_specs", "Ingesting 7 specs document(s)...",
       {"specs: skipping " + (h.sample() / "specs/stories/US-900-logo.md").string() + ": binary content",
        "specs: skipping " + (h.sample() / "specs/stories/US-901-huge.md").string() + ": larger than 1000000 bytes"}},
      {"bugs", "001_dev_bug_memory", "Ingesting 3 bugs document(s)...",
       {"bugs: skipping " + (h.sample() / "bugs/BUG-900.json").string() + ": binary content"}},
      {"code", "001_dev_code", "Ingesting 9 code document(s)...",
       {"code: skipping " + (h.sample() / "code/services/pricing/blob.py").string() + ": binary content"}},
  };
  for (const auto& c : cases) {
    const CliRun r = h.ingest(c.axis, c.axis);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.ingesting)) << r.err;
    for (const auto& line : c.skipped) EXPECT_THAT(r.err, HasSubstr(line)) << r.err;
    // Looks at the store itself, since a warning alone would not prove that the file was left out.
    for (const auto& id : stored_doc_ids(h, c.collection)) {
      EXPECT_EQ(id.find("900"), std::string::npos) << id;
      EXPECT_EQ(id.find("901"), std::string::npos) << id;
      EXPECT_EQ(id.find("blob"), std::string::npos) << id;
    }
    // Unlike a file that fails to parse, which is planned on every run, a skipped one must not
    // keep the axis from being up to date.
    EXPECT_THAT(h.ingest(c.axis, c.axis).err, HasSubstr(" up to date — ")) << c.axis;
  }
}

TEST(IngestE2E, AllRunsTheThreeStagedAxesOnOneFolder) {
  IngestHome h;
  // Two files give three documents: the Markdown work item is read by both the specs and the
  // devops axis, the JSON file by bugs alone.
  const stdfs::path mixed = h.root() / "mixed";
  stdfs::create_directories(mixed);
  stdfs::copy_file(h.sample() / "bugs/BUG-057.json", mixed / "BUG-057.json");
  stdfs::copy_file(h.sample() / "devops/WI-1203.md", mixed / "WI-1203.md");
  const CliRun r = h.run({"all", "--path", mixed.string(), "--project", "larkspur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Ingesting 1 specs document(s)..."));
  EXPECT_THAT(r.err, HasSubstr("Ingesting 1 bugs document(s)..."));
  EXPECT_THAT(r.err, HasSubstr("Ingesting 1 devops document(s)..."));
  EXPECT_THAT(r.err, Not(HasSubstr("collection=001_dev_code")));
}

TEST(IngestE2E, BadInputExitsTwoAndWritesNothing) {
  IngestHome h;
  tovik::util::fs::atomic_write(h.root() / "a-file.md", "# not a folder\n");
  // Each case pairs the arguments with a part of the expected message. They run from parser
  // errors, such as no command at all, through malformed slugs and environment names to paths and
  // a store folder that conflict with what exists or is configured.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "the following arguments are required: command"},
      {{"frobnicate"}, "invalid choice: 'frobnicate'"},
      {{"--project", "acme", "specs"}, "unrecognized arguments: --project"},
      {{"specs", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"link-code", "--project", "acme"}, "the following arguments are required: --path"},
      {{"specs", "--project", "Acme"},
       "argument --project: Invalid project slug 'Acme': must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a "
       "letter, max 32 chars, [a-z0-9-] only)."},
      {{"bugs", "--env", "PRD"}, "Standard environments: ('dev', 'col', 'pre', 'prd')."},
      {{"specs", "--reasoning-effort", "extreme"}, "invalid choice: 'extreme'"},
      {{"specs", "--path", (h.root() / "a-file.md").string()},
       "specs source directory not found: " + (h.root() / "a-file.md").string()},
      {{"code", "--path", (h.root() / "missing").string()},
       "code source not found: " + (h.root() / "missing").string()},
      {{"devops", "--path", (h.sample() / "devops").string(), "--persist-dir", (h.root() / "elsewhere").string()},
       "--persist-dir " + (h.root() / "elsewhere").string() + " conflicts with the configured store"},
  };
  // The cases share one home, so anything a case writes stays visible to the checks of those after
  // it; the first message that fails names the culprit.
  for (const auto& [args, message] : cases) {
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 2) << message << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(message));
    EXPECT_FALSE(stdfs::exists(h.store() / "projects.json")) << message;
    EXPECT_FALSE(stdfs::exists(h.root() / "elsewhere")) << message;
  }
  // Help that was asked for is no error: it goes to stdout with status 0, where the refusals above
  // use stderr and 2.
  const CliRun help = h.run({"specs", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: tovik-ingest specs [-h] [--path PATH]"));
  EXPECT_THAT(help.out, HasSubstr("--yes"));
}

TEST(IngestE2E, BindingCommandsKeepSourcesJson) {
  IngestHome h;
  // A home that has never had a binding lists none and still succeeds.
  CliRun r = h.run({"bindings"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("No source bindings registered."));
  // The trailing slash is dropped before the path is saved and shown. The test never creates this
  // folder.
  r = h.run({"link-code", "--project", "larkspur", "--path", "/src/larkspur/", "--interval", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Linked larkspur::code: path=/src/larkspur interval=0s (local scheduler"));
  r = h.run({"link-devops", "--project", "larkspur-web", "--root-id", "1201", "--org", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Linked larkspur-web::devops: root_id=1201 interval=3600s location=cloud"));
  // The variable's name comes from the slug in upper case with the hyphen turned into an
  // underscore: larkspur-web gives LARKSPUR_WEB.
  EXPECT_THAT(r.err, HasSubstr("Provision AZURE_DEVOPS_PAT_LARKSPUR_WEB as an env var"));
  r = h.run({"bindings"});
  EXPECT_EQ(r.status, 0);
  // Never run and with an interval of 3600 seconds, this binding is overdue at once. The one below
  // has not run either, but its interval of 0 leaves it waiting. The column padding is part of the
  // expected text.
  EXPECT_THAT(r.err, HasSubstr("  larkspur-web::devops            kind=devops    interval= 3600s  location=cloud  "
                               "last_run=never         overdue"));
  EXPECT_THAT(r.err, HasSubstr("  larkspur::code                  kind=code      interval=    0s  location=local  "
                               "last_run=never         waiting"));
  // Keys are in byte order, not in the order of linking: '-' sorts before ':', so larkspur-web
  // comes ahead of larkspur. The root id, given as text on the command line, is stored as a
  // number.
  EXPECT_THAT(
      tovik::util::fs::read_file(h.store() / "sources.json"),
      ::testing::StartsWith("{\n  \"larkspur-web::devops\": {\n    \"config\": {\n      \"root_id\": 1201\n    },"));
  r = h.run({"unlink", "--project", "larkspur", "--kind", "code"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Unlinked larkspur::code"));
  // Removing a binding twice is reported with status 1, distinct from the 2 used for bad
  // arguments.
  r = h.run({"unlink", "--project", "larkspur", "--kind", "code"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No binding found for larkspur::code — nothing removed."));

  r = h.run({"set-default", "--project", "larkspur"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err,
              HasSubstr("Set default project: TOVIK_PROJECT=larkspur (added to " + (h.work() / ".env").string()));
  // Setting the same default again is recognised and leaves .env unchanged.
  r = h.run({"set-default", "--project", "larkspur"});
  EXPECT_THAT(r.err, HasSubstr("Default project already larkspur — no change."));
  const std::string env = tovik::util::fs::read_file(h.work() / ".env");
  EXPECT_THAT(env, HasSubstr("TOVIK_PROJECT=larkspur"));
}

TEST(IngestE2E, SyncRunsTheRealIngestForCodeAndDevopsBindings) {
  IngestHome h;
  namespace src = tovik::sources;
  src::SourceBinding code;
  code.project = "larkspur";
  code.kind = "code";
  code.config = {{"path", (h.sample() / "code").string()}};
  // Stored before the sync, because the check below reads last_run back from the store and not
  // from the local object.
  src::put_binding(h.store(), code);
  EXPECT_EQ(src::sync_binding(code, h.store(), "dev", 300, kIngest), 0);
  EXPECT_TRUE(src::get_binding(h.store(), "larkspur", "code")->last_run);
  EXPECT_TRUE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));
  // A direct ingest of the same folder finds nothing to do, so the sync wrote the same manifest
  // and collection that a manual run uses.
  CliRun r = h.ingest("code", "code");
  EXPECT_THAT(r.err, HasSubstr("Code axis up to date — 9 file(s), 0 changed."));

  // A fake exporter mirrors the sample's work items into the store.
  const stdfs::path exporter = h.root() / "export_devops";
  // The script depends on variables the sync has to pass: this home gives TOVIK_PERSIST_DIR no
  // value, yet the copy must land in the store. The sample's path is in single quotes but the *.md
  // is outside them, so the shell still expands it, and set -e turns a failed copy into a failed
  // export.
  tovik::util::fs::atomic_write(
      exporter,
      "#!/bin/sh\nset -e\nmkdir -p \"$TOVIK_PERSIST_DIR/devops_mirror/devops\"\n"
      "cp '" +
          (h.sample() / "devops").string() +
          "'/*.md \"$TOVIK_PERSIST_DIR/devops_mirror/devops/\"\necho mirrored $TOVIK_DEVOPS_EPIC_ID\n",
      {.new_file_mode = 0755});
  ScopedVar exporter_var("TOVIK_EXPORT_DEVOPS_PATH", exporter.string());
  src::SourceBinding devops;
  devops.project = "larkspur";
  devops.kind = "devops";
  devops.config = {{"root_id", 1201}};
  src::put_binding(h.store(), devops);
  EXPECT_EQ(src::sync_binding(devops, h.store(), "dev", 300, kIngest), 0);
  EXPECT_TRUE(src::get_binding(h.store(), "larkspur", "devops")->last_run);
  // The exporter only copies work items, so this manifest shows that the ingest ran after it on
  // the mirrored files.
  EXPECT_TRUE(stdfs::exists(h.store() / "md_manifest_001_dev_devops.json"));
}

}  // namespace

// tovik-ingest end to end: the real binary of this build ingests the sample
// project into a temporary home folder, re-ingests it, follows changes, keeps
// its source bindings, and refuses bad input without writing anything.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/cli_home.h"
#include "support/corpus_files.h"
#include "support/temp_dir.h"
#include "tovik/graph/sqlite_store.h"
#include "tovik/preingest/source_index.h"
#include "tovik/sources/sync.h"
#include "tovik/sources/binding_store.h"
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

const stdfs::path kIngest = tovik::testing::apps_dir() / "tovik-ingest";
const stdfs::path kSample = tovik::testing::examples_dir() / "sample-project";

using tovik::testing::CliRun;

class IngestHome : public tovik::testing::CliHome {
 public:
  // `direct`: run a copy of tovik-ingest that has no tovik-convert beside it, so the staged axes
  // read their folders as they are instead of converting them into the staging tree first.
  explicit IngestHome(bool direct = false) : CliHome(kSample), program_(kIngest) {
    if (!direct) return;
    program_ = root() / "bin-direct" / "tovik-ingest";
    stdfs::create_directories(program_.parent_path());
    stdfs::copy_file(kIngest, program_);
  }

  CliRun run(std::vector<std::string> args) const { return run_program(program_, std::move(args)); }

  CliRun ingest(const std::string& axis, const std::string& folder, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {axis, "--path", (sample() / folder).string(), "--project", "larkspur"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

 private:
  stdfs::path program_;
};

// The number in "<prefix><n><suffix>" of the first line that has it, or -1.
long long number_after(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + prefix.size()));
}

TEST(IngestE2E, SampleProjectIngestsReingestsAndFollowsChanges) {
  IngestHome h;
  struct Axis {
    std::string axis, folder, ingesting, up_to_date;
  };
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
    // Standard output holds only the report of the tovik-convert child on the staged axes.
    if (a.axis == "code") {
      EXPECT_TRUE(r.out.empty()) << r.out;
    } else {
      EXPECT_THAT(r.out, ::testing::StartsWith("## Pre-ingest conversion report\n")) << r.out;
    }
    // The sample's documents refer to each other, so every axis adds edges.
    EXPECT_GT(number_after(r.err, "Graph (" + a.axis + "): "), 0) << r.err;
    EXPECT_THAT(r.err, ::testing::ContainsRegex("Graph \\(" + a.axis + "\\): [0-9]+ nodes, [1-9][0-9]* edges"));
    // A fresh axis had nothing to remove, and says so (later axes may find graph nodes that
    // earlier ones created for the documents they name).
    EXPECT_THAT(r.err, HasSubstr("Manifest updated (0 stale doc(s) pruned)."));
    if (a.axis == "specs") {
      EXPECT_THAT(r.err, HasSubstr("Graph prune (specs): 0 node(s) removed."));
    }
  }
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
  stdfs::remove(h.sample() / "bugs/BUG-063.json");
  tovik::util::fs::atomic_write(
      h.sample() / "code/services/pricing/money.py",
      tovik::util::fs::read_file(h.sample() / "code/services/pricing/money.py") + "\n\nZERO_CENTS = 0\n");
  stdfs::remove(h.sample() / "code/web/src/checkout/format.ts");

  CliRun r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 1 changed, 0 removed (of 7 file(s))."));
  // A changed document is replaced, not pruned.
  EXPECT_THAT(r.err, HasSubstr("Manifest updated (0 stale doc(s) pruned)."));
  r = h.ingest("bugs", "bugs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental bugs ingest: 0 changed, 1 removed (of 2 file(s))."));
  EXPECT_THAT(r.err, HasSubstr("Graph prune (bugs): 1 node(s) removed."));
  r = h.ingest("code", "code");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental code ingest: 1 changed, 1 removed (of 8 file(s))."));
  EXPECT_THAT(r.err, HasSubstr("Manifest updated (1 stale doc(s) pruned)."));

  r = h.ingest("code", "code", {"--full"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Source tree: 8 file(s) to embed (checkpoint every 100)"));
  EXPECT_THAT(r.err, HasSubstr("Done: 8/8 file(s) ingested, manifest saved."));
  r = h.ingest("specs", "specs", {"--full"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Ingesting 7 specs document(s)..."));
  for (const auto& a : axes) {
    if (a.axis == "bugs") continue;
    r = h.ingest(a.axis, a.folder);
    EXPECT_THAT(r.err, HasSubstr(" up to date — ")) << a.axis << r.err;
  }
}

// The document ids stored in a collection of the home's store.
std::set<std::string> stored_doc_ids(const IngestHome& h, const std::string& collection) {
  tovik::stores::LanceStore store(h.store(), collection, tovik::stores::open_only);
  std::set<std::string> ids;
  for (const auto& hit : store.list()) ids.insert(hit.doc_id);
  return ids;
}

// The texts of one stored document's chunks.
std::vector<std::string> stored_texts(const IngestHome& h, const std::string& collection, const std::string& doc_id) {
  tovik::stores::LanceStore store(h.store(), collection, tovik::stores::open_only);
  std::vector<std::string> texts;
  for (const auto& hit : store.list()) {
    if (hit.doc_id == doc_id) texts.push_back(hit.text);
  }
  return texts;
}

bool any_holds(const std::vector<std::string>& texts, const std::string& word) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(word) != std::string::npos; });
}

// Two files of one run that give one document id (a copied front matter): the first in path order
// keeps it, the run says so and counts one document, and later runs keep the same file's content
// whichever of the two changes, until the kept one is gone.
TEST(IngestE2E, TwoFilesWithOneIdKeepTheFirstInPathOrderAndSaySo) {
  IngestHome h(/*direct=*/true);
  // Long enough for several chunks, so a second document under the id would leave a mix.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "ALPHA paragraph " + std::to_string(i) + " of the original text.\n\n";
  struct Case {
    std::string axis, collection, suffix;
    std::function<std::string(const std::string& body)> file;
  };
  const std::vector<Case> cases = {
      {"specs", "001_dev_specs", ".md", [](const std::string& body) { return "---\nid: DUP-1\n---\n# Story\n\n" + body; }},
      {"bugs", "001_dev_bug_memory", ".json",
       [](const std::string& body) { return nlohmann::json{{"id", "DUP-1"}, {"title", "Bug"}, {"symptom", body}}.dump(); }},
      {"devops", "001_dev_devops", ".md", [](const std::string& body) { return "---\nid: DUP-1\n---\n# Item\n\n" + body; }},
  };
  for (const auto& c : cases) {
    const stdfs::path folder = h.root() / ("dup-" + c.axis);
    const stdfs::path first = folder / ("a-original" + c.suffix);
    const stdfs::path copy = folder / ("b-copy" + c.suffix);
    stdfs::create_directories(folder);
    tovik::util::fs::atomic_write(first, c.file(long_text));
    tovik::util::fs::atomic_write(copy, c.file("BETA copy of the story."));
    const std::vector<std::string> args = {c.axis, "--path", folder.string(), "--project", "larkspur"};
    const std::string warning = c.axis + ": a-original" + c.suffix + " and b-copy" + c.suffix +
                                " declare the same id 'DUP-1' — keeping a-original" + c.suffix +
                                " (first in path order); b-copy" + c.suffix + " is not stored.";

    CliRun r = h.run(args);
    ASSERT_EQ(r.status, 0) << c.axis << r.err;
    EXPECT_THAT(r.err, HasSubstr(warning));
    EXPECT_THAT(r.err, HasSubstr("Ingesting 1 " + c.axis + " document(s)..."));
    EXPECT_THAT(r.err, HasSubstr("Summary (" + c.axis + "): 1 document(s), "));
    EXPECT_THAT(r.err, HasSubstr("; 1 file(s) not stored (id given by another file)"));
    std::vector<std::string> texts = stored_texts(h, c.collection, "DUP-1");
    EXPECT_GT(texts.size(), 1u) << c.axis;
    EXPECT_TRUE(any_holds(texts, "ALPHA")) << c.axis;
    EXPECT_FALSE(any_holds(texts, "BETA")) << c.axis;

    // The copy edited: still not stored, and still said. --full reads the same way.
    tovik::util::fs::atomic_write(copy, c.file("BETA edited copy."));
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--full"}}) {
      std::vector<std::string> again = args;
      again.insert(again.end(), extra.begin(), extra.end());
      r = h.run(again);
      ASSERT_EQ(r.status, 0) << c.axis << r.err;
      EXPECT_THAT(r.err, HasSubstr(warning)) << c.axis;
      if (extra.empty()) {
        EXPECT_THAT(r.err, HasSubstr(" up to date — 2 file(s), 0 changed.")) << c.axis;
      }
      EXPECT_FALSE(any_holds(stored_texts(h, c.collection, "DUP-1"), "BETA")) << c.axis;
    }

    // The kept file gone: the copy takes the id, whole.
    stdfs::remove(first);
    r = h.run(args);
    ASSERT_EQ(r.status, 0) << c.axis << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("declare the same id")));
    EXPECT_THAT(r.err, HasSubstr("Ingesting 1 " + c.axis + " document(s)..."));
    texts = stored_texts(h, c.collection, "DUP-1");
    EXPECT_EQ(texts.size(), 1u) << c.axis;
    EXPECT_TRUE(any_holds(texts, "BETA edited")) << c.axis;
    EXPECT_FALSE(any_holds(texts, "ALPHA")) << c.axis;
  }
}

// Two staged sources of one axis whose files give one id: the second source's file does not
// replace the first one's document in silence.
TEST(IngestE2E, OneIdInTwoStagedSourcesKeepsTheFirstSourcesFile) {
  IngestHome h;
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "ALPHA paragraph " + std::to_string(i) + " of the first source.\n\n";
  const stdfs::path first = h.root() / "aaa-first";
  const stdfs::path second = h.root() / "zzz-second";
  using tovik::testing::write_file;
  write_file(first / "story.md", "---\nid: DUP-2\n---\n# Story\n\n" + long_text);
  write_file(second / "story.md", "---\nid: DUP-2\n---\n# Story\n\nBETA from the second source.\n");
  ASSERT_EQ(h.run({"specs", "--path", first.string(), "--project", "larkspur"}).status, 0);
  for (int run = 0; run < 2; ++run) {
    const CliRun r = h.run({"specs", "--path", second.string(), "--project", "larkspur"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, ::testing::ContainsRegex("specs: aaa-first-[0-9a-f]{8}/story.md and zzz-second-[0-9a-f]{8}/"
                                                "story.md declare the same id 'DUP-2' — keeping aaa-first-"));
    const auto texts = stored_texts(h, "001_dev_specs", "DUP-2");
    EXPECT_TRUE(any_holds(texts, "ALPHA")) << run;
    EXPECT_FALSE(any_holds(texts, "BETA")) << run;
  }
}

// A staged source whose folder moved keeps its old key registered beside the new one, and both
// serve its documents: every run says so and names the command that forgets the old key; once it
// is forgotten, the next run removes the old copy's documents.
TEST(IngestE2E, AStagedSourceWhoseFolderMovedIsNamedOnEveryRunUntilForgotten) {
  IngestHome h;
  using tovik::testing::write_file;
  const stdfs::path old_place = h.root() / "old" / "handbook";
  const stdfs::path new_place = h.root() / "new" / "handbook";
  write_file(old_place / "a.md", "# A\n\nThe ledger closes at midnight.\n");
  write_file(old_place / "b.md", "# B\n\nRefunds wait for the audit.\n");
  const auto ingest = [&](const stdfs::path& folder) {
    return h.run({"specs", "--path", folder.string(), "--project", "larkspur"});
  };
  ASSERT_EQ(ingest(old_place).status, 0);
  const std::string old_key = tovik::preingest::source_key(old_place);
  const std::string old_path = tovik::preingest::resolve_source(old_place).string();
  stdfs::rename(h.root() / "old", h.root() / "new");
  const std::string new_key = tovik::preingest::source_key(new_place);
  const std::string warning = "Staged source '" + old_key + "' was converted from " + old_path +
                              ", which no longer exists: its last staged copy is still ingested, beside '" + new_key +
                              "' from " + tovik::preingest::resolve_source(new_place).string() +
                              " — if that is where it moved, every document of it is served twice. Forget it with: "
                              "tovik-convert --axis specs --project larkspur --forget " +
                              old_key;
  for (int run = 0; run < 2; ++run) {
    const CliRun r = ingest(new_place);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(warning)) << run;
  }
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"),
            (std::set<std::string>{old_key + "/a.md", old_key + "/b.md", new_key + "/a.md", new_key + "/b.md"}));
  const stdfs::path convert = tovik::testing::apps_dir() / "tovik-convert";
  EXPECT_THAT(h.run_program(convert, {"--status", "--axis", "specs", "--project", "larkspur"}).out,
              HasSubstr("    folder      : MISSING — its last staged copy is still ingested"));

  const CliRun forgot = h.run_program(convert, {"--axis", "specs", "--project", "larkspur", "--forget", old_key});
  ASSERT_EQ(forgot.status, 0) << forgot.err;
  const CliRun r = ingest(new_place);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 0 changed, 2 removed (of 2 file(s))."));
  EXPECT_THAT(r.err, Not(HasSubstr("Staged source '")));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), (std::set<std::string>{new_key + "/a.md", new_key + "/b.md"}));
}

TEST(IngestE2E, AgenticRunsUseTheRunnerOrStopBeforeReading) {
  IngestHome h;
  const stdfs::path copilot = h.root() / "fake-copilot";
  tovik::util::fs::atomic_write(copilot, "#!/bin/sh\ncat > /dev/null\necho 'Computes cart totals in cents.'\n",
                                {.new_file_mode = 0755});
  {
    ScopedVar bin("TOVIK_COPILOT_BIN", copilot.string());
    const CliRun r = h.ingest("code", "code", {"--agentic", "copilot", "--summary-lang", "German"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Using agentic ingestion: CopilotRunner("));
    EXPECT_THAT(r.err, HasSubstr("Ingesting 18 code document(s)..."));
  }
  auto ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_TRUE(ids.count("services/pricing/money.py#summary"));
  EXPECT_TRUE(ids.count("services/pricing/money.py"));

  // A summary never outlives the content it was made from: a full run drops
  // the changed file's, and an agentic run whose call fails for a file says so
  // and keeps no old one.
  const stdfs::path tax = h.sample() / "code/services/pricing/tax.py";
  tovik::util::fs::atomic_write(tax, tovik::util::fs::read_file(tax) + "\n# ROUNDING\n");
  CliRun full = h.ingest("code", "code", {"--full"});
  ASSERT_EQ(full.status, 0) << full.err;
  ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_FALSE(ids.count("services/pricing/tax.py#summary"));
  EXPECT_TRUE(ids.count("services/pricing/money.py#summary"));
  {
    tovik::util::fs::atomic_write(copilot,
                                  "#!/bin/sh\nif grep -q ROUNDING; then exit 1; fi\necho 'Computes cart totals.'\n",
                                  {.new_file_mode = 0755});
    ScopedVar bin("TOVIK_COPILOT_BIN", copilot.string());
    tovik::util::fs::atomic_write(tax, tovik::util::fs::read_file(tax) + "# ROUNDING again\n");
    const CliRun again = h.ingest("code", "code", {"--agentic", "copilot"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("1 of 9 file(s) have no summary this run; their earlier summaries were removed."));
  }
  ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_FALSE(ids.count("services/pricing/tax.py#summary"));
  EXPECT_TRUE(ids.count("services/pricing/cart.py#summary"));

  // A later incremental run that sees a file gone removes its summary with it.
  stdfs::remove(h.sample() / "code/services/pricing/money.py");
  const CliRun r = h.ingest("code", "code");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental code ingest: 0 changed, 1 removed (of 8 file(s))."));
  ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_FALSE(ids.count("services/pricing/money.py"));
  EXPECT_FALSE(ids.count("services/pricing/money.py#summary"));
  EXPECT_TRUE(ids.count("services/pricing/cart.py#summary"));

  ScopedVar missing("TOVIK_COPILOT_BIN", (h.root() / "no-such-copilot").string());
  CliRun refused = h.ingest("specs", "specs", {"--agentic", "copilot"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("Selected runner not ready: CopilotRunner("));
  EXPECT_THAT(refused.err, Not(HasSubstr("Ingesting")));
  refused = h.ingest("bugs", "bugs", {"--agentic", "no-such-model"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, Not(HasSubstr("Ingesting")));
  // devops never reads with a model: --agentic is accepted and ignored.
  const CliRun devops = h.ingest("devops", "devops", {"--agentic", "copilot"});
  EXPECT_EQ(devops.status, 0) << devops.err;
  EXPECT_THAT(devops.err, HasSubstr("Ingesting 4 devops document(s)..."));
}

TEST(IngestE2E, AFileThatFailsToParseIsRetriedUntilItParses) {
  IngestHome h;
  ASSERT_EQ(h.ingest("bugs", "bugs").status, 0);
  const stdfs::path bug = h.sample() / "bugs/BUG-042.json";
  const std::string good = tovik::util::fs::read_file(bug);
  tovik::util::fs::atomic_write(bug, "{\"id\": \"BUG-042\", truncated");
  CliRun r = h.ingest("bugs", "bugs");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("skipping BUG-042.json: "));
  r = h.ingest("bugs", "bugs");  // still broken: planned again, not recorded as ingested
  EXPECT_THAT(r.err, HasSubstr("Incremental bugs ingest: 1 changed, "));
  EXPECT_THAT(r.err, HasSubstr("skipping BUG-042.json: "));
  tovik::util::fs::atomic_write(bug, good);
  r = h.ingest("bugs", "bugs");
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
  const Case cases[] = {{"specs", "001_dev_specs", "Specs", "US-103", 7},
                        {"code", "001_dev_code", "Code axis", "services/pricing/money.py", 9}};
  // A blank file never has a document: its absence from the store is no loss.
  tovik::util::fs::atomic_write(h.sample() / "code/services/pricing/__init__.py", "\n");
  for (const auto& c : cases) ASSERT_EQ(h.ingest(c.axis, c.axis).status, 0);
  for (const char* name : {"vectors.db", "vectors.db-wal", "vectors.db-shm"}) stdfs::remove(h.store() / name);
  for (const auto& c : cases) {
    CliRun r = h.ingest(c.axis, c.axis);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.title + ": the manifest lists " + std::to_string(c.files) +
                                 " file(s) whose documents are not in the store — ingesting them again."));
    EXPECT_EQ(static_cast<int>(stored_doc_ids(h, c.collection).size()), c.files) << c.axis;

    tovik::stores::LanceStore(h.store(), c.collection, tovik::stores::open_only).delete_docs({c.one_doc});
    r = h.ingest(c.axis, c.axis);
    EXPECT_THAT(r.err, HasSubstr(c.title + ": the manifest lists 1 file(s) whose documents are not in the store"));
    EXPECT_TRUE(stored_doc_ids(h, c.collection).count(c.one_doc)) << c.axis;
    EXPECT_THAT(h.ingest(c.axis, c.axis).err, HasSubstr(c.title + " up to date — ")) << c.axis;
  }
}

// A run after a conversion that changed nothing takes the last run's word for the whole subtree;
// that word never outlives what it names. The staging tree and the manifest are changed behind
// its back, and every next run must see it.
TEST(IngestE2E, AnUnchangedConversionIsTakenOnTheLastRunsWordOnlyWhileItHolds) {
  IngestHome h;
  const stdfs::path manifest = h.store() / "md_manifest_001_dev_specs.json";
  const stdfs::path record = h.store() / "md_manifest_001_dev_specs.tree.json";
  ASSERT_EQ(h.ingest("specs", "specs").status, 0);
  ASSERT_TRUE(stdfs::exists(record));
  EXPECT_EQ(nlohmann::json::parse(tovik::util::fs::read_file(record)).at("files"), 7);
  const std::string up_to_date = "Specs up to date — 7 file(s), 0 changed.";
  EXPECT_THAT(h.ingest("specs", "specs").err, HasSubstr(up_to_date));

  // A file added by hand to the staged subtree and ingested from there: the converter's next run
  // removes it from the tree, and the ingest after it removes its document.
  const stdfs::path axis_root = h.home() / "staging" / "larkspur" / "specs";
  stdfs::path subtree;
  for (const auto& entry : stdfs::directory_iterator(axis_root)) subtree = entry.path();
  tovik::util::fs::atomic_write(subtree / "US-990-stray.md", "---\nid: US-990\n---\n# Stray\n\nAdded by hand.\n");
  CliRun r = h.run({"specs", "--path", subtree.string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 1 changed, 0 removed (of 8 file(s))."));
  EXPECT_TRUE(stored_doc_ids(h, "001_dev_specs").count("US-990"));
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 0 changed, 1 removed (of 7 file(s))."));
  EXPECT_FALSE(stored_doc_ids(h, "001_dev_specs").count("US-990"));
  EXPECT_THAT(h.ingest("specs", "specs").err, HasSubstr(up_to_date));

  // A manifest that is gone, or a record that is damaged, vouches for nothing.
  stdfs::remove(manifest);
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 7 changed, 0 removed (of 7 file(s))."));
  tovik::util::fs::atomic_write(record, "{\"files\": ");
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(up_to_date));
  EXPECT_EQ(nlohmann::json::parse(tovik::util::fs::read_file(record)).at("files"), 7);
}

// After a conversion, the ingest reads only the files the converter says it changed, and only when
// that change leads from the conversion it last ingested: a conversion run on its own in between
// breaks the chain, and the run then looks at the whole subtree.
TEST(IngestE2E, TheConvertersListOfChangesIsUsedOnlyFromTheConversionLastIngested) {
  IngestHome h;
  const stdfs::path stories = h.sample() / "specs/stories";
  const auto edit = [&](const std::string& name, const std::string& note) {
    tovik::util::fs::atomic_write(stories / name, tovik::util::fs::read_file(stories / name) + "\n" + note + "\n");
  };
  ASSERT_EQ(h.ingest("specs", "specs").status, 0);

  // One file edited, one removed and one added, in one conversion.
  edit("US-103-guest-checkout.md", "Guest orders expire after 90 days.");
  tovik::util::fs::atomic_write(stories / "US-103-copy.md", "---\nid: US-950\n---\n# Copy\n\nA new story.\n");
  const std::string gone_id = "US-101";
  std::string gone;
  for (const auto& entry : stdfs::directory_iterator(stories)) {
    if (entry.path().filename().string().starts_with(gone_id)) gone = entry.path().string();
  }
  ASSERT_FALSE(gone.empty());
  stdfs::remove(gone);
  CliRun r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 2 changed, 1 removed (of 7 file(s))."));
  std::set<std::string> ids = stored_doc_ids(h, "001_dev_specs");
  EXPECT_TRUE(ids.count("US-950"));
  EXPECT_FALSE(ids.count(gone_id));
  // The tree the conversion replaced is gone with the run that read the new one.
  std::vector<std::string> axis_entries;
  for (const auto& entry : stdfs::directory_iterator(h.home() / "staging" / "larkspur" / "specs")) {
    axis_entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(axis_entries.size(), 1u) << ::testing::PrintToString(axis_entries);

  // Two conversions, the first run by hand: each file's change is ingested all the same.
  edit("US-103-guest-checkout.md", "Guests may save a cart.");
  const CliRun converted = h.run_program(tovik::testing::apps_dir() / "tovik-convert",
                                         {"--src", (h.sample() / "specs").string(), "--axis", "specs", "--project",
                                          "larkspur"});
  ASSERT_EQ(converted.status, 0) << converted.err;
  tovik::util::fs::atomic_write(stories / "US-103-copy.md", "---\nid: US-950\n---\n# Copy\n\nEdited.\n");
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 2 changed, 0 removed (of 7 file(s))."));
  EXPECT_THAT(h.ingest("specs", "specs").err, HasSubstr("Specs up to date — 7 file(s), 0 changed."));

  // A list that names a file outside the subtree is not taken: the run looks at the subtree itself.
  tovik::util::fs::atomic_write(h.root() / "hostile.md", "---\nid: US-666\n---\n# Outside\n");
  edit("US-102-apply-discount-code.md", "Codes are case-blind.");
  ASSERT_EQ(h.run_program(tovik::testing::apps_dir() / "tovik-convert",
                          {"--src", (h.sample() / "specs").string(), "--axis", "specs", "--project", "larkspur"})
                .status,
            0);
  stdfs::path list;
  for (const auto& entry : stdfs::directory_iterator(h.home() / "staging" / "larkspur")) {
    if (entry.path().string().ends_with(".changes.json")) list = entry.path();
  }
  ASSERT_FALSE(list.empty());
  auto changes = nlohmann::json::parse(tovik::util::fs::read_file(list));
  changes["written"].push_back("../../../../../hostile.md");
  tovik::util::fs::atomic_write(list, changes.dump());
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 1 changed, 0 removed (of 7 file(s))."));
  EXPECT_FALSE(stored_doc_ids(h, "001_dev_specs").count("US-666"));
}

// Binary files and files over the size cap are left out of every text axis with a warning, and
// are not planned again while they stay so.
TEST(IngestE2E, BinaryAndOversizedFilesAreSkippedAndSaidSo) {
  IngestHome h(/*direct=*/true);
  const std::string nul(1, '\0');
  tovik::util::fs::atomic_write(h.sample() / "specs/stories/US-900-logo.md", "\x89PNG" + nul + nul + "binary");
  tovik::util::fs::atomic_write(h.sample() / "specs/stories/US-901-huge.md", "# Huge\n\n" + std::string(1'000'001, 'a'));
  tovik::util::fs::atomic_write(h.sample() / "bugs/BUG-900.json", "{\"id\": \"BUG-900\"}" + nul);
  tovik::util::fs::atomic_write(h.sample() / "code/services/pricing/blob.py", "x = 1" + nul + "y = 2\n");
  struct Case {
    std::string axis, collection, ingesting;
    std::vector<std::string> skipped;
  };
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
    for (const auto& id : stored_doc_ids(h, c.collection)) {
      EXPECT_EQ(id.find("900"), std::string::npos) << id;
      EXPECT_EQ(id.find("901"), std::string::npos) << id;
      EXPECT_EQ(id.find("blob"), std::string::npos) << id;
    }
    EXPECT_THAT(h.ingest(c.axis, c.axis).err, HasSubstr(" up to date — ")) << c.axis;
  }
}

TEST(IngestE2E, AllRunsTheThreeStagedAxesOnOneFolder) {
  IngestHome h;
  const stdfs::path mixed = h.root() / "mixed";
  stdfs::create_directories(mixed);
  stdfs::copy_file(h.sample() / "bugs/BUG-057.json", mixed / "BUG-057.json");
  stdfs::copy_file(h.sample() / "devops/WI-1203.md", mixed / "WI-1203.md");
  const CliRun r = h.run({"all", "--path", mixed.string(), "--project", "larkspur"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The specs and DevOps axes read both files, the bug record converted to Markdown; the bugs axis
  // reads the record as JSON.
  EXPECT_THAT(r.err, HasSubstr("Ingesting 2 specs document(s)..."));
  EXPECT_THAT(r.err, HasSubstr("Ingesting 1 bugs document(s)..."));
  EXPECT_THAT(r.err, HasSubstr("Ingesting 2 devops document(s)..."));
  EXPECT_THAT(r.err, Not(HasSubstr("collection=001_dev_code")));

  // `all` has no --yes: emptying an axis is confirmed on that axis's own command. (With the
  // converter, an empty folder is one more staged source and removes nothing; read as they are,
  // folders replace one another.)
  IngestHome d(/*direct=*/true);
  const stdfs::path direct_mixed = d.root() / "mixed";
  stdfs::create_directories(direct_mixed);
  stdfs::copy_file(d.sample() / "bugs/BUG-057.json", direct_mixed / "BUG-057.json");
  stdfs::copy_file(d.sample() / "devops/WI-1203.md", direct_mixed / "WI-1203.md");
  ASSERT_EQ(d.run({"all", "--path", direct_mixed.string(), "--project", "larkspur"}).status, 0);
  const stdfs::path empty = d.root() / "empty";
  stdfs::create_directories(empty);
  const CliRun refused = d.run({"all", "--path", empty.string(), "--project", "larkspur"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  for (const char* axis : {"specs", "bugs", "devops"}) {
    EXPECT_THAT(refused.err, HasSubstr("Refusing to remove all 1 " + std::string(axis) + " document(s)"));
    EXPECT_THAT(refused.err, HasSubstr("run `tovik-ingest " + std::string(axis) +
                                       "` with the same options and --yes to remove them."));
  }
}

TEST(IngestE2E, BadInputExitsTwoOrOneAndWritesNothing) {
  IngestHome h;
  tovik::util::fs::atomic_write(h.root() / "a-file.md", "# not a folder\n");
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
      {{"devops", "--path", (h.sample() / "devops").string(), "--persist-dir", (h.root() / "elsewhere").string()},
       "--persist-dir " + (h.root() / "elsewhere").string() + " conflicts with the configured store"},
  };
  for (const auto& [args, message] : cases) {
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 2) << message << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(message));
    EXPECT_FALSE(stdfs::exists(h.store() / "projects.json")) << message;
    EXPECT_FALSE(stdfs::exists(h.root() / "elsewhere")) << message;
  }
  // A source folder that is missing or no folder is for a person to fix: status 1,
  // and under `all` the axes after it do not run.
  const std::vector<std::pair<std::vector<std::string>, std::string>> missing = {
      {{"specs", "--path", (h.root() / "a-file.md").string()},
       "specs source directory not found: " + (h.root() / "a-file.md").string() +
           " is not a folder (given with --path)."},
      {{"code", "--path", (h.root() / "missing").string()},
       "code source not found: " + (h.root() / "missing").string() + " (given with --path)."},
      {{"specs", "--project", "larkspur"},
       "specs source directory not found: assets/specs-source (from TOVIK_SPECS_SOURCE_DIR, relative to " +
           h.work().string() + "). Pass the folder with --path, or set TOVIK_SPECS_SOURCE_DIR."},
      {{"all", "--path", (h.root() / "missing").string()},
       "specs source directory not found: " + (h.root() / "missing").string()},
  };
  for (const auto& [args, message] : missing) {
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 1) << message << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(message));
    EXPECT_THAT(r.err, Not(HasSubstr("bugs source directory")));
    EXPECT_FALSE(stdfs::exists(h.store() / "projects.json")) << message;
  }
  const CliRun help = h.run({"specs", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: tovik-ingest specs [-h] [--path PATH]"));
  EXPECT_THAT(help.out, HasSubstr("--yes"));
}

// A run whose folder lost the files of stored documents (a mistyped --path,
// an unmounted share) removes them only when --yes confirms it.
TEST(IngestE2E, ARunThatWouldEmptyAnAxisNeedsYes) {
  IngestHome h(/*direct=*/true);
  const stdfs::path empty = h.root() / "empty";
  stdfs::create_directories(empty);
  struct Case {
    std::string axis, folder, collection;
    std::vector<std::string> mode;  // incremental, or --full
    std::size_t documents;
  };
  const std::vector<Case> cases = {
      {"specs", "specs", "001_dev_specs", {}, 7},
      {"bugs", "bugs", "001_dev_bug_memory", {"--full"}, 3},
      {"devops", "devops", "001_dev_devops", {}, 4},
      {"code", "code", "001_dev_code", {}, 9},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(h.ingest(c.axis, c.folder).status, 0) << c.axis;
    const auto before = stored_doc_ids(h, c.collection);
    ASSERT_EQ(before.size(), c.documents) << c.axis;
    std::vector<std::string> args = {c.axis, "--path", empty.string(), "--project", "larkspur"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    CliRun r = h.run(args);
    EXPECT_EQ(r.status, 1) << c.axis << r.err;
    EXPECT_THAT(r.err, HasSubstr("Refusing to remove all " + std::to_string(c.documents) + " " + c.axis +
                                 " document(s): no ingestable file under " + empty.string() +
                                 ". Nothing was removed."));
    EXPECT_THAT(r.err, HasSubstr("re-run with --yes to remove them."));
    EXPECT_EQ(stored_doc_ids(h, c.collection), before) << c.axis;
    // The manifest still knows the files: the right folder is up to date again.
    EXPECT_THAT(h.ingest(c.axis, c.folder).err, HasSubstr(" up to date — ")) << c.axis;

    args.push_back("--yes");
    r = h.run(args);
    EXPECT_EQ(r.status, c.mode.empty() ? 0 : 1) << c.axis << r.err;  // --full then finds nothing to ingest
    EXPECT_TRUE(stored_doc_ids(h, c.collection).empty()) << c.axis;
  }
}

TEST(IngestE2E, RemovingMoreThanTheThresholdNeedsYes) {
  IngestHome h(/*direct=*/true);
  const stdfs::path specs = h.root() / "many";
  stdfs::create_directories(specs);
  for (int i = 0; i < 203; ++i) {
    tovik::util::fs::atomic_write(specs / ("note-" + std::to_string(i) + ".md"),
                                  "# Note " + std::to_string(i) + "\n\nShort.\n");
  }
  const std::vector<std::string> args = {"specs", "--path", specs.string(), "--project", "larkspur"};
  ASSERT_EQ(h.run(args).status, 0);
  for (int i = 0; i < 201; ++i) stdfs::remove(specs / ("note-" + std::to_string(i) + ".md"));
  CliRun r = h.run(args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to remove 201 specs document(s) (more than 200) whose files are gone from " +
                               specs.string()));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs").size(), 203u);
  std::vector<std::string> confirmed = args;
  confirmed.push_back("--yes");
  r = h.run(confirmed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 0 changed, 201 removed (of 2 file(s))."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs").size(), 2u);
}

// The likely first run offline: the default model cannot be fetched. The run
// says so before it writes anything (no store, no registration, no staged
// files), naming every remedy, so the built-in model works right after.
TEST(IngestE2E, AModelThatCannotBeFetchedStopsTheRunBeforeAnythingIsWritten) {
  IngestHome h;
  {
    ScopedVar model("TOVIK_EMBED_MODEL", std::nullopt);
    ScopedVar code_model("TOVIK_CODE_EMBED_MODEL", std::nullopt);
    ScopedVar hub("HF_ENDPOINT", "http://127.0.0.1:9");
    for (const std::string axis : {"specs", "code"}) {
      const CliRun r = h.ingest(axis, axis);
      EXPECT_EQ(r.status, 2) << r.err;
      // One error line with the three remedies (before it, the fetch says what it tried).
      const auto from = r.err.find("Embedding model '");
      ASSERT_NE(from, std::string::npos) << r.err;
      const std::string error = r.err.substr(from, r.err.find('\n', from) - from);
      EXPECT_THAT(error, HasSubstr("is not available"));
      EXPECT_THAT(error, HasSubstr("Place the model's files"));
      EXPECT_THAT(error, HasSubstr("set HF_ENDPOINT"));
      EXPECT_THAT(error, HasSubstr("Or select the built-in model tovik/hashed-ngrams-384"));
      EXPECT_EQ(r.err.substr(r.err.find('\n', from)), "\n") << "nothing runs after it";
      EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(stdfs::exists(h.store())) << "no store, no registration";
    EXPECT_FALSE(stdfs::exists(h.home() / "staging")) << "nothing staged";
    EXPECT_FALSE(stdfs::exists(h.home() / ".env"));
  }
  EXPECT_FALSE(stdfs::exists(h.store() / "embeddings.json"));
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--full"}}) {
    const CliRun r = h.ingest("specs", "specs", extra);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "embeddings.json"),
            "{\n  \"collections\": {\n    \"001_dev_specs\": \"tovik/hashed-ngrams-384\"\n  },\n  \"version\": 1\n}");
}

// Many files with one fault print a few warnings and a count, and files of
// types the axis does not read are named by their count, not passed over.
TEST(IngestE2E, RepeatedWarningsAndSkippedFilesAreSummarised) {
  IngestHome h(/*direct=*/true);
  const stdfs::path specs = h.root() / "specs";
  stdfs::create_directories(specs / "sub");
  for (int i = 0; i < 20; ++i) {
    tovik::util::fs::atomic_write(specs / ("us-" + std::to_string(i) + ".md"),
                                  "---\nid: US-" + std::to_string(i) + "\nlifecycle: Done\n---\n# Story\n\nText.\n");
  }
  for (const char* name : {"notes.txt", "spec.pdf", "sub/Design.DOCX", "sub/old.pdf"}) {
    tovik::util::fs::atomic_write(specs / name, "x\n");
  }
  const CliRun r = h.run({"specs", "--path", specs.string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t full = 0;
  for (std::size_t at = 0; (at = r.err.find("\nNon-canonical lifecycle value", at)) != std::string::npos; ++at) ++full;
  EXPECT_EQ(full, 3u) << r.err;
  // Each file warns twice: once when its id is planned, once when it is parsed.
  EXPECT_THAT(r.err, HasSubstr("37 more warning(s) like \"Non-canonical lifecycle value 'done'; accepted: "));
  EXPECT_THAT(r.err, HasSubstr("Skipped 4 file(s) the specs axis does not read (it reads Markdown (.md) and "
                               "extension-less text files): .docx 1, .pdf 2, .txt 1."));
  EXPECT_THAT(r.err, HasSubstr("Ingesting 20 specs document(s)..."));

  // Code: other types and minified files are counted; dependency folders are never entered.
  const stdfs::path code = h.sample() / "code";
  for (const char* name : {"package.json", "app.min.js", "img/logo.png", "node_modules/dep/index.js"}) {
    stdfs::create_directories((code / name).parent_path());
    tovik::util::fs::atomic_write(code / name, "x\n");
  }
  const CliRun c = h.ingest("code", "code");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_THAT(c.err, HasSubstr("Skipped 3 file(s) the code axis does not read (it reads source files of known "
                               "languages up to 400 kB, not generated or minified): .js 1, .json 1, .png 1."));
  EXPECT_THAT(c.err, HasSubstr("Ingesting 9 code document(s)..."));
}

TEST(IngestE2E, BindingCommandsKeepSourcesJson) {
  IngestHome h;
  CliRun r = h.run({"bindings"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("No source bindings registered."));
  // A project binds folders only inside its own folder under a binding root.
  r = h.run({"link-code", "--project", "larkspur", "--path", "/src/larkspur/", "--interval", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("/src/larkspur is outside the folders a binding of project 'larkspur' may name."));
  const std::string folder = (h.root() / "bound" / "larkspur").string() + "/";
  const ScopedVar roots("TOVIK_INGEST_PATH_ROOTS", (h.root() / "bound").string());
  r = h.run({"link-code", "--project", "larkspur", "--path", folder, "--interval", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Linked larkspur::code: path=" + folder.substr(0, folder.size() - 1) +
                               " interval=0s (local scheduler"));
  r = h.run({"link-devops", "--project", "larkspur-web", "--root-id", "1201", "--org", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Linked larkspur-web::devops: root_id=1201 interval=3600s location=cloud"));
  EXPECT_THAT(r.err, HasSubstr("Provision AZURE_DEVOPS_PAT_LARKSPUR_WEB as an env var"));
  r = h.run({"bindings"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("  larkspur-web::devops            kind=devops    interval= 3600s  location=cloud  "
                               "last_run=never         overdue"));
  EXPECT_THAT(r.err, HasSubstr("  larkspur::code                  kind=code      interval=    0s  location=local  "
                               "last_run=never         waiting"));
  EXPECT_THAT(
      tovik::util::fs::read_file(h.store() / "sources.json"),
      ::testing::StartsWith("{\n  \"larkspur-web::devops\": {\n    \"config\": {\n      \"root_id\": 1201\n    },"));
  r = h.run({"unlink", "--project", "larkspur", "--kind", "code"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Unlinked larkspur::code"));
  r = h.run({"unlink", "--project", "larkspur", "--kind", "code"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No binding found for larkspur::code — nothing removed."));

  r = h.run({"set-default", "--project", "larkspur"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err,
              HasSubstr("Set default project: TOVIK_PROJECT=larkspur (added to " + (h.work() / ".env").string()));
  r = h.run({"set-default", "--project", "larkspur"});
  EXPECT_THAT(r.err, HasSubstr("Default project already larkspur — no change."));
  const std::string env = tovik::util::fs::read_file(h.work() / ".env");
  EXPECT_THAT(env, HasSubstr("TOVIK_PROJECT=larkspur"));
}

TEST(IngestE2E, SyncRunsTheRealIngestForCodeAndDevopsBindings) {
  IngestHome h;
  namespace src = tovik::sources;
  // The sample's code as larkspur's folder under a binding root.
  const std::vector<stdfs::path> roots{h.root() / "bound"};
  const stdfs::path folder = roots.front() / "larkspur";
  stdfs::create_directories(roots.front());
  stdfs::rename(h.sample() / "code", folder);
  src::SourceBinding code;
  code.project = "larkspur";
  code.kind = "code";
  code.config = {{"path", folder.string()}};
  src::put_binding(h.store(), code);
  EXPECT_EQ(src::sync_binding(code, h.store(), "dev", roots, 300, kIngest), 0);
  EXPECT_TRUE(src::get_binding(h.store(), "larkspur", "code")->last_run);
  EXPECT_TRUE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));
  CliRun r = h.run({"code", "--path", folder.string(), "--project", "larkspur"});
  EXPECT_THAT(r.err, HasSubstr("Code axis up to date — 9 file(s), 0 changed."));

  // The folder swapped for another one, then for a link out of the root: neither is read, and
  // nothing of the synced folder is removed.
  const auto synced = stored_doc_ids(h, "001_dev_code");
  ASSERT_EQ(synced.size(), 9u);
  stdfs::rename(folder, roots.front() / "larkspur-old");
  stdfs::create_directories(folder / "services");
  tovik::util::fs::atomic_write(folder / "services" / "stray.py", "def stray():\n    return 1\n");
  EXPECT_EQ(src::sync_binding(code, h.store(), "dev", roots, 300, kIngest), src::EXIT_BINDING_REFUSED);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), synced);
  stdfs::remove_all(folder);
  stdfs::create_directories(h.root() / "elsewhere");
  tovik::util::fs::atomic_write(h.root() / "elsewhere" / "secret.py", "TOKEN = 'x'\n");
  stdfs::create_symlink(h.root() / "elsewhere", folder);
  EXPECT_EQ(src::sync_binding(code, h.store(), "dev", roots, 300, kIngest), src::EXIT_BINDING_REFUSED);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), synced);

  // A fake exporter mirrors the sample's work items into the store.
  const stdfs::path exporter = h.root() / "export_devops";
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
  EXPECT_EQ(src::sync_binding(devops, h.store(), "dev", roots, 300, kIngest), 0);
  EXPECT_TRUE(src::get_binding(h.store(), "larkspur", "devops")->last_run);
  EXPECT_TRUE(stdfs::exists(h.store() / "md_manifest_001_dev_devops.json"));
}

// A code binding moved to another folder is a new source: the link says what it replaced, and the
// scheduler's sync removes nothing the old folder gave until a person confirms the new folder.
TEST(IngestE2E, ACodeBindingRelinkedToAnotherFolderRemovesNothingUntilConfirmed) {
  IngestHome h;
  namespace src = tovik::sources;
  const std::vector<stdfs::path> roots{h.root() / "bound"};
  const ScopedVar roots_var("TOVIK_INGEST_PATH_ROOTS", roots.front().string());
  const stdfs::path first = roots.front() / "larkspur" / "app";
  const stdfs::path second = roots.front() / "larkspur" / "app-v2";
  stdfs::create_directories(first.parent_path());
  stdfs::rename(h.sample() / "code", first);
  tovik::testing::write_file(second / "services/pricing/money.py", "def cents(value):\n    return value * 100\n");
  ASSERT_EQ(h.run({"link-code", "--project", "larkspur", "--path", first.string(), "--interval", "60"}).status, 0);
  ASSERT_EQ(src::sync_binding(*src::get_binding(h.store(), "larkspur", "code"), h.store(), "dev", roots, 300, kIngest), 0);
  const auto synced = stored_doc_ids(h, "001_dev_code");
  ASSERT_EQ(synced.size(), 9u);

  CliRun r = h.run({"link-code", "--project", "larkspur", "--path", second.string(), "--interval", "60"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Replaced larkspur::code, which read " + first.string() + "; its last run is cleared."));
  EXPECT_THAT(r.err, HasSubstr("tovik-ingest code --project larkspur --path " + second.string() + " --yes"));
  const auto relinked = src::get_binding(h.store(), "larkspur", "code");
  ASSERT_TRUE(relinked);
  EXPECT_FALSE(relinked->last_run);  // due at once
  EXPECT_TRUE(relinked->is_due(0.0));

  // The scheduler's sync of the new folder would remove 8 documents: it removes none and fails.
  EXPECT_EQ(src::sync_binding(*relinked, h.store(), "dev", roots, 300, kIngest), 1);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), synced);
  EXPECT_FALSE(src::get_binding(h.store(), "larkspur", "code")->last_run);
  const std::vector<std::string> run = {"code", "--path", second.string(), "--project", "larkspur"};
  r = h.run(run);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to remove 8 code document(s) ingested from " + first.string() +
                               ": this run reads another folder, " + second.string() +
                               ". Nothing was removed. If the code axis is to follow the new folder, re-run with "
                               "--yes to remove them."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), synced);

  // Confirmed once: the collection follows the new folder, and later syncs of it run as usual.
  std::vector<std::string> confirmed = run;
  confirmed.push_back("--yes");
  r = h.run(confirmed);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental code ingest: 1 changed, 8 removed (of 1 file(s))."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"services/pricing/money.py"});
  EXPECT_EQ(src::sync_binding(*relinked, h.store(), "dev", roots, 300, kIngest), 0);
  EXPECT_THAT(h.run(run).err, HasSubstr("Code axis up to date — 1 file(s), 0 changed."));
}

// A tree without one file the code axis reads (a shell-only repository) ingests nothing: every
// path of the run says so, naming what it skipped and what it reads, and fails.
TEST(IngestE2E, ACodeTreeWithNothingTheAxisReadsIngestsNothingAndSaysWhy) {
  IngestHome h;
  const stdfs::path scripts = h.root() / "scripts-only";
  for (const char* name : {"build.sh", "deploy.sh", "ci/test.sh", "README"}) {
    tovik::testing::write_file(scripts / name, "#!/bin/sh\necho ok\n");
  }
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--full"}, {}}) {
    std::vector<std::string> args = {"code", "--path", scripts.string(), "--project", "larkspur"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("No code files found at " + scripts.string() + " — nothing to ingest."));
    EXPECT_THAT(r.err, HasSubstr("Nothing was ingested: the code axis reads only .cs, .ts, .tsx, .js, .jsx, .py, "
                                 ".java, .cbl, .cob, .cpy, .cobol, .html, .htm, .razor, .cshtml, .css, .scss, .sass, "
                                 ".less, .vue, .svelte files up to 400 kB that are not generated or minified; it "
                                 "skipped 4 file(s): (no suffix) 1, .sh 3."));
    EXPECT_THAT(r.err, Not(HasSubstr("up to date")));
  }
  EXPECT_TRUE(stored_doc_ids(h, "001_dev_code").empty());
}

// The graph of the home's project as "from -[type]-> to" lines.
std::set<std::string> graph_edges(const IngestHome& h) {
  tovik::graph::SqliteGraphStore graph(h.store() / "graph" / "001", {.read_only = true});
  tovik::util::sqlite::Statement rows(graph.conn(), "SELECT from_id, type, to_id FROM edges");
  std::set<std::string> edges;
  while (rows.step()) {
    edges.insert(std::string(rows.text(0)) + " -[" + std::string(rows.text(1)) + "]-> " + std::string(rows.text(2)));
  }
  return edges;
}

TEST(IngestE2E, ReingestingEditedFilesLeavesTheGraphOfAFreshIngest) {
  const std::vector<std::string> order = {"specs", "bugs", "devops", "code"};
  // One file of each axis edited, each one a node that documents of other axes point at.
  auto edit = [](const stdfs::path& sample) {
    auto append = [&](const std::string& rel, const std::string& text) {
      tovik::util::fs::atomic_write(sample / rel, tovik::util::fs::read_file(sample / rel) + text);
    };
    append("specs/stories/US-103-guest-checkout.md", "\n## Notes\n\nGuest orders expire after 90 days.\n");
    const stdfs::path bug = sample / "bugs/BUG-042.json";
    std::string json = tovik::util::fs::read_file(bug);
    json.replace(json.find("\"severity\": \"high\""), 18, "\"severity\": \"critical\"");
    tovik::util::fs::atomic_write(bug, json);
    append("devops/WI-1201.md", "\nFollow-up agreed with the payments team.\n");
    append("code/services/pricing/discounts.py", "\n\nMAX_CODES_PER_ORDER = 1\n");
  };

  IngestHome updated;
  for (const auto& axis : order) ASSERT_EQ(updated.ingest(axis, axis).status, 0) << axis;
  const std::set<std::string> before = graph_edges(updated);
  // The bugs name the files they touched and the work items the stories they build.
  EXPECT_TRUE(before.count("BUG-042 -[touches]-> FILE-services/pricing/discounts.py")) << before.size();
  EXPECT_TRUE(before.count("WI-1202 -[references]-> US-103"));
  edit(updated.sample());
  for (const auto& axis : order) {
    const CliRun r = updated.ingest(axis, axis);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ingest: 1 changed, 0 removed")) << axis;
  }

  IngestHome fresh;
  edit(fresh.sample());
  for (const auto& axis : order) ASSERT_EQ(fresh.ingest(axis, axis).status, 0) << axis;
  const std::set<std::string> expected = graph_edges(fresh);
  EXPECT_EQ(graph_edges(updated), expected);
  EXPECT_EQ(expected, before);  // the edits change no relationship
}

TEST(IngestE2E, AFileWhoseIdCannotBeStoredIsSkippedAndTheRunGoesOn) {
  IngestHome h;
  // A path whose summary id passes the id limit, and names with a newline.
  const std::string deep = std::string(120, 'd') + "/" + std::string(100, 'e') + "/" + std::string(30, 'f') + ".py";
  struct Case {
    std::string axis, file, text;
  };
  const std::vector<Case> cases = {
      {"code", deep, "x = 1\n"},
      {"code", "bad\nname.py", "y = 2\n"},
      {"specs", "notes/new\nline.md", "# Note\n\ntext\n"},
      {"bugs", "bad\nbug.json", R"({"title": "no id"})"},
      {"devops", "WI\n9.md", "# no front matter\n"},
  };
  for (const auto& c : cases) {
    const stdfs::path file = h.sample() / c.axis / c.file;
    stdfs::create_directories(file.parent_path());
    tovik::util::fs::atomic_write(file, c.text);
    std::string shown = c.file;  // as the warning quotes it
    if (const auto nl = shown.find('\n'); nl != std::string::npos) shown.replace(nl, 1, "\\n");
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--full"}, {}}) {
      const CliRun r = h.ingest(c.axis, c.axis, extra);
      ASSERT_EQ(r.status, 0) << c.axis << " " << shown << "\n" << r.err;
      // Staged axes quote the path below the staging tree, after the source's own folder.
      EXPECT_THAT(r.err, HasSubstr(shown + "': its document id cannot be stored"));
      EXPECT_THAT(r.err, HasSubstr("file(s) skipped"));
    }
    stdfs::remove(file);
    // A clean tree again: nothing is left of the skipped file, nothing to delete.
    const CliRun r = h.ingest(c.axis, c.axis);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("skipped")));
  }
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code").size(), 9u);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_bug_memory").size(), 3u);
}

TEST(IngestE2E, FullCodeRunCheckpointsAndAnInterruptedRunResumes) {
  IngestHome h;
  const stdfs::path tree = h.root() / "tree";
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "pkg/f_%03d.py", i);
    // Two blank files: recorded as seen, never stored.
    const std::string text = i == 7 || i == 180 ? "  \n\n" : "VALUE_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    stdfs::create_directories((tree / name).parent_path());
    tovik::util::fs::atomic_write(tree / name, text);
  }
  auto code_run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"code", "--path", tree.string(), "--project", "larkspur"};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.run(args);
  };
  CliRun r = code_run({"--full"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Source tree: 250 file(s) to embed (checkpoint every 100)"));
  EXPECT_THAT(r.err, HasSubstr("Checkpoint: 100/250 file(s) ingested"));
  EXPECT_THAT(r.err, HasSubstr("Checkpoint: 200/250 file(s) ingested"));
  EXPECT_THAT(r.err, HasSubstr("Done: 248/250 file(s) ingested, manifest saved."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code").size(), 248u);
  EXPECT_THAT(code_run({}).err, HasSubstr("Code axis up to date — 250 file(s), 0 changed."));

  // A run stopped after its first checkpoint left a manifest of the files
  // before it; the next run takes up exactly the rest.
  const stdfs::path manifest = h.store() / "code_manifest_001_dev_code.json";
  auto saved = nlohmann::json::parse(tovik::util::fs::read_file(manifest));
  auto& files = saved["files"];
  std::vector<std::string> later;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it.key() >= "pkg/f_101.py") later.push_back(it.key());
  }
  for (const auto& key : later) files.erase(key);
  tovik::util::fs::atomic_write(manifest, saved.dump(2));
  r = code_run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental code ingest: 149 changed, 0 removed (of 250 file(s))."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code").size(), 248u);
  EXPECT_THAT(code_run({}).err, HasSubstr("Code axis up to date — 250 file(s), 0 changed."));
}

}  // namespace

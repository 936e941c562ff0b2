// tovik-ingest runs end to end: the real binary of this build ingests the sample
// project into a temporary home folder, re-ingests it and follows changes, repairs what the
// store lost, retries what failed to parse, keeps the graph of a fresh ingest, and resumes an
// interrupted run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "tovik/graph/sqlite_store.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

TEST(IngestE2E, AFileThatFailsToParseIsRetriedUntilItParses) {
  IngestHome h;
  ASSERT_EQ(h.ingest("bugs", "bugs").status, 0);
  const stdfs::path bug = h.sample() / "bugs/BUG-042.json";
  const std::string good = tovik::util::fs::read_file(bug);
  tovik::util::fs::atomic_write(bug, "{\"id\": \"BUG-042\", truncated");
  CliRun r = h.ingest("bugs", "bugs");
  EXPECT_EQ(r.status, 1) << r.err;  // the one changed file could not be read: nothing was ingested
  EXPECT_THAT(r.err, HasSubstr("skipping BUG-042.json: "));
  r = h.ingest("bugs", "bugs");  // still broken: planned again, not recorded as ingested
  EXPECT_THAT(r.err, HasSubstr("Incremental bugs ingest: 1 changed, "));
  EXPECT_THAT(r.err, HasSubstr("skipping BUG-042.json: "));
  // Repaired, with an edit: read and stored (its earlier document stood in meanwhile).
  tovik::util::fs::atomic_write(bug, good + "\n");
  r = h.ingest("bugs", "bugs");
  EXPECT_THAT(r.err, HasSubstr("Ingesting 1 bugs document(s)..."));
  EXPECT_TRUE(stored_doc_ids(h, "001_dev_bug_memory").count("BUG-042"));
  EXPECT_THAT(h.ingest("bugs", "bugs").err, HasSubstr("Bugs up to date — 3 file(s), 0 changed."));
}

// One file that cannot be read or parsed never blocks a run, incremental or full: it is skipped
// with a warning, the other files are ingested, and every later run tries it again until it parses.
TEST(IngestE2E, OneBadFileIsSkippedByIncrementalAndFullRunsAlike) {
  struct Axis {
    std::string axis, collection, title, bad_name, bad, repaired, repaired_id;
    int good;
  };
  const std::vector<Axis> axes = {
      // Past the first 8000 bytes a NUL passes the binary-content check of the plan, not the read.
      {"specs", "001_dev_specs", "Specs", "late-nul.md", "# Late\n" + std::string(9000, 'x') + std::string(1, '\0') + "\n",
       "---\nid: US-900\n---\n# Repaired\n", "US-900", 7},
      {"bugs", "001_dev_bug_memory", "Bugs", "BUG-900.json", "[1, 2]", "{\"id\": \"BUG-900\", \"title\": \"Repaired\"}",
       "BUG-900", 3},
      {"devops", "001_dev_devops", "DevOps", "WI-900.md", "---\nid: WI-900\ntitle: [unclosed\n---\nbody\n",
       "---\nid: WI-900\ntitle: Repaired\n---\nbody\n", "WI-900", 4},
  };
  for (const auto& a : axes) {
    for (const std::vector<std::string>& kind : {std::vector<std::string>{}, std::vector<std::string>{"--full"}}) {
      const std::string name = a.axis + (kind.empty() ? " incremental" : " --full");
      IngestHome h;
      const stdfs::path bad = h.sample() / a.axis / a.bad_name;
      tovik::util::fs::atomic_write(bad, a.bad);
      CliRun r = h.ingest(a.axis, a.axis, kind);
      EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
      if (r.status != 0) continue;
      EXPECT_THAT(r.err, HasSubstr("skipping " + a.bad_name + ": ")) << name;
      EXPECT_THAT(r.err, HasSubstr("Ingesting " + std::to_string(a.good) + " " + a.axis + " document(s)...")) << name;
      EXPECT_EQ(static_cast<int>(stored_doc_ids(h, a.collection).size()), a.good) << name;
      // Recorded as not ingested: the next run reads it again, and stores it once it parses.
      r = h.ingest(a.axis, a.axis);
      EXPECT_THAT(r.err, HasSubstr("Incremental " + a.axis + " ingest: 1 changed, 0 removed")) << name << "\n" << r.err;
      tovik::util::fs::atomic_write(bad, a.repaired);
      r = h.ingest(a.axis, a.axis);
      EXPECT_THAT(r.err, HasSubstr("Ingesting 1 " + a.axis + " document(s)...")) << name << "\n" << r.err;
      EXPECT_TRUE(stored_doc_ids(h, a.collection).count(a.repaired_id)) << name;
      EXPECT_THAT(h.ingest(a.axis, a.axis).err, HasSubstr(a.title + " up to date — ")) << name;
    }
  }
}

// An exporter that changed its format (every bug file now a JSON array), work items whose front
// matter broke, specs or code that can no longer be read: each run, incremental or --full, skips
// them, keeps every earlier document, says that nothing was ingested (status 1), and leaves them
// planned, so that the next run reads them again, until they parse.
TEST(IngestE2E, FilesThatNoLongerParseKeepTheirDocumentsAndAreReadAgain) {
  struct Axis {
    std::string axis, collection, broken;
  };
  const std::vector<Axis> axes = {
      {"bugs", "001_dev_bug_memory", "[{\"id\": \"BUG-1\", \"title\": \"exported as a list\"}]"},
      {"devops", "001_dev_devops", "---\nid: WI-1\ntitle: [unclosed\n---\nbody\n"},
      // Past the first 8000 bytes a NUL passes the binary-content check of the plan, not the read.
      {"specs", "001_dev_specs", "# Late\n" + std::string(9000, 'x') + std::string(1, '\0') + "\n"},
      {"code", "001_dev_code", "x = '\xff\xfe'\n"},  // not UTF-8
  };
  for (const auto& a : axes) {
    for (const std::vector<std::string>& kind : {std::vector<std::string>{}, std::vector<std::string>{"--full"}}) {
      const std::string name = a.axis + (kind.empty() ? " incremental" : " --full");
      IngestHome h;
      ASSERT_EQ(h.ingest(a.axis, a.axis).status, 0) << name;
      const std::set<std::string> before = stored_doc_ids(h, a.collection);
      std::vector<std::pair<stdfs::path, std::string>> originals;
      for (const auto& entry : stdfs::recursive_directory_iterator(h.sample() / a.axis)) {
        if (!entry.is_regular_file()) continue;
        originals.emplace_back(entry.path(), tovik::util::fs::read_file(entry.path()));
        tovik::util::fs::atomic_write(entry.path(), a.broken);
      }
      const std::string nothing = "Nothing was ingested: " + std::to_string(originals.size()) + " " + a.axis +
                                  " file(s) could not be read or parsed (see above); their earlier documents stay, "
                                  "and the next run reads them again.";
      for (const auto& run : {kind, std::vector<std::string>{}}) {
        const CliRun r = h.ingest(a.axis, a.axis, run);
        EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr(nothing)) << name;
        EXPECT_THAT(r.err, Not(HasSubstr("Refusing"))) << name;
        EXPECT_EQ(stored_doc_ids(h, a.collection), before) << name;
      }
      for (const auto& [path, text] : originals) tovik::util::fs::atomic_write(path, text);
      const CliRun r = h.ingest(a.axis, a.axis);
      EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
      EXPECT_EQ(stored_doc_ids(h, a.collection), before) << name;
      EXPECT_THAT(h.ingest(a.axis, a.axis).err, HasSubstr(" up to date — ")) << name;
    }
  }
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
}  // namespace tovik::testing::ingest_e2e

/*
 * Exercises ingest planning on temporary folders: a plan compares the files on disk with a
 * recorded manifest, names changed and deleted ids, and carries the manifest to record next. The
 * tests follow that cycle of plan, save, alter the tree and plan again; without the save, the next
 * plan would still compare against the older state. Code manifests map a relative path to a
 * signature. Staging manifests also hold a document id and a file status, which lets an unchanged
 * file be skipped without reading it. Captured log lines show when a manifest or an id had to be
 * worked around.
 */
#include "tovik/ingestion/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/corpus_files.h"
#include "support/temp_dir.h"
#include "tovik/ingestion/specs_loader.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"

namespace {

namespace fs = std::filesystem;
namespace manifest = tovik::ingestion::manifest;
using tovik::core::Metadata;
using tovik::testing::TempDir;
using tovik::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets a file's modification time to `seconds` + `nanos` since the epoch.
void set_mtime(const fs::path& path, long seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  // A failed ASSERT returns from this helper only; the calling test records the failure and runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A plan's map of a staging manifest, saved as the ingest saves its entries.
void save_staging_map(const fs::path& path, const Metadata& files) {
  std::vector<manifest::StagingEntry> entries;
  for (const auto& [relative, entry] : files.items()) {
    // at() throws when a field is absent, so each entry passed in needs sig, doc_id and stat, all
    // as strings. An empty sig is allowed and marks a file to be read again.
    entries.push_back({relative, entry.at("sig").get<std::string>(), entry.at("doc_id").get<std::string>(),
                       entry.at("stat").get<std::string>()});
  }
  manifest::save_staging_ingest_manifest(path, entries);
}

// The files `dir` holds kept aside from an unreadable "m.json".
std::vector<fs::path> kept_aside(const fs::path& dir) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Only the start of the name is matched, as the rest differs between kept files. Directory
    // order is unspecified, so taking the first element is meaningful only when one file is
    // expected.
    if (entry.path().filename().string().starts_with("m.json.unreadable-")) kept.push_back(entry.path());
  }
  return kept;
}

std::size_t kept_aside_manifests(const fs::path& dir) { return kept_aside(dir).size(); }

// Ids as the specs loader gives them, the way the ingest tool plans.
std::string spec_id(const fs::path& path, const fs::path& root) {
  return tovik::ingestion::specs_loader::parse_spec(path, root).id;
}

TEST(Manifest, SignaturesAndNames) {
  TempDir dir;
  write_file(dir / "a.py", "hello");
  set_mtime(dir / "a.py", 1700000000, 123456789);
  // The signature is the size, a colon, and the modification time in nanoseconds: 5 bytes, then
  // 1700000000 seconds times 10^9 plus 123456789.
  EXPECT_EQ(manifest::file_signature(dir / "a.py"), "5:1700000000123456789");
  // In hash mode the signature depends on the content alone, so the time set above plays no part.
  EXPECT_EQ(manifest::file_signature(dir / "a.py", true), "h:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  // A missing file gives a placeholder in hash mode but throws in size-and-time mode, so callers
  // have to handle both outcomes.
  EXPECT_EQ(manifest::file_signature(dir / "gone.py", true), "h:?");
  EXPECT_THROW(manifest::file_signature(dir / "gone.py"), tovik::util::fs::FsError);
  EXPECT_EQ(manifest::manifest_name("001_dev_code"), "code_manifest_001_dev_code.json");
  EXPECT_EQ(manifest::staging_manifest_name("001_dev_specs"), "md_manifest_001_dev_specs.json");
}

TEST(Manifest, SavedFilesAreByteExactAndReadBack) {
  TempDir dir;
  const fs::path code_path = dir / "persist/deep/code_manifest_x.json";
  Metadata files = {{"z.py", "1:2"}, {"b/ä.py", "3:4"}};
  // The folders persist/deep do not exist yet; the save has to create them.
  manifest::save_manifest(code_path, files);
  // Keys are sorted, so b/ä.py comes before z.py although it was added second. Non-ASCII letters
  // are escaped and no line feed ends the file, which keeps the bytes the same for equal content.
  EXPECT_EQ(tovik::util::fs::read_file(code_path),
            "{\n  \"files\": {\n    \"b/\\u00e4.py\": \"3:4\",\n    \"z.py\": \"1:2\"\n  },\n  \"version\": 1\n}");
  EXPECT_EQ(manifest::load_manifest(code_path), Metadata({{"b/ä.py", "3:4"}, {"z.py", "1:2"}}));

  const fs::path staging_path = dir / "md_manifest_x.json";
  // The entry is given as path, sig, id and stat, but its fields are written in alphabetical
  // order. Staging manifests carry version 2 where code manifests carry version 1, and each loader
  // accepts only its own.
  manifest::save_staging_ingest_manifest(staging_path, {{"a.md", "h:1", "US-1", "1:2:3"}});
  EXPECT_EQ(tovik::util::fs::read_file(staging_path),
            "{\n  \"files\": {\n    \"a.md\": {\n      \"doc_id\": \"US-1\",\n      \"sig\": \"h:1\",\n"
            "      \"stat\": \"1:2:3\"\n    }\n  },\n  \"version\": 2\n}");
  manifest::save_staging_ingest_manifest(staging_path, {});
  EXPECT_EQ(tovik::util::fs::read_file(staging_path), "{\n  \"files\": {},\n  \"version\": 2\n}");
}

TEST(Manifest, LoadingOddFilesReadsEmpty) {
  TempDir dir;
  // The flag code picks the loader and warns tells which kind of bad input is meant. Well-formed
  // JSON with a wrong version or shape reads as empty in silence; broken JSON, a byte order mark
  // or invalid UTF-8 cannot be read at all, which logs a warning and moves the file aside.
  const struct {
    const char* content;
    bool code;
    bool warns;
  } cases[] = {
      {R"({"version": 2, "files": {"a": "1:1"}})", true, false},
      {R"({"version": 1, "files": {"a": {"sig": "h:1", "doc_id": "a"}}})", false, false},
      {R"([1, 2])", true, false},
      {R"({"files": {"a": "1:1"}})", true, false},
      {R"({"version": 1, "files": []})", true, false},
      {"{\"version\": 1, \"files\": {\"a\": ", true, true},
      {"\xEF\xBB\xBF{\"version\": 1, \"files\": {}}", true, true},
      {"{\"version\": 2, \"files\": {\"\xFF\": 1}}", false, true},
  };
  std::size_t kept = 0;  // each kept file stays beside the next: none replaces another
  for (const auto& c : cases) {
    const fs::path path = dir / "m.json";
    write_file(path, c.content);
    tovik::util::log::LogCapture capture;
    if (c.code) {
      EXPECT_EQ(manifest::load_manifest(path), Metadata::object()) << c.content;
    } else {
      EXPECT_THAT(manifest::load_staging_ingest_manifest(path).files, IsEmpty()) << c.content;
    }
    if (!c.warns) {
      EXPECT_THAT(capture.lines(), IsEmpty()) << c.content;
      continue;
    }
    const std::string expected =
        c.code ? "WARNING tovik.ingestion.manifest: code manifest unreadable at " + path.string() +
                     " — treating as empty (full re-ingest)"
               : "WARNING tovik.ingestion.manifest: staging manifest unreadable at " + path.string() +
                     " — full re-ingest";
    ASSERT_FALSE(capture.lines().empty()) << c.content;
    // Only the first line is compared here, because a further line names the kept file, whose name
    // is not known in advance.
    EXPECT_EQ(capture.lines()[0], expected);
    // The unreadable file is kept aside rather than overwritten by the next save.
    EXPECT_FALSE(fs::exists(path)) << c.content;
    EXPECT_EQ(kept_aside_manifests(dir.path()), ++kept) << c.content;
  }
  tovik::util::log::LogCapture capture;
  // A manifest that was never written is the normal state before a first ingest, so it reads as
  // empty without a warning.
  EXPECT_EQ(manifest::load_manifest(dir / "never-written.json"), Metadata::object());
  EXPECT_THAT(capture.lines(), IsEmpty());

  // Version 1.0 counts as version 1, and the number 5 passes through the loader unchecked; it is
  // the planner that treats such a value as a changed file.
  write_file(dir / "v.json", R"({"version": 1.0, "files": {"b": 5, "a": "1:1"}})");
  EXPECT_EQ(manifest::load_manifest(dir / "v.json").dump(), R"({"b":5,"a":"1:1"})");  // file order kept
}

TEST(Manifest, CodePlanLifecycle) {
  TempDir src;
  TempDir persist;
  const fs::path m = persist / "code_manifest_001_dev_code.json";
  write_file(src / "a.py", "a");
  write_file(src / "b/c.ts", "c");
  write_file(src / "README.md", "not code");

  // No manifest exists yet, so both code files count as changed. README.md is not a code file and
  // does not enter the total either.
  auto first = manifest::plan_code_ingest(src.path(), m);
  EXPECT_THAT(first.changed_doc_ids, ElementsAre("a.py", "b/c.ts"));
  EXPECT_THAT(tovik::testing::relative_names(first.changed_paths, src.path()), ElementsAre("a.py", "b/c.ts"));
  EXPECT_THAT(first.deleted_doc_ids, IsEmpty());
  EXPECT_FALSE(first.is_noop());
  EXPECT_EQ(first.total_files, 2u);
  // This save is the baseline for the plans below; without it they would report both files as new
  // again.
  manifest::save_manifest(m, first.next_manifest);

  auto same = manifest::plan_code_ingest(src.path(), m);
  EXPECT_TRUE(same.is_noop());
  EXPECT_EQ(same.total_files, 2u);
  EXPECT_EQ(same.next_manifest, manifest::load_manifest(m));

  // A touched file counts as changed by size and time, not by content.
  set_mtime(src / "a.py", 1600000000);
  // This plan is not saved, so the manifest still holds the old time when the next plan starts.
  EXPECT_THAT(manifest::plan_code_ingest(src.path(), m).changed_doc_ids, ElementsAre("a.py"));
  // Saving a plan made in hash mode replaces size-and-time signatures with content hashes. Only
  // then can the next time change be ignored, since signatures of different modes never match.
  manifest::save_manifest(m, manifest::plan_code_ingest(src.path(), m, {.use_hash = true}).next_manifest);
  set_mtime(src / "a.py", 1500000000);
  EXPECT_TRUE(manifest::plan_code_ingest(src.path(), m, {.use_hash = true}).is_noop());

  // A move: old path deleted, new path changed; stale ids list the changed one first.
  fs::rename(src / "a.py", src / "moved.py");
  auto moved = manifest::plan_code_ingest(src.path(), m, {.use_hash = true});
  // The content hash is the same as before the move, but entries are looked up by path, so
  // moved.py is still new.
  EXPECT_THAT(moved.changed_doc_ids, ElementsAre("moved.py"));
  EXPECT_THAT(moved.deleted_doc_ids, ElementsAre("a.py"));
  EXPECT_THAT(moved.stale_doc_ids(), ElementsAre("moved.py", "a.py"));

  // A value that is not a signature text counts as changed.
  write_file(m, R"({"version": 1, "files": {"b/c.ts": 5, "moved.py": "x"}})");
  // Both values fail to match for different reasons: 5 is not a string, while "x" is a string that
  // equals no signature of the file.
  EXPECT_THAT(manifest::plan_code_ingest(src.path(), m).changed_doc_ids, ElementsAre("b/c.ts", "moved.py"));

  // An empty source folder with no manifest plans nothing.
  TempDir empty;
  auto nothing = manifest::plan_code_ingest(empty.path(), empty / "m.json");
  EXPECT_TRUE(nothing.is_noop());
  EXPECT_EQ(nothing.total_files, 0u);
  // A missing source folder has to throw. Planned as an empty tree, it would turn each file in the
  // manifest into a deletion.
  EXPECT_THROW(manifest::plan_code_ingest(empty / "gone", m), tovik::ingestion::SourceNotFoundError);
}

TEST(Manifest, StagingPlanOrderGlobAndFilter) {
  // Each file's id is its own relative path, so the id lists below show directly which files were
  // selected and in what order.
  TempDir src;
  for (const char* p : {"a/b.md", "a-b.md", "x.txt", "deep/er/c.md", ".hidden.md", ".git/HEAD.md"})
    write_file(src / p, std::string("---\nid: ") + p + "\n---\n");
  TempDir persist;
  const fs::path m = persist / "md_manifest.json";
  auto by_default = manifest::plan_staging_ingest(src.path(), m, {.doc_id_fn = spec_id});
  // Order goes by the bytes of the whole path: "-" sorts before "/", so a-b.md precedes a/b.md.
  // The hidden file is included, but nothing below .git is.
  EXPECT_THAT(by_default.changed_doc_ids, ElementsAre(".hidden.md", "a-b.md", "a/b.md", "deep/er/c.md"));
  // A pattern without a slash matches at any depth, so "*.md" selects the same files as the
  // default.
  auto explicit_one = manifest::plan_staging_ingest(src.path(), m, {.doc_id_fn = spec_id, .glob = "*.md"});
  EXPECT_EQ(explicit_one.changed_doc_ids, by_default.changed_doc_ids);
  auto every = manifest::plan_staging_ingest(src.path(), m, {.doc_id_fn = spec_id, .glob = "**/*"});
  // The four Markdown files and x.txt make five; .git/HEAD.md stays out even with a pattern that
  // matches everything.
  EXPECT_EQ(every.total_files, 5u);
  auto nested = manifest::plan_staging_ingest(src.path(), m, {.doc_id_fn = spec_id, .glob = "er/*.md"});
  EXPECT_THAT(nested.changed_doc_ids, ElementsAre("deep/er/c.md"));
  auto filtered = manifest::plan_staging_ingest(
      src.path(), m,
      {.doc_id_fn = spec_id, .path_filter = [](const fs::path& p) { return p.filename() != "a-b.md"; }});
  EXPECT_THAT(filtered.changed_doc_ids, ElementsAre(".hidden.md", "a/b.md", "deep/er/c.md"));
  EXPECT_EQ(filtered.next_manifest.at("a/b.md").at("doc_id"), "a/b.md");
}

TEST(Manifest, StagingPlanIdsDeletionsAndDuplicates) {
  TempDir src;
  TempDir persist;
  const fs::path m = persist / "md_manifest_001_dev_specs.json";
  write_file(src / "stories/one.md", "---\nid: US-1\n---\nbody");
  write_file(src / "stories/two.md", "---\nid: US-2\n---\nbody");
  write_file(src / "notes.md", "plain");
  const manifest::StagingPlanOptions options{.doc_id_fn = spec_id};
  // The baseline records US-1 for stories/one.md, US-2 for stories/two.md and, for lack of front
  // matter, the path notes.md as the id of notes.md.
  save_staging_map(m, manifest::plan_staging_ingest(src.path(), m, options).next_manifest);

  // A deleted file's recorded id is deleted, without reading the file.
  fs::remove(src / "stories/two.md");
  auto deleted = manifest::plan_staging_ingest(src.path(), m, options);
  EXPECT_THAT(deleted.deleted_doc_ids, ElementsAre("US-2"));
  EXPECT_THAT(deleted.changed_doc_ids, IsEmpty());
  save_staging_map(m, deleted.next_manifest);

  // An id that changed: the old id goes, the file is ingested under the new one.
  write_file(src / "stories/one.md", "---\nid: US-10\n---\nbody");
  auto renamed = manifest::plan_staging_ingest(src.path(), m, options);
  // The path is the same as before; only the id in the file differs. The old document has to be
  // named for deletion here, because nothing else would still refer to US-1 once the new manifest
  // is saved.
  EXPECT_THAT(renamed.changed_doc_ids, ElementsAre("US-10"));
  EXPECT_THAT(renamed.deleted_doc_ids, ElementsAre("US-1"));
  save_staging_map(m, renamed.next_manifest);

  // Another id rule: a file unchanged since the last save keeps the id it was read with; a
  // changed one is read under the new rule, ingested again, and its old id deleted.
  const manifest::StagingPlanOptions other{
      .doc_id_fn = [](const fs::path& p, const fs::path&) { return "X-" + p.stem().string(); }};
  EXPECT_TRUE(manifest::plan_staging_ingest(src.path(), m, other).is_noop());
  // A new modification time makes the recorded status stale, which forces the files to be read and
  // so brings the other id rule into play.
  set_mtime(src / "notes.md", 1700000000);
  set_mtime(src / "stories/one.md", 1700000000);
  auto other_rule = manifest::plan_staging_ingest(src.path(), m, other);
  // Changed and deleted ids both follow path order, notes.md before stories/one.md, and so line up
  // here: X-notes replaces notes.md and X-one replaces US-10.
  EXPECT_THAT(other_rule.changed_doc_ids, ElementsAre("X-notes", "X-one"));
  EXPECT_THAT(other_rule.deleted_doc_ids, ElementsAre("notes.md", "US-10"));

  // Two files with one id: deleting one never deletes the id the other still produces.
  write_file(src / "stories/copy.md", "---\nid: US-10\n---\ncopy");
  // The plan under the other rule was never saved, so the manifest still has US-10 for
  // stories/one.md. Now stories/copy.md sorts first among the files giving that id and becomes the
  // planned one, leaving stories/one.md recorded without a signature.
  save_staging_map(m, manifest::plan_staging_ingest(src.path(), m, options).next_manifest);
  fs::remove(src / "stories/copy.md");
  // The capture starts after the save, so it holds only what the plan following the deletion logs.
  tovik::util::log::LogCapture capture;
  auto duplicate = manifest::plan_staging_ingest(src.path(), m, options);
  EXPECT_THAT(duplicate.deleted_doc_ids, IsEmpty());
  EXPECT_THAT(duplicate.changed_doc_ids, ElementsAre("US-10"));  // the survivor is ingested again
  EXPECT_THAT(capture.lines(), ElementsAre("WARNING tovik.ingestion.manifest: doc_id 'US-10' is still produced by "
                                           "stories/one.md — keeping it and ingesting that file again"));
}

// Files below a folder the walk could not list are not gone: their entries stand as recorded and
// nothing of theirs is deleted, while a file that vanished beside them is.
TEST(Manifest, StagingPlanKeepsWhatLiesInFoldersTheWalkCouldNotList) {
  TempDir src;
  TempDir persist;
  const fs::path m = persist / "md_manifest_001_dev_specs.json";
  write_file(src / "stories/one.md", "---\nid: US-1\n---\nbody");
  write_file(src / "stories/deep/two.md", "---\nid: US-2\n---\nbody");
  write_file(src / "notes.md", "---\nid: NOTE-1\n---\nbody");
  write_file(src / "gone.md", "---\nid: GONE-1\n---\nbody");
  const manifest::StagingPlanOptions options{.doc_id_fn = spec_id};
  // The saved map is kept for comparing entries field by field after the plan that could not see
  // them.
  const Metadata saved = manifest::plan_staging_ingest(src.path(), m, options).next_manifest;
  save_staging_map(m, saved);
  fs::remove(src / "gone.md");

  // The walk as it comes out when "stories" cannot be listed.
  std::vector<tovik::util::fs::WalkEntry> walked;
  for (auto& entry : tovik::util::fs::walk(src.path())) {
    // The prefix test drops deep/two.md as well: a folder that cannot be listed hides its whole
    // subtree, not just the files directly in it.
    if (!entry.relative.starts_with("stories/")) walked.push_back(std::move(entry));
  }
  const tovik::ingestion::UnlistedFolders unlisted = {{"stories", "Permission denied"}};
  manifest::StagingPlanOptions blind = options;
  // The walk and the unlisted folders are handed over by address, so both must outlive the call to
  // the planner.
  blind.walked = &walked;
  blind.unlisted = &unlisted;
  const auto plan = manifest::plan_staging_ingest(src.path(), m, blind);
  // gone.md lay in the root, which was listed, so its absence is proof that it was deleted. The
  // two files below stories are missing from the walk for another reason and must not be mistaken
  // for deletions.
  EXPECT_THAT(plan.deleted_doc_ids, ElementsAre("GONE-1"));
  EXPECT_THAT(plan.changed_doc_ids, IsEmpty());
  EXPECT_EQ(plan.unlisted_folders, unlisted);
  EXPECT_THAT(plan.unlisted_files, ElementsAre("stories/deep/two.md", "stories/one.md"));
  for (const char* kept : {"stories/deep/two.md", "stories/one.md"}) {
    // Signature, id and status are carried over untouched, so a later plan that can list the
    // folder again finds these files unchanged instead of ingesting them anew.
    EXPECT_EQ(plan.next_manifest.at(kept), saved.at(kept)) << kept;
  }
  EXPECT_FALSE(plan.next_manifest.contains("gone.md"));
}

// Files that give one id: only the first in path order is planned, whichever of them changes, and
// the others are recorded without a signature so that no plan takes them for stored documents.
TEST(Manifest, StagingPlanOfFilesWithOneIdPlansOnlyTheFirstInPathOrder) {
  TempDir src;
  TempDir persist;
  const fs::path m = persist / "md_manifest_001_dev_specs.json";
  write_file(src / "b/story.md", "---\nid: US-1\n---\nfirst");
  write_file(src / "c-copy.md", "---\nid: US-1\n---\ncopy");
  write_file(src / "other.md", "---\nid: US-2\n---\nother");
  // With entries_only set, the test takes the next state from next_entries, the form the save
  // accepts directly, instead of from the JSON map.
  const manifest::StagingPlanOptions options{.doc_id_fn = spec_id, .entries_only = true};
  // Each plan is saved at once, so a step sees what the step before it recorded and not the first
  // baseline.
  const auto plan_and_save = [&] {
    auto plan = manifest::plan_staging_ingest(src.path(), m, options);
    manifest::save_staging_ingest_manifest(m, plan.next_entries);
    return plan;
  };
  const auto sig_of = [](const manifest::IncrementalPlan& plan, const std::string& relative) {
    for (const auto& e : plan.next_entries) {
      if (e.relative == relative) return e.sig;
    }
    // The text "(none)" sets a file with no record apart from one recorded with an empty
    // signature, which is the very difference checked below.
    return std::string("(none)");
  };

  auto first = plan_and_save();
  EXPECT_THAT(first.changed_doc_ids, ElementsAre("US-1", "US-2"));
  EXPECT_EQ(first.changed_paths.front(), src / "b/story.md");  // "b/story.md" sorts before "c-copy.md"
  ASSERT_EQ(first.duplicates.size(), 1u);
  EXPECT_EQ(first.duplicates[0].doc_id, "US-1");
  EXPECT_THAT(first.duplicates[0].files, ElementsAre("b/story.md", "c-copy.md"));
  // The empty signature means c-copy.md was seen but not ingested. With a real one, the file would
  // look up to date when it later becomes the only source of US-1, and its content would never be
  // stored.
  EXPECT_EQ(sig_of(first, "c-copy.md"), "");
  EXPECT_NE(sig_of(first, "b/story.md"), "");
  // The total counts files, not documents: three files give two ids.
  EXPECT_EQ(first.total_files, 3u);

  // One change to the tree together with what the following plan must report: the files to ingest
  // and how many ids are shared by several files.
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> changed;  // relative paths planned
    std::size_t duplicates;
  };
  // The steps build on each other and must stay in this order. Editing c-copy.md plans nothing, as
  // b/story.md comes first. Adding a.md makes it the first, so it takes over US-1. Removing a.md
  // and b/story.md leaves c-copy.md alone, which is then ingested and no longer a duplicate.
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, {}, 1},
      {"the copy edited", [&] { write_file(src / "c-copy.md", "---\nid: US-1\n---\nedited copy"); }, {}, 1},
      {"the kept file edited", [&] { write_file(src / "b/story.md", "---\nid: US-1\n---\nedited"); },
       {"b/story.md"}, 1},
      {"a file earlier in path order", [&] { write_file(src / "a.md", "---\nid: US-1\n---\nearlier"); }, {"a.md"}, 1},
      {"the earlier file and the kept one gone", [&] { fs::remove(src / "a.md"); fs::remove(src / "b/story.md"); },
       {"c-copy.md"}, 0},
  };
  for (const auto& step : steps) {
    step.change();
    const auto plan = plan_and_save();
    EXPECT_EQ(tovik::testing::relative_names(plan.changed_paths, src.path()), step.changed) << step.what;
    EXPECT_EQ(plan.duplicates.size(), step.duplicates) << step.what;
    // Deleting the id would drop the document that the file now planned is about to provide.
    EXPECT_THAT(plan.deleted_doc_ids, IsEmpty()) << step.what;  // US-1 is still given by a file
  }
}

// Told which files of a subtree changed, the plan takes the manifest's word for the others: it
// reads and examines only those it is given, and must come out as a plan over the walk would.
TEST(Manifest, StagingPlanOverAKnownChangeReadsOnlyTheChangedFiles) {
  TempDir src;
  TempDir persist;
  const fs::path m = persist / "md.json";
  for (const char* name : {"k/a.md", "k/b.md", "k/c.md", "k/d.md", "other/e.md"}) {
    write_file(src / name, std::string("---\nid: ") + fs::path(name).stem().string() + "\n---\n");
  }
  std::vector<std::string> read;
  // The id function notes each file it is called for, so the list shows which files the planner
  // really opened.
  manifest::StagingPlanOptions options{.doc_id_fn = [&](const fs::path& p, const fs::path& root) {
    read.push_back(p.filename().string());
    return spec_id(p, root);
  }};
  save_staging_map(m, manifest::plan_staging_ingest(src.path(), m, options).next_manifest);

  // b changed, c went, f came; a and d stay as the manifest says, whatever the disk shows.
  write_file(src / "k/b.md", "---\nid: b\n---\nchanged\n");
  fs::remove(src / "k/c.md");
  write_file(src / "k/f.md", "---\nid: f\n---\n");
  // The planner is not told about this removal. It shows below that k/d.md is taken from the
  // manifest without a look at the disk.
  fs::remove(src / "k/d.md");
  const std::vector<std::string> removed = {"k/c.md"};
  std::vector<tovik::util::fs::WalkEntry> written;
  // Only the two written files make up the walk; each entry carries its path and relative name and
  // nothing more.
  for (const char* name : {"k/b.md", "k/f.md"}) written.push_back({.path = src / name, .relative = name});
  manifest::StagingPlanOptions known = options;
  known.walked = &written;
  // Below k, a recorded file that is neither in the walk nor in the removed list is taken as
  // unchanged. This holds for a.md and d.md.
  known.unchanged_subtree = "k";
  known.removed = &removed;
  // The first plan read all five files; clearing the list leaves only the reads of the plan under
  // test.
  read.clear();
  const auto plan = manifest::plan_staging_ingest(src.path(), m, known);
  EXPECT_THAT(read, ElementsAre("b.md", "f.md"));
  EXPECT_THAT(plan.changed_doc_ids, ElementsAre("b", "f"));
  // c was reported as removed. other/e.md still exists on disk, but it lies outside the subtree
  // and is not in the walk, so the plan treats it as gone; a caller has to name a subtree that
  // covers what it wants to keep.
  EXPECT_THAT(plan.deleted_doc_ids, ElementsAre("c", "e"));  // outside the subtree is gone too
  // The four are a and d from the manifest, plus b and f from the walk.
  EXPECT_EQ(plan.total_files, 4u);
  EXPECT_EQ(plan.left_out, 0u);
  EXPECT_EQ(plan.next_manifest.size(), 4u);
  EXPECT_TRUE(plan.next_manifest.contains("k/d.md"));

  // A changed file that is gone by the time the plan looks is left out, and said so.
  fs::remove(src / "k/f.md");
  EXPECT_EQ(manifest::plan_staging_ingest(src.path(), m, known).left_out, 1u);
}

TEST(Manifest, StagingPlanReadsOnlyFilesWhoseStatusChanged) {
  TempDir src;
  TempDir persist;
  const fs::path m = persist / "md.json";
  for (int i = 0; i < 5; ++i) write_file(src / ("f" + std::to_string(i) + ".md"), "---\nid: F-" + std::to_string(i) + "\n---\n");
  std::vector<std::string> read;
  const manifest::StagingPlanOptions options{
      .doc_id_fn = [&](const fs::path& p, const fs::path& root) {
        read.push_back(p.filename().string());
        return spec_id(p, root);
      },
      .content_filter = [&](const fs::path& p) { return p.filename() != "f4.md"; }};
  auto first = manifest::plan_staging_ingest(src.path(), m, options);
  EXPECT_THAT(read, ElementsAre("f0.md", "f1.md", "f2.md", "f3.md"));
  EXPECT_EQ(first.total_files, 4u);
  save_staging_map(m, first.next_manifest);

  read.clear();
  auto again = manifest::plan_staging_ingest(src.path(), m, options);
  EXPECT_TRUE(again.is_noop());
  // Each recorded status still matches its file, so the manifest supplies ids and signatures and
  // no file is opened.
  EXPECT_THAT(read, IsEmpty());
  EXPECT_EQ(again.next_manifest, first.next_manifest);
  EXPECT_FALSE(again.next_manifest_left_out);
  // Asked to, a plan that changes nothing leaves out the manifest nobody will save.
  manifest::StagingPlanOptions lean = options;
  lean.manifest_when_unchanged = false;
  const auto lean_again = manifest::plan_staging_ingest(src.path(), m, lean);
  // An empty next_manifest means here that it was left out, not that no files remain. Code that
  // saves it has to check the flag first, or it would wipe the record; the total still says four.
  EXPECT_TRUE(lean_again.is_noop() && lean_again.next_manifest_left_out && lean_again.next_manifest.empty());
  EXPECT_EQ(lean_again.total_files, 4u);

  // Rewritten with the same size and content: another modification time, so it is read (and unchanged).
  write_file(src / "f1.md", "---\nid: F-1\n---\n");
  set_mtime(src / "f1.md", 1700000000);
  // This plan is not saved, so the full plan below starts from the same manifest and the two
  // results can be compared.
  const auto lean_rewritten = manifest::plan_staging_ingest(src.path(), m, lean);
  // Unless the new status is saved, f1.md would be opened again by each later plan although its
  // content is the same.
  EXPECT_FALSE(lean_rewritten.next_manifest_left_out) << "a refreshed status is worth saving";
  read.clear();
  auto rewritten = manifest::plan_staging_ingest(src.path(), m, options);
  EXPECT_THAT(read, ElementsAre("f1.md"));
  EXPECT_TRUE(rewritten.is_noop());
  EXPECT_EQ(lean_rewritten.next_manifest, rewritten.next_manifest);
  save_staging_map(m, rewritten.next_manifest);

  // A file recorded without a signature (it failed to parse) is read again whatever its status.
  Metadata entries = rewritten.next_manifest;
  // Only the signature is emptied. The status still matches the disk, so the empty signature alone
  // must be enough to have the file read.
  entries["f2.md"]["sig"] = "";
  save_staging_map(m, entries);
  read.clear();
  auto retried = manifest::plan_staging_ingest(src.path(), m, options);
  EXPECT_THAT(read, ElementsAre("f2.md"));
  // The content did not change, but no signature equals the empty one, so the document is planned
  // again and a failed file gets another try.
  EXPECT_THAT(retried.changed_doc_ids, ElementsAre("F-2"));
  const auto lean_retried = manifest::plan_staging_ingest(src.path(), m, lean);
  EXPECT_FALSE(lean_retried.next_manifest_left_out);
  EXPECT_EQ(lean_retried.next_manifest, retried.next_manifest);
}

TEST(Manifest, StagingPlanToleratesFailuresAndMalformedEntries) {
  TempDir src;
  TempDir persist;
  const fs::path m = persist / "md.json";
  write_file(src / "good.md", "g");
  write_file(src / "bad.md", "b");
  // Each entry is malformed in its own way: good.md is a string, old.md lacks an id, older.md is a
  // number, and bad.md has an id but neither signature nor status.
  write_file(m, R"({"version": 2, "files": {"good.md": "not an entry", "old.md": {"sig": "h:1"},)"
                R"( "older.md": 7, "bad.md": {"doc_id": "BAD"}}})");
  tovik::util::log::LogCapture capture;
  auto plan = manifest::plan_staging_ingest(src.path(), m,
                                            {.doc_id_fn = [](const fs::path& p, const fs::path&) -> std::string {
                                               // The exception has to stay within this one file:
                                               // good.md must still get its id and the plan must
                                               // still complete.
                                               if (p.filename() == "bad.md") throw std::runtime_error("no id here");
                                               return "ID-" + p.stem().string();
                                             }});
  // bad.md falls back to its relative path as id; good.md has no usable record and counts as new.
  EXPECT_THAT(plan.changed_doc_ids, ElementsAre("bad.md", "ID-good"));
  // old.md is gone and has no recorded id, so its path stands in for one. older.md is not an
  // object and gives nothing to delete. BAD is deleted because bad.md is now known by another id.
  EXPECT_THAT(plan.deleted_doc_ids, ElementsAre("old.md", "BAD"));
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING tovik.ingestion.manifest: could not extract doc_id for bad.md: no id here — using "
                          "relpath",
                          "WARNING tovik.ingestion.manifest: manifest entry for old.md has no doc_id — using relpath"));
}

// The planner reads its manifest without building a JSON tree when the file has the shape a save
// gives it; a manifest of any other shape must read and plan exactly as the general JSON reader's
// view of it does, saved again in that shape.
TEST(Manifest, StagingPlanReadsEveryManifestShapeAsTheGeneralReaderDoes) {
  TempDir src;
  write_file(src / "a.md", "---\nid: A\n---\na");
  write_file(src / "b.md", "---\nid: B\n---\nb");
  const manifest::StagingPlanOptions options{.doc_id_fn = spec_id};
  TempDir first_dir;
  // The entries come from a real plan, so their signatures and statuses match the files on disk. A
  // text that keeps them intact has to plan as unchanged, and any difference comes from the shape
  // of the text.
  const Metadata saved = manifest::plan_staging_ingest(src.path(), first_dir / "m.json", options).next_manifest;
  const std::string a = saved.at("a.md").dump();
  const std::string b = saved.at("b.md").dump();
  const std::string a_stat = saved.at("a.md").at("stat").dump();
  const std::string a_sig = saved.at("a.md").at("sig").dump();

  // The texts vary one aspect at a time: field order, repeated files and fields, ids that are not
  // strings, missing or additional fields, entries that are not objects, versions 1 and 2.0, a
  // repeated files object, trailing text and a byte order mark. Some still read, some read as
  // empty and some cannot be read, and both readers must agree on which.
  std::vector<std::string> texts = {
      R"({"files": {"a.md": )" + a + R"(, "b.md": )" + b + R"(}, "version": 2})",
      R"({"version": 2, "files": {"b.md": {"stat": "1:2:3", "sig": "h:0", "doc_id": "B"}, "a.md": )" + a + "}}",
      R"({"files": {"a.md": {"doc_id": "OLD", "sig": "h:0"}, "b.md": )" + b + R"(, "a.md": )" + a +
          R"(}, "version": 2})",
      R"({"files": {"a.md": )" + a + R"(, "b.md": )" + b + R"(, "a.md": {"doc_id": "A", "sig": "h:0"}}, "version": 2})",
      R"({"files": {"a.md": {"doc_id": "A", "sig": )" + a_sig + R"(, "stat": )" + a_stat +
          R"(, "note": 1}, "b.md": "gone"}, "version": 2})",
      R"({"files": {"a.md": {"doc_id": 7, "sig": )" + a_sig + R"(, "stat": )" + a_stat + R"(}}, "version": 2})",
      R"({"files": {"a.md": {"doc_id": "A", "doc_id": "Z", "sig": )" + a_sig + R"(, "stat": )" + a_stat +
          R"(}}, "version": 2})",
      R"({"files": {"a.md": )" + a + R"(, "c.md": {"sig": "h:1"}, "d.md": {"doc_id": "D"}}, "version": 2.0})",
      R"({"files": {"a.md": )" + a + R"(, "b.md": )" + b + R"(}, "version": 2, "extra": true})",
      R"({"files": {"a.md": )" + a + R"(, "b.md": )" + b + R"(}, "version": 1})",
      R"({"files": {"a.md": )" + a + R"(, "b.md": )" + b + R"(}, "version": 2, "files": {}})",
      R"({"files": {"a.md": )" + a + R"(, "b.md": [1]}, "version": 2})",
      R"({"files": {"a.md": )" + a + R"(}, "version": 2} trailing)",
      "\xEF\xBB\xBF" R"({"files": {"a.md": )" + a + R"(}, "version": 2})",
      R"({"files": {}, "version": 2})",
  };
  // The layout the save writes, read without a JSON parser, and near copies of it that must be
  // read as the general reader reads them.
  const auto saved_layout = [&](const Metadata& files, const Metadata& version) {
    Metadata whole = tovik::core::empty_map();
    whole["files"] = files;
    whole["version"] = version;
    return tovik::util::json::dumps(whole, {.indent = 2, .sort_keys = true, .ensure_ascii = true});
  };
  // Records as JSON whose general view gives them back.
  const auto as_json_map = [](const std::vector<manifest::RecordedFile>& files) {
    Metadata map = tovik::core::empty_map();
    for (const auto& file : files) {
      Metadata entry = tovik::core::empty_map();
      // A field that was absent stays absent, because the planner treats a missing id or status
      // differently from an empty text.
      if (file.sig) entry["sig"] = *file.sig;
      if (file.doc_id) entry["doc_id"] = *file.doc_id;
      if (file.stat) entry["stat"] = *file.stat;
      // A record that was not an object is put back as a plain string, so it is again not an
      // object when planned.
      map[file.relative] = file.is_object ? entry : Metadata("no entry");
    }
    return map;
  };
  // The quotes and the accented letter both need escapes in the saved text, and empty.md has an
  // entry without any field.
  Metadata odd = saved;
  odd["c \"q\".md"] = saved.at("a.md");
  odd["\xc3\xa9.md"] = saved.at("b.md");
  odd["empty.md"] = tovik::core::empty_map();
  Metadata numeric = saved;
  numeric["a.md"]["doc_id"] = 7;
  std::vector<std::string> layouts = {saved_layout(saved, 2), saved_layout(odd, 2), saved_layout(numeric, 2),
                                      saved_layout(saved, 1), saved_layout(tovik::core::empty_map(), 2),
                                      saved_layout(saved, 2) + "\n"};
  std::string repeated = saved_layout(saved, 2);
  // The search finds the end of the files object, and a second, shorter entry for b.md goes in
  // just before it. The result looks like the saved layout but repeats a key, which the direct
  // reader must not resolve in its own way.
  repeated.insert(repeated.find("\n  },\n  \"version\""), ",\n    \"b.md\": {\n      \"doc_id\": \"B\"\n    }");
  layouts.push_back(repeated);
  // The plans below would also agree if the direct reader refused every text. These two checks pin
  // down that it accepts the plain saved layout and hands one with escapes to the general reader.
  EXPECT_TRUE(manifest::detail::read_saved_staging_entries(layouts[0])) << "the saved layout itself";
  EXPECT_FALSE(manifest::detail::read_saved_staging_entries(layouts[1])) << "escapes and other scripts";
  texts.insert(texts.end(), layouts.begin(), layouts.end());
  for (const std::string& text : texts) {
    // As it is, read by the planner.
    TempDir as_is;
    write_file(as_is / "m.json", text);
    tovik::util::log::LogCapture planned_log;
    const auto planned = manifest::plan_staging_ingest(src.path(), as_is / "m.json", options);
    // The lines are copied before the second capture begins, so they stay those of this plan
    // alone.
    const std::vector<std::string> planned_lines = planned_log.lines();

    // As the general JSON reader sees it, saved in the usual shape and then planned.
    TempDir general;
    tovik::util::log::LogCapture general_log;
    // This stays empty when the general reader rejects the text, and the rest of the loop uses it
    // to tell unreadable manifests from readable ones.
    std::optional<manifest::RecordedFiles> seen;
    try {
      seen = manifest::detail::decode_staging_manifest_as_json(text);
    } catch (const manifest::ManifestError&) {
    }
    if (seen) {
      EXPECT_EQ(manifest::decode_staging_manifest(text).files, seen->files) << text;
      // The name differs from m.json, and the text is always in the standard layout, whatever
      // shape the input had.
      write_file(general / "resaved.json", saved_layout(as_json_map(seen->files), 2));
    } else {
      EXPECT_THROW(manifest::decode_staging_manifest(text), manifest::ManifestError) << text;
    }
    // For an unreadable text no file was written, so this plan starts from a missing manifest.
    // That is the right comparison, since an unreadable one must count as empty.
    const auto expected = manifest::plan_staging_ingest(src.path(), general / "resaved.json", options);

    EXPECT_EQ(planned.changed_doc_ids, expected.changed_doc_ids) << text;
    EXPECT_EQ(planned.deleted_doc_ids, expected.deleted_doc_ids) << text;
    EXPECT_EQ(planned.next_manifest, expected.next_manifest) << text;
    // The flag is compared as well, because it can differ even when the ids and the next manifest
    // are equal.
    EXPECT_EQ(planned.manifest_refreshed, expected.manifest_refreshed) << text;
    // Moving the manifest aside is allowed only when it cannot be read; one that merely reads as
    // empty has to stay where it is.
    EXPECT_EQ(kept_aside_manifests(as_is.path()), seen ? 0u : 1u) << text;
    std::vector<std::string> general_lines;
    if (!seen) {
      // The plan made from a missing manifest logs nothing about reading, so the two lines about
      // the unreadable file are added by hand, in the order the planner writes them.
      general_lines.push_back("WARNING tovik.ingestion.manifest: staging manifest unreadable at " +
                              (as_is / "m.json").string() + " — full re-ingest");
      const std::vector<fs::path> kept = kept_aside(as_is.path());
      // Exactly one kept file is expected here. The empty path avoids reading the front of an
      // empty list when that expectation has already failed.
      general_lines.push_back("WARNING tovik.ingestion.manifest: kept the unreadable manifest as " +
                              (kept.empty() ? fs::path() : kept.front()).string());
    }
    // Warnings about single entries, such as a missing id, come after those about the file and
    // must be the same for both plans.
    for (const std::string& line : general_log.lines()) general_lines.push_back(line);
    EXPECT_EQ(planned_lines, general_lines) << text;
  }
}

TEST(Manifest, ScanOfTheSampleTree) {
  // Hash mode makes the result independent of the modification times the sample files happen to
  // have.
  const auto sigs = manifest::scan_signatures(tovik::testing::corpus_fixture("code"), true);
  EXPECT_EQ(sigs.size(), 10u);
  EXPECT_EQ(sigs.begin().key(), "Billing/Invoice.cs");
  // The prefix shows that each value was made in hash mode, not from size and time.
  for (auto it = sigs.begin(); it != sigs.end(); ++it) EXPECT_THAT(it.value().get<std::string>(), ::testing::StartsWith("h:"));
}

}  // namespace

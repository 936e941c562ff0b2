// tovik-ingest end to end: staged sources whose folder moved, and how far a run trusts the
// converter's word about what changed since the conversion it last ingested.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "support/build_paths.h"
#include "support/corpus_files.h"
#include "tovik/preingest/source_index.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A staged source whose folder moved keeps its old key registered beside the new one, and both
// serve its documents: every run says so and names the command that forgets the old key; once it
// is forgotten, the next run removes the old copy's documents. When a source's staged copy is gone
// with its folder, the run says that its documents go, and removes them.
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
  CliRun r = ingest(new_place);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 0 changed, 2 removed (of 2 file(s))."));
  EXPECT_THAT(r.err, Not(HasSubstr("Staged source '")));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), (std::set<std::string>{new_key + "/a.md", new_key + "/b.md"}));

  // It moves again, and its staged copy goes with the folder it was converted from.
  const stdfs::path newer_place = h.root() / "newer" / "handbook";
  const std::string newer_key = tovik::preingest::source_key(newer_place);
  const std::string new_path = tovik::preingest::resolve_source(new_place).string();
  stdfs::rename(h.root() / "new", h.root() / "newer");
  stdfs::remove_all(h.home() / "staging" / "larkspur" / "specs" / new_key);
  const std::string gone = "its staged copy is gone as well, so an ingest of the axis removes the documents it gave";
  // Its documents are every document of the axis, so the removal asks for --yes.
  r = h.run({"specs", "--path", newer_place.string(), "--project", "larkspur", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Staged source '" + new_key + "' was converted from " + new_path +
                               ", which no longer exists: " + gone + ". Forget it with: tovik-convert --axis specs "
                               "--project larkspur --forget " + new_key));
  EXPECT_THAT(r.err, Not(HasSubstr("still ingested")));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), (std::set<std::string>{newer_key + "/a.md", newer_key + "/b.md"}));
  EXPECT_THAT(h.run_program(convert, {"--status", "--axis", "specs", "--project", "larkspur"}).out,
              HasSubstr("    folder      : MISSING — " + gone + ". Forget it with: "));
}

// A source index that cannot be read (a write cut short) is set aside when a conversion records a
// source, and the new index lists that source alone. The other sources it listed are still staged,
// but no run can see them: none of their documents is removed, incremental or --full, and every run
// says so, naming the index and the copy set aside, until the index is restored.
TEST(IngestE2E, ASourceIndexThatCannotBeReadRemovesNothingOfTheSourcesItListed) {
  IngestHome h;
  const stdfs::path handbook = h.root() / "handbook";
  tovik::testing::write_file(handbook / "a.md", "# A\n\nThe ledger closes at midnight.\n");
  const std::vector<std::string> run_handbook = {"specs", "--path", handbook.string(), "--project", "larkspur"};
  ASSERT_EQ(h.ingest("specs", "specs").status, 0);
  ASSERT_EQ(h.run(run_handbook).status, 0);
  const std::set<std::string> both = stored_doc_ids(h, "001_dev_specs");
  ASSERT_EQ(both.size(), 8u);
  const stdfs::path index = h.home() / "staging" / "larkspur" / "specs.sources.json";
  const std::string whole = tovik::util::fs::read_file(index);
  tovik::util::fs::atomic_write(index, whole.substr(0, whole.size() / 2));

  const std::string unseen = "The staging source index " + index.string() +
                             " does not list 1 staged source(s) still under " +
                             (h.home() / "staging" / "larkspur" / "specs").string() + " (" +
                             tovik::preingest::source_key(h.sample() / "specs") +
                             "): this run removed none of their 7 document(s). It could not be read and was set aside "
                             "as " + index.string() + ".unreadable-";
  const std::string restore = "; to restore it, repair that copy (it names each source's folder) and move it back to " +
                              index.string() + ", or convert each of those sources again (tovik-ingest specs --project "
                              "larkspur --path <its folder>); if they are gone for good, remove their staged files "
                              "(tovik-convert --axis specs --project larkspur --prune-orphans) and the next run "
                              "removes their documents.";
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--full"}, {}}) {
    std::vector<std::string> args = run_handbook;
    args.insert(args.end(), mode.begin(), mode.end());
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(unseen)) << r.err;
    EXPECT_THAT(r.err, HasSubstr(restore));
    EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), both);
  }

  // Restored as the line says: the copy repaired and moved back. Every source is seen again.
  for (const auto& entry : stdfs::directory_iterator(index.parent_path())) {
    if (entry.path().filename().string().starts_with("specs.sources.json.unreadable-")) stdfs::remove(entry.path());
  }
  tovik::util::fs::atomic_write(index, whole);
  const CliRun r = h.run(run_handbook);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("does not list")));
  EXPECT_THAT(h.ingest("specs", "specs").err, HasSubstr("Specs up to date — 8 file(s), 0 changed."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), both);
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

}  // namespace
}  // namespace tovik::testing::ingest_e2e

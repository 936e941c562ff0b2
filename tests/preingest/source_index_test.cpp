// Source keys, the source index file and the staged-path filters.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>

#include "support/temp_dir.h"
#include "tovik/preingest/source_index.h"
#include "tovik/preingest/source_upkeep.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

TEST(SourceKey, SlugAndDigest) {
  EXPECT_EQ(key_from_resolved("C:\\Docs\\Customer Onboarding FAQ (old)", true), "customer-onboarding-faq-53031542");
  EXPECT_EQ(key_from_resolved("C:\\", true).substr(0, 4), "src-");
  EXPECT_EQ(key_from_resolved("/data/Архив").substr(0, 4), "src-");
  // Case-sensitive file systems keep two folders apart that differ in case only.
  EXPECT_NE(key_from_resolved("/data/Docs"), key_from_resolved("/data/docs"));
  EXPECT_EQ(key_from_resolved("/data/Docs").substr(0, 5), "docs-");
}

TEST(SourceKey, SameFolderBySeveralNamesGivesOneKey) {
  TempDir dir;
  stdfs::create_directories(dir / "real" / "specs");
  stdfs::create_symlink(dir / "real", dir / "link");
  util::env::ScopedVar home("HOME", dir.path().string());
  const std::string key = source_key(dir / "real" / "specs");
  EXPECT_EQ(source_key(dir / "link" / "specs"), key);
  EXPECT_EQ(source_key(dir / "real" / "x" / ".." / "specs"), key);
  EXPECT_EQ(source_key("~/real/specs"), key);
  EXPECT_TRUE(is_valid_key(key));
}

TEST(SourceKey, KeysAreCheckedBeforeTheyBecomePathComponents) {
  for (const char* bad : {"..", "../x-0123abcd", "a/b-0123abcd", "-a-0123abcd", "a--b-0123abcd", "a-0123ABCD", "a-123",
                          ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_key(bad));
    EXPECT_THROW(source_staging_dir("p", "specs", bad), InvalidKeyError);
  }
  EXPECT_TRUE(is_valid_key("src-0123abcd"));
}

class SourceIndexTest : public ::testing::Test {
 protected:
  TempDir dir;
  util::env::ScopedVar staging{"TOVIK_STAGING_DIR", (dir / "staging").string()};
  stdfs::path file() const { return index_path("demo", "specs"); }
};

TEST_F(SourceIndexTest, WrittenFormIsByteExact) {
  save_index("demo", "specs", nlohmann::json::object());
  EXPECT_EQ(util::fs::read_file(file()), "{\n  \"sources\": {},\n  \"version\": 1\n}");
  nlohmann::json sources = {{"zeta-00000001", {{"path", "/d/Ünïcode"}, {"last_convert", "2024-05-01T09:30:00Z"}, {"file_count", 3}}},
                            {"alpha-00000002", {{"path", "/d/a"}, {"last_convert", "2024-05-01T09:30:00Z"}, {"file_count", 0}}}};
  save_index("demo", "specs", sources);
  EXPECT_EQ(util::fs::read_file(file()),
            "{\n  \"sources\": {\n    \"alpha-00000002\": {\n      \"file_count\": 0,\n      \"last_convert\": "
            "\"2024-05-01T09:30:00Z\",\n      \"path\": \"/d/a\"\n    },\n    \"zeta-00000001\": {\n      "
            "\"file_count\": 3,\n      \"last_convert\": \"2024-05-01T09:30:00Z\",\n      \"path\": "
            "\"/d/\\u00dcn\\u00efcode\"\n    }\n  },\n  \"version\": 1\n}");
}

TEST_F(SourceIndexTest, LoadingToleratesMissingDamagedAndForeignFiles) {
  util::log::LogCapture logs;
  EXPECT_TRUE(load_index("demo", "specs").empty());
  stdfs::create_directories(file().parent_path());
  struct Case {
    const char* text;
    bool warns;
  };
  for (const Case& c : {Case{"{not json", true}, {"[1]", false}, {"{\"version\": 2, \"sources\": {\"k\": {}}}", false},
                        {"{\"sources\": {\"k\": {}}}", false}, {"{\"version\": 1, \"sources\": []}", false}}) {
    SCOPED_TRACE(c.text);
    logs.clear();
    util::fs::atomic_write(file(), c.text);
    EXPECT_TRUE(load_index("demo", "specs").empty());
    EXPECT_EQ(logs.messages().size(), c.warns ? 1u : 0u);
  }
}

TEST_F(SourceIndexTest, RecordReplacesDropRemoves) {
  util::log::LogCapture logs;
  stdfs::create_directories(file().parent_path());
  util::fs::atomic_write(file(), "{broken");
  stdfs::create_directories(dir / "docs");
  const std::string key = record_source("demo", "specs", dir / "docs", 4);
  // The unreadable index was kept aside, not silently replaced.
  std::vector<std::string> kept;
  for (const auto& e : stdfs::directory_iterator(file().parent_path())) {
    if (e.path().filename().string().starts_with("specs.sources.json.unreadable-")) kept.push_back(util::fs::read_file(e.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"{broken"});
  EXPECT_EQ(record_source("demo", "specs", dir / "docs", 7), key);
  const auto index = load_index("demo", "specs");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[key]["file_count"], 7);
  EXPECT_EQ(index[key]["path"], stdfs::canonical(dir / "docs").string());
  EXPECT_EQ(index[key]["last_convert"].get<std::string>().size(), 20u);
  const std::string before = util::fs::read_file(file());
  drop_source("demo", "specs", "other-00000000");
  EXPECT_EQ(util::fs::read_file(file()), before);
  drop_source("demo", "specs", key);
  EXPECT_TRUE(known_keys("demo", "specs").empty());
  drop_source("demo", "bugs", key);
  EXPECT_FALSE(stdfs::exists(index_path("demo", "bugs")));
}

TEST_F(SourceIndexTest, FilterAndOrphans) {
  const stdfs::path root = dir / "axis";
  const std::set<std::string> keys = {"k-00000000"};
  const auto accept = staged_path_filter(root, keys);
  EXPECT_TRUE(accept(root / "k-00000000" / "a.md"));
  EXPECT_TRUE(accept(root / "k-00000000" / "sub" / "b.md"));
  for (const auto& refused : {root / "a.md", root / "k-00000000", root / "other" / "a.md", root, dir / "elsewhere" / "k-00000000" / "a.md"}) {
    EXPECT_FALSE(accept(refused)) << refused;
  }
  // Spellings of one path: doubled separators and "." components name the same place.
  const std::string r = root.native();
  for (const std::string& same : {"/" + r + "/k-00000000//a.md", r + "/./k-00000000/./sub/b.md", r + "/k-00000000/a.md/"}) {
    EXPECT_TRUE(accept(same)) << same;
  }
  for (const std::string& other : {r + "/k-00000000/", r + "//k-00000000/.", r + "/k-0000000/a.md", r.substr(1) + "/k-00000000/a.md"}) {
    EXPECT_FALSE(accept(other)) << other;
  }
  const auto relative = staged_path_filter("axis", keys);
  EXPECT_TRUE(relative("./axis//k-00000000/a.md"));
  EXPECT_FALSE(relative("/axis/k-00000000/a.md"));
  EXPECT_TRUE(orphan_paths(root, keys).empty());
  stdfs::create_directories(root / "k-00000000" / "empty");
  stdfs::create_directories(root / "Zeta");
  std::ofstream(root / "k-00000000" / "a.md") << "a";
  std::ofstream(root / "alpha.md") << "a";
  EXPECT_THAT(orphan_paths(root, keys), ElementsAre(root / "alpha.md", root / "Zeta"));
  // What a conversion leaves beside a subtree is its own to remove, not an orphan; a name that only
  // looks like it is.
  for (const char* name : {"k-00000000.building-12", "k-00000000.old-3", "k-00000000.old-x", "k-00000000.old-"}) {
    stdfs::create_directories(root / name);
  }
  EXPECT_THAT(orphan_paths(root, keys), ElementsAre(root / "alpha.md", root / "k-00000000.old-", root / "k-00000000.old-x",
                                                    root / "Zeta"));
  EXPECT_EQ(conversion_leftover_pid("k-00000000.building-12"), 12);
  EXPECT_EQ(conversion_leftover_pid(".old-12"), std::nullopt);
}

// An index entry for a folder registered from `path`.
nlohmann::json registered_at(const stdfs::path& path) { return {{"file_count", 1}, {"path", path.string()}}; }

// The keys overlapping_sources finds for `folder`: the same folder, those it lies inside, those it holds.
std::vector<std::vector<std::string>> overlap_keys(const nlohmann::json& index, const stdfs::path& folder) {
  const Overlaps overlaps = overlapping_sources(index, folder);
  std::vector<std::vector<std::string>> keys;
  for (const auto* sources : {&overlaps.same, &overlaps.outer, &overlaps.inner}) {
    keys.emplace_back();
    for (const auto& source : *sources) keys.back().push_back(source.key);
  }
  return keys;
}

// Which registered folders a folder overlaps: those it lies inside and those it holds, as a
// conversion of the outer one would stage the inner one's files. A folder below another only
// through an excluded folder, a folder that is gone and the folder itself overlap nothing.
TEST(SourceOverlap, InsideAndHoldingButNotThroughExcludedFoldersNorGoneOnes) {
  TempDir dir;
  const stdfs::path root = stdfs::canonical(dir.path());
  for (const char* folder : {"docs/adr/old", "docs/build/adr", "docs-old", "elsewhere"}) stdfs::create_directories(root / folder);
  // Each registered under the key its folder gives, so that a folder's own entry is its own.
  const auto key = [&root](const stdfs::path& relative) { return key_from_resolved((root / relative).string()); };
  const std::string docs = key("docs"), adr = key("docs/adr"), built_adr = key("docs/build/adr"), old = key("docs-old");
  const nlohmann::json index = {{docs, registered_at(root / "docs")},
                                {adr, registered_at(root / "docs" / "adr")},
                                {built_adr, registered_at(root / "docs" / "build" / "adr")},
                                {key("docs/adr/gone"), registered_at(root / "docs" / "adr" / "gone")},
                                {old, registered_at(root / "docs-old")},
                                {"broken-00000006", {{"file_count", 1}}}};
  struct Case {
    stdfs::path folder;
    std::vector<std::string> outer, inner;
  };
  const std::vector<Case> cases = {
      {root / "docs" / "adr" / "old", {adr, docs}, {}},
      {root / "docs" / "adr", {docs}, {}},
      {root / "docs", {}, {adr}},
      {root, {}, {adr, docs, old}},
      {root / "docs" / "build", {}, {built_adr}},
      {root / "docs" / "build" / "adr" / "x", {built_adr}, {}},
      {root / "elsewhere", {}, {}},
      {root / "doc", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(overlap_keys(index, c.folder), (std::vector<std::vector<std::string>>{{}, c.outer, c.inner}));
  }
  // Among the registered ones: docs/adr lies inside docs; docs/build/adr inside nothing it is staged by.
  const auto nested = nested_sources(index);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].inner.key, adr);
  EXPECT_EQ(nested[0].outer.key, docs);
}

// A registered folder is compared as it is now: one whose name a link took since (the folder moved,
// a link left at its old name) is the folder the link leads to, under another key; a folder is
// compared by where it lies, whatever name leads to it. Of two keys of one folder, the one whose
// path no longer gives it is the one to forget.
TEST(SourceOverlap, FoldersAreComparedAsTheyAreNowWhateverNameLeadsThere) {
  TempDir dir;
  const stdfs::path root = stdfs::canonical(dir.path());
  stdfs::create_directories(root / "moved" / "notes" / "sub");
  stdfs::create_directory_symlink(root / "moved" / "notes", root / "notes");
  stdfs::create_directory_symlink(root / "moved", root / "alias");
  // Registered when notes/ was still a folder of its own.
  const nlohmann::json index = {{"notes-00000001", registered_at(root / "notes")}};
  struct Case {
    stdfs::path folder;
    std::vector<std::string> same, outer, inner;
  };
  const std::vector<Case> cases = {
      {root / "moved" / "notes", {"notes-00000001"}, {}, {}},
      {root / "alias" / "notes" / "", {"notes-00000001"}, {}, {}},
      {root / "alias" / "notes" / "sub", {}, {"notes-00000001"}, {}},
      {root / "moved" / "x" / ".." / "notes" / "sub", {}, {"notes-00000001"}, {}},
      {root / "alias", {}, {}, {"notes-00000001"}},
      {root / "notes", {"notes-00000001"}, {}, {}},  // the name it was registered by gives another key now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(overlap_keys(index, c.folder), (std::vector<std::vector<std::string>>{c.same, c.outer, c.inner}));
  }
  // Registered again under the key its place now gives: the old key is the one named, whichever
  // sorts first.
  for (const char* old_key : {"notes-00000001", "notes-ffffffff"}) {
    SCOPED_TRACE(old_key);
    const std::string now_key = key_from_resolved((root / "moved" / "notes").string());
    const nlohmann::json both = {{old_key, registered_at(root / "notes")}, {now_key, registered_at(root / "moved" / "notes")}};
    const auto nested = nested_sources(both);
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0].inner.key, old_key);
    EXPECT_EQ(nested[0].outer.key, now_key);
    EXPECT_TRUE(nested[0].same);
    EXPECT_EQ(nested_consequence(nested[0]),
              "is the folder of '" + now_key + "' (" + (root / "moved" / "notes").string() +
                  ") by another name, whose staged copy holds its files too: every document of it is served twice");
  }
}

// A registered folder that is gone is looked for where it may have moved: a registered folder of
// its name, else a folder of its name inside a registered one, whose staged copy then holds its
// files too; the consequence says both serve it.
TEST(VanishedSource, AFolderThatMovedIsLookedForAmongTheRegisteredOnes) {
  TempDir dir;
  const stdfs::path root = stdfs::canonical(dir.path());
  for (const char* folder : {"new/handbook", "docs/adr", "staged/handbook-00000001", "staged/adr-00000003",
                             "staged/notes-00000005"}) {
    stdfs::create_directories(root / folder);
  }
  const nlohmann::json index = {{"handbook-00000001", registered_at(root / "old" / "handbook")},
                                {"handbook-00000002", registered_at(root / "new" / "handbook")},
                                {"adr-00000003", registered_at(root / "adr")},
                                {"docs-00000004", registered_at(root / "docs")},
                                {"notes-00000005", registered_at(root / "notes")}};
  struct Case {
    std::string key;
    std::optional<std::string> twin_key, twin_path;
  };
  const std::vector<Case> cases = {
      {"adr-00000003", "docs-00000004", (root / "docs" / "adr").string()},
      {"handbook-00000001", "handbook-00000002", (root / "new" / "handbook").string()},
      {"notes-00000005", std::nullopt, std::nullopt},
  };
  const auto vanished = vanished_sources(index, root / "staged");
  ASSERT_EQ(vanished.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].key);
    EXPECT_EQ(vanished[i].key, cases[i].key);
    EXPECT_EQ(vanished[i].twin_key, cases[i].twin_key);
    EXPECT_EQ(vanished[i].twin_path, cases[i].twin_path);
  }
  EXPECT_EQ(vanished_consequence(vanished[0]),
            "its last staged copy is still ingested, beside 'docs-00000004' from " + (root / "docs" / "adr").string() +
                " — if that is where it moved, every document of it is served twice");
}

// The refusal names every overlapping source and the way out that unblocks the folder.
TEST(SourceOverlap, TheRefusalNamesItsWayOut) {
  const std::string forget = "tovik-convert --axis specs --project acme --forget ";
  const OverlappingSource docs{"docs-00000001", "/w/docs"}, adr{"adr-00000002", "/w/docs/adr"};
  EXPECT_EQ(overlap_refusal("/w/docs/adr", {.outer = {docs}}, "specs", "acme"),
            "Refusing to stage /w/docs/adr: it lies inside /w/docs (source 'docs-00000001'), whose staged copy holds "
            "its files — the sources of 'specs' of project 'acme' may not overlap, or their documents are stored "
            "twice. Ingest /w/docs instead (tovik-ingest specs --project acme --path /w/docs converts this folder "
            "with it), or forget that source first: " + forget + "docs-00000001. Nothing was staged.");
  EXPECT_EQ(overlap_refusal("/w/docs", {.inner = {adr}}, "specs", "acme"),
            "Refusing to stage /w/docs: it holds /w/docs/adr (source 'adr-00000002'), whose files it would stage "
            "again — the sources of 'specs' of project 'acme' may not overlap, or their documents are stored twice. "
            "Forget that source first, then run again (what a source inside this folder gave comes back from this "
            "folder): " + forget + "adr-00000002. Nothing was staged.");
  // The same folder under another key, ingested by that name when it still gives that key, else
  // that key forgotten; a folder registered itself inside another (remembered before overlaps were
  // refused) goes, and the other serves its files.
  struct Case {
    std::string folder;
    Overlaps overlaps;
    std::string told, way_out;  // after ": it ", and at the end
  };
  const OverlappingSource bound{"docs-00000003", "/w/mnt", false, true}, left{"docs-00000004", "/w/old", true, false};
  const std::vector<Case> cases = {
      {"/w/docs", {.same = {bound}},
       "is the folder of /w/mnt (source 'docs-00000003', by another name), whose staged copy holds its files — ",
       "Ingest /w/mnt instead (tovik-ingest specs --project acme --path /w/mnt converts this folder by that name), or "
       "forget that source first: " + forget + "docs-00000003. Nothing was staged."},
      {"/w/docs", {.same = {left}}, "is the folder of /w/old (source 'docs-00000004'), whose staged copy holds its files",
       "Forget that source first, then run again (what it gave comes back from this folder): " + forget +
           "docs-00000004. Nothing was staged."},
      {"/w/docs/adr", {.outer = {docs}, .registered_key = "adr-00000002"}, "lies inside /w/docs",
       "This folder is registered itself, as source 'adr-00000002', and /w/docs serves its files too: forget this "
       "source and ingest that folder instead: " + forget + "adr-00000002 && tovik-ingest specs --project acme "
       "--path /w/docs. Nothing was staged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    const std::string refusal = overlap_refusal(c.folder, c.overlaps, "specs", "acme");
    EXPECT_THAT(refusal, ::testing::StartsWith("Refusing to stage " + c.folder + ": it " + c.told));
    EXPECT_THAT(refusal, ::testing::EndsWith(c.way_out));
  }
  EXPECT_THAT(overlap_refusal("/w/docs/x", {.outer = {docs}, .inner = {adr}}, "specs", "acme"),
              ::testing::HasSubstr("Forget those sources first, then run again (what a source inside this folder gave "
                                   "comes back from this folder): " + forget + "docs-00000001 && " + forget +
                                   "adr-00000002. Nothing was staged."));
}

}  // namespace
}  // namespace tovik::preingest

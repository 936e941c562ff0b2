/*
 * Checks how source bindings are judged due, written to sources.json, read back and changed. Each
 * test that touches the store works on a real file in its own temporary folder, mostly by putting
 * bindings, changing them and then comparing the file's text or the loaded records. Two rules run
 * through the tests: a binding is identified by project and kind together, and every change
 * rewrites the file from what could be read of it. That is why records that do not fit are dropped
 * at the next write, and why a file that cannot be read at all stops writers while readers get an
 * empty list.
 */
#include "tovik/sources/binding_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace src = tovik::sources;
namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovik::testing::TempDir;

namespace {

std::string file_text(const TempDir& dir) { return tovik::util::fs::read_file(dir / "sources.json"); }

// Only project and kind are set, so the rest keep their defaults, which the format test spells
// out: enabled, interval 3600, location cloud, no last run.
src::SourceBinding binding(const std::string& project, const std::string& kind) {
  src::SourceBinding b;
  b.project = project;
  b.kind = kind;
  return b;
}

// Keeps order and duplicates, so a test can check both.
std::vector<std::string> keys_of(const std::vector<src::SourceBinding>& bindings) {
  std::vector<std::string> keys;
  for (const auto& b : bindings) keys.push_back(b.key());
  return keys;
}

TEST(SourceBindingDue, FollowsEnabledIntervalAndLastRun) {
  struct Case {
    bool enabled;
    long long interval;
    std::optional<double> last_run;
    double now;
    bool due;
  };
  // A binding is due when it is enabled, its interval is above zero and it has either no last run
  // or one at least an interval old. With a last run at 100 and an interval of 60, 159.5 is too
  // early and 160.0 is due. An interval of 0 or -5 turns the schedule off, even for a binding that
  // has not run yet.
  const Case cases[] = {
      {true, 3600, std::nullopt, 0.0, true}, {true, 60, 100.0, 159.5, false}, {true, 60, 100.0, 160.0, true},
      {true, 0, std::nullopt, 1e9, false},   {true, -5, 1.0, 1e9, false},     {false, 3600, std::nullopt, 1e9, false},
  };
  for (const auto& c : cases) {
    src::SourceBinding b = binding("acme", "code");
    b.enabled = c.enabled;
    b.interval = c.interval;
    b.last_run = c.last_run;
    EXPECT_EQ(b.is_due(c.now), c.due) << c.interval << " " << c.now;
  }
  EXPECT_EQ(binding("acme", "devops").key(), "acme::devops");
}

TEST(SourceBindingStore, WritesTheExactFileFormat) {
  TempDir dir;
  src::SourceBinding code = binding("b", "code");
  code.config = {{"path", "/src/b"}};
  code.location = "local";
  code.interval = 0;
  // The quarter second has an exact binary form, so the text and the value read back can be
  // compared for equality.
  code.last_run = 1700000000.25;
  src::SourceBinding devops = binding("a", "devops");
  // The keys are given out of order and must come out sorted at each level. The empty braces
  // become null, and the emoji, which lies beyond 16 bits, becomes a surrogate pair of two
  // escapes.
  devops.config = {{"root_id", 42}, {"org", "Caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"nested", {{"z", 1}, {"a", {}}}}};
  // The binding with key b::code is put first, so the file shows that records are sorted by key
  // and not by time of arrival.
  src::put_binding(dir.path(), code);
  src::put_binding(dir.path(), devops);
  EXPECT_EQ(file_text(dir),
            "{\n"
            "  \"a::devops\": {\n"
            "    \"config\": {\n"
            "      \"nested\": {\n"
            "        \"a\": null,\n"
            "        \"z\": 1\n"
            "      },\n"
            "      \"org\": \"Caf\\u00e9 \\ud83d\\ude00\",\n"
            "      \"root_id\": 42\n"
            "    },\n"
            "    \"enabled\": true,\n"
            "    \"interval\": 3600,\n"
            "    \"kind\": \"devops\",\n"
            "    \"last_run\": null,\n"
            "    \"location\": \"cloud\",\n"
            "    \"project\": \"a\"\n"
            "  },\n"
            "  \"b::code\": {\n"
            "    \"config\": {\n"
            "      \"path\": \"/src/b\"\n"
            "    },\n"
            "    \"enabled\": true,\n"
            "    \"interval\": 0,\n"
            "    \"kind\": \"code\",\n"
            "    \"last_run\": 1700000000.25,\n"
            "    \"location\": \"local\",\n"
            "    \"project\": \"b\"\n"
            "  }\n"
            "}");
  // Loads in file order (ascending key) and reads back equal, non-ASCII included.
  const auto loaded = src::load_bindings(dir.path());
  ASSERT_THAT(keys_of(loaded), ElementsAre("a::devops", "b::code"));
  EXPECT_EQ(loaded[0], devops);
  EXPECT_EQ(loaded[1], code);
}

TEST(SourceBindingStore, MissingFileIsEmptyAndCreatedByTheFirstPut) {
  TempDir dir;
  const stdfs::path store = dir / "nested" / "data";
  tovik::util::log::LogCapture capture;
  // Reading, removing and stamping must all accept a store folder that does not exist, and must
  // not create it. A missing file is a normal state, so unlike an unreadable one it logs nothing.
  EXPECT_TRUE(src::load_bindings(store).empty());
  EXPECT_FALSE(src::remove_binding(store, "acme", "code"));
  src::set_last_run(store, "acme", "code", 5.0);
  EXPECT_FALSE(stdfs::exists(store));
  EXPECT_TRUE(capture.messages().empty());
  auto b = binding("acme", "code");
  src::put_binding(store, b);
  EXPECT_TRUE(stdfs::is_regular_file(store / "sources.json"));
}

// A binding of the same folder is the same source and keeps its last run; a binding of another
// folder is a new source and starts without one. The replaced binding comes back to the caller.
TEST(SourceBindingStore, RelinkKeepsTheStampOnlyForTheSameFolder) {
  TempDir dir;
  auto first = binding("acme", "code");
  first.config = {{"path", "/one"}};
  // The first put replaces nothing, so it returns no binding.
  EXPECT_FALSE(src::put_binding(dir.path(), first));
  src::set_last_run(dir.path(), "acme", "code", 100.0);

  struct Case {
    std::string what;
    std::string path;
    // The stamp the new binding brings along, and the one expected in the store afterwards.
    std::optional<double> given, stored;
  };
  // The cases build on each other in one store. The stamp of 100 survives the first relink to /one
  // and is lost at /two. Going back to /one finds only the stampless /two to inherit from, so it
  // stays empty. A stamp given by the caller, 7.5, is kept although the folder is new.
  const std::vector<Case> cases = {
      {"same folder, other interval", "/one", std::nullopt, 100.0},
      {"another folder", "/two", std::nullopt, std::nullopt},
      {"back to the first folder: the stamp went with the second", "/one", std::nullopt, std::nullopt},
      {"a stamp of its own", "/three", 7.5, 7.5},
  };
  std::string before = "/one";
  for (const auto& c : cases) {
    auto next = binding("acme", "code");
    next.config = {{"path", c.path}};
    next.interval = 60;
    next.last_run = c.given;
    const auto replaced = src::put_binding(dir.path(), next);
    ASSERT_TRUE(replaced) << c.what;
    EXPECT_EQ(replaced->config["path"], before) << c.what;
    EXPECT_EQ(next.last_run, c.stored) << c.what;  // the caller's record carries it too
    auto stored = src::get_binding(dir.path(), "acme", "code");
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->config["path"], c.path) << c.what;
    EXPECT_EQ(stored->interval, 60) << c.what;
    EXPECT_EQ(stored->last_run, c.stored) << c.what;
    before = c.path;
  }
  // A binding that names no folder keeps its stamp on relinking, as one of the same folder does.
  auto board = binding("acme", "devops");
  src::put_binding(dir.path(), board);
  src::set_last_run(dir.path(), "acme", "devops", 5.0);
  auto again = binding("acme", "devops");
  again.interval = 10;
  src::put_binding(dir.path(), again);
  EXPECT_EQ(src::get_binding(dir.path(), "acme", "devops")->last_run, 5.0);
  // Seven puts leave two records, because each relink replaces the one with the same project and
  // kind.
  EXPECT_EQ(src::load_bindings(dir.path()).size(), 2u);
}

// The folder a binding records is absolute and plain, whatever the working directory of the
// scheduler that reads it later.
TEST(SourceBindingStore, AFolderIsRecordedAbsoluteAndPlain) {
  const std::string cwd = stdfs::current_path().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"code/acme//app/./", cwd + "/code/acme/app"},
      {"code/acme/up/../app", cwd + "/code/acme/app"},
      {"/srv/code/acme/", "/srv/code/acme"},
      {"", ""},
  };
  // The test creates none of these folders: a relative path is joined to the working directory,
  // then dots, doubled slashes and the trailing slash are removed. An empty path stays empty and
  // must not turn into the working directory.
  for (const auto& [given, recorded] : cases) EXPECT_EQ(src::folder_as_bound(given), recorded) << given;
}

TEST(SourceBindingStore, RemoveAndStampLeaveTheFileAloneWhenNothingMatches) {
  TempDir dir;
  auto b = binding("acme", "code");
  src::put_binding(dir.path(), b);
  const std::string before = file_text(dir);
  EXPECT_FALSE(src::remove_binding(dir.path(), "other", "code"));
  src::set_last_run(dir.path(), "other", "code", 1.0);
  // Comparing the whole text shows that a stamp for an unknown binding does not add a record.
  EXPECT_EQ(file_text(dir), before);
  EXPECT_TRUE(src::remove_binding(dir.path(), "acme", "code"));
  // Removing the last binding leaves an empty object; the file itself stays.
  EXPECT_EQ(file_text(dir), "{}");
  EXPECT_FALSE(src::get_binding(dir.path(), "acme", "code"));
}

TEST(SourceBindingStore, SkipsRecordsThatDoNotFitAndRefilesUnderTheirOwnKey) {
  TempDir dir;
  // Four of the seven records do not fit: one has an unknown field, one lacks a kind, one has its
  // interval as a string and one is a number. The others load under the key made from their own
  // project and kind, so x::y becomes acme::code.
  dir.write("sources.json", R"({
  "x::y": {"project": "acme", "kind": "code", "config": {"path": "/p"}},
  "extra": {"project": "p1", "kind": "code", "owner": "me"},
  "nokind": {"project": "p2"},
  "badtype": {"project": "p3", "kind": "code", "interval": "60"},
  "notobj": 5,
  "dup1": {"project": "z", "kind": "code", "interval": 1},
  "dup2": {"project": "z", "kind": "code", "interval": 2}
})");
  const auto loaded = src::load_bindings(dir.path());
  EXPECT_THAT(keys_of(loaded), ElementsAre("acme::code", "z::code", "z::code"));
  auto map = src::detail::_as_map(dir.path());
  ASSERT_EQ(map.size(), 2u);
  // Loading returns both z::code records, but the map holds one per key and the later one wins,
  // hence interval 2.
  EXPECT_EQ(map[1].second.interval, 2);

  tovik::util::log::LogCapture capture;
  // Stamping writes the whole map back. This is the moment the four unfit records leave the file,
  // so it has to be logged.
  src::set_last_run(dir.path(), "acme", "code", 3.0);
  EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("dropping 4 record(s)")));
  const auto after = src::load_bindings(dir.path());
  EXPECT_THAT(keys_of(after), ElementsAre("acme::code", "z::code"));
  EXPECT_EQ(after[0].last_run, 3.0);
  EXPECT_EQ(after[1].interval, 2);
}

TEST(SourceBindingStore, UnreadableFileReadsAsEmptyButIsNeverOverwritten) {
  // Text that is not JSON, an array at the top, a byte order mark before the object, and a string
  // with a byte that is not UTF-8.
  const std::vector<std::string> bad_contents = {"not json", "[1, 2]", "\xef\xbb\xbf{}", "{\"a\": \"\xff\"}"};
  for (const auto& content : bad_contents) {
    TempDir dir;
    dir.write("sources.json", content);
    {
      tovik::util::log::LogCapture capture;
      EXPECT_TRUE(src::load_bindings(dir.path()).empty());
      EXPECT_THAT(capture.messages(), ElementsAre("sources.json unreadable at " + (dir / "sources.json").string() +
                                                  " — treating as empty"));
    }
    auto b = binding("acme", "code");
    // Writers start from what they read. If they took this file for empty as load_bindings does,
    // they would replace its contents with a single record, so they throw instead.
    EXPECT_THROW(src::put_binding(dir.path(), b), src::SourcesFileError);
    EXPECT_THROW(src::remove_binding(dir.path(), "acme", "code"), src::SourcesFileError);
    EXPECT_THROW(src::set_last_run(dir.path(), "acme", "code", 1.0), src::SourcesFileError);
    EXPECT_EQ(file_text(dir), content);
  }
  // A folder in the file's place is unreadable too.
  TempDir dir;
  stdfs::create_directories(dir / "sources.json");
  EXPECT_TRUE(src::load_bindings(dir.path()).empty());
  auto b = binding("acme", "code");
  EXPECT_THROW(src::put_binding(dir.path(), b), src::SourcesFileError);
}

TEST(SourceBindingStore, ConcurrentWritersLoseNothing) {
  TempDir dir;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The thread number is captured by value because the loop goes on changing w while the threads
    // run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        auto b = binding("p" + std::to_string(w) + "-" + std::to_string(i), "code");
        // Each put reads, changes and rewrites the whole file. Two writers overlapping without a
        // lock would drop each other's records, and the count below would fall short of 4 * 25 =
        // 100.
        src::put_binding(dir.path(), b);
        if (i % 5 == 0) src::set_last_run(dir.path(), b.project, "code", i);
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(src::load_bindings(dir.path()).size(), 100u);
}

}  // namespace

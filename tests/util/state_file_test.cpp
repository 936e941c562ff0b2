#include "tovik/util/state_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/at_once.h"
#include "support/fifo_feeder.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "tovik/util/fs.h"

namespace {

namespace stdfs = std::filesystem;
namespace sf = tovik::util::state_file;
using ::testing::ElementsAre;
using tovik::testing::TempDir;

std::ptrdiff_t entries_in(const stdfs::path& dir) {
  return std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator());
}

TEST(StateFile, ReadTellsMissingReadUnreadableAndNotJsonApart) {
  TempDir dir;
  tovik::util::fs::atomic_write(dir / "good.json", R"({"a": 1})");
  tovik::util::fs::atomic_write(dir / "torn.json", R"({"a": [1, 2)");  // cut short by a crash
  tovik::util::fs::atomic_write(dir / "empty.json", "");
  stdfs::create_directories(dir / "folder.json");  // exists, but no file can be read there
  // Refused, never waited on; a reader that opened it would read the record.
  const tovik::testing::FifoFeeder fifo(dir / "fifo.json", R"({"a": 1})");

  struct Case {
    const char* name;
    sf::Status status;
  };
  for (const Case& c : {Case{"absent.json", sf::Status::Missing}, Case{"good.json", sf::Status::Read},
                        Case{"torn.json", sf::Status::NotJson}, Case{"empty.json", sf::Status::NotJson},
                        Case{"folder.json", sf::Status::Unreadable}, Case{"fifo.json", sf::Status::Unreadable}}) {
    const auto parsed = sf::read_json(dir / c.name);
    EXPECT_EQ(parsed.status, c.status) << c.name;
    EXPECT_EQ(sf::read_ordered_json(dir / c.name).status, c.status) << c.name;
    if (c.status == sf::Status::NotJson || c.status == sf::Status::Unreadable) {
      EXPECT_FALSE(parsed.reason.empty()) << c.name;
      EXPECT_EQ(parsed.reason.find('\n'), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(fifo.reads(), 0);
  EXPECT_EQ(sf::read_json(dir / "good.json").value, (nlohmann::json{{"a", 1}}));
  // The plain reader gives the bytes of what the JSON readers refuse.
  const sf::Contents torn = sf::read(dir / "torn.json");
  EXPECT_EQ(torn.status, sf::Status::Read);
  EXPECT_EQ(torn.text, R"({"a": [1, 2)");
  EXPECT_EQ(sf::read(dir / "absent" / "deeper.json").status, sf::Status::Missing);
}

// A state file is read only when it is a regular file: a FIFO in its place is
// refused at once, never waited on (the feeder answers a reader that opens it,
// so a reader that would wait reads its content instead of hanging the test).
TEST(StateFile, ReadBytesRefusesAnythingButARegularFileWithoutWaiting) {
  TempDir dir;
  tovik::util::fs::atomic_write(dir / "state.json", "{}");
  stdfs::create_symlink(dir / "state.json", dir / "link.json");
  stdfs::create_directory(dir / "folder.json");
  const tovik::testing::FifoFeeder fifo(dir / "fifo.json", "{}");
  struct Case {
    const char* name;
    std::optional<std::string> refusal;  // nullopt: read
  };
  for (const Case& c : {Case{"state.json", std::nullopt}, Case{"link.json", std::nullopt},
                        Case{"fifo.json", "it is a FIFO, not a regular file"},
                        Case{"folder.json", "it is a folder, not a regular file"},
                        Case{"/dev/null", "it is a device, not a regular file"}}) {
    const stdfs::path file = std::string_view(c.name).starts_with("/") ? stdfs::path(c.name) : dir / c.name;
    try {
      const std::string text = sf::read_bytes(file);
      EXPECT_FALSE(c.refusal) << c.name << " was read";
      EXPECT_EQ(text, "{}") << c.name;
    } catch (const sf::NotRegularFile& e) {
      ASSERT_TRUE(c.refusal) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), "cannot read '" + file.string() + "': " + *c.refusal);
      EXPECT_FALSE(e.not_found()) << c.name;
      EXPECT_EQ(e.path(), file);
    }
  }
  EXPECT_EQ(fifo.reads(), 0);
  try {
    sf::read_bytes(dir / "absent.json");
    ADD_FAILURE() << "no error";
  } catch (const tovik::util::fs::FsError& e) {
    EXPECT_TRUE(e.not_found());
    EXPECT_EQ(dynamic_cast<const sf::NotRegularFile*>(&e), nullptr);
  }
}

// Only temp files whose writer has certainly ended are leftovers: not this
// process's, not a running process's, never a link or a folder, never a name
// util::fs::atomic_write does not make.
TEST(StateFile, DeadWritersTempFilesAreThoseOfEndedWritersOnly) {
  TempDir dir;
  const std::string dead = tovik::testing::ended_pid(), own = std::to_string(::getpid());
  const std::vector<std::string> names = {
      "projects.json.tmp." + dead + "-abcdefgh",                 // a dead writer's: found
      "md_manifest_001_dev_specs.json.tmp." + dead + "-0123abcd",  // found
      "embeddings.json.tmp." + own + "-abcdefgh",                // this process's
      "embeddings.json.tmp.1-abcdefgh",                          // a running process's
      "projects.json.tmp." + dead + "-ABCDEFGH",                 // no name atomic_write makes
      "projects.json.tmp",
      "projects.json"};
  for (const std::string& name : names) dir.write(name, "x");
  stdfs::create_directory(dir / ("graph.tmp." + dead + "-abcdefgh"));
  stdfs::create_symlink(dir / "projects.json", dir / ("sources.json.tmp." + dead + "-abcdefgh"));

  EXPECT_THAT(sf::dead_writers_temp_files(dir.path()),
              ElementsAre(dir / ("md_manifest_001_dev_specs.json.tmp." + dead + "-0123abcd"),
                          dir / ("projects.json.tmp." + dead + "-abcdefgh")));
  EXPECT_THAT(sf::dead_writers_temp_files(dir.path(), [](std::string_view name) { return name.starts_with("md_"); }),
              ElementsAre(dir / ("md_manifest_001_dev_specs.json.tmp." + dead + "-0123abcd")));
  EXPECT_TRUE(sf::dead_writers_temp_files(dir / "absent").empty());
}

TEST(StateFile, AFileWithoutReadPermissionIsUnreadableNotMissing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  tovik::util::fs::atomic_write(dir / "state.json", "{}");
  ::chmod((dir / "state.json").c_str(), 0);
  const sf::Contents contents = sf::read(dir / "state.json");
  EXPECT_EQ(contents.status, sf::Status::Unreadable);
  EXPECT_EQ(contents.code, std::errc::permission_denied);
}

TEST(StateFile, KeepAsideNeverReplacesAnEarlierKeptFile) {
  TempDir dir;
  const stdfs::path file = dir / "state.json";
  std::vector<stdfs::path> kept;
  for (const char* content : {"first {", "second {", "third {"}) {
    tovik::util::fs::atomic_write(file, content);
    kept.push_back(sf::keep_aside(file));
    EXPECT_FALSE(stdfs::exists(file));
  }
  // All three survive, whatever second they fell in; each under the one rule.
  EXPECT_EQ(tovik::util::fs::read_file(kept[0]), "first {");
  EXPECT_EQ(tovik::util::fs::read_file(kept[1]), "second {");
  EXPECT_EQ(tovik::util::fs::read_file(kept[2]), "third {");
  for (const stdfs::path& path : kept) {
    EXPECT_EQ(path.parent_path(), dir.path());
    const std::string name = path.filename().string();
    EXPECT_TRUE(name.starts_with("state.json.unreadable-")) << name;
    EXPECT_EQ(name.find(':'), std::string::npos) << name;
  }
  EXPECT_EQ(entries_in(dir.path()), 3);
  EXPECT_THROW(sf::keep_aside(dir / "gone.json"), tovik::util::fs::FsError);
  // The latest copy is the last one kept; within one second "-10" comes after "-9".
  EXPECT_EQ(sf::latest_kept_aside(file), kept[2]);
  EXPECT_EQ(sf::latest_kept_aside(dir / "gone.json"), std::nullopt);
  for (const char* suffix : {"-9", "-10"}) {
    tovik::util::fs::atomic_write(dir / ("state.json.unreadable-29991231T235959Z" + std::string(suffix)), "{");
  }
  EXPECT_EQ(sf::latest_kept_aside(file), dir / "state.json.unreadable-29991231T235959Z-10");
}

TEST(StateFile, UpdateWritesWhatTheChangeReturnsAndNothingWhenItRefuses) {
  TempDir dir;
  const stdfs::path file = dir / "new" / "state.txt";
  sf::update(file, [](const sf::Contents& contents) {
    EXPECT_EQ(contents.status, sf::Status::Missing);
    return std::optional<std::string>("one");
  });
  EXPECT_EQ(tovik::util::fs::read_file(file), "one");

  sf::update(file, [](const sf::Contents& contents) -> std::optional<std::string> {
    EXPECT_EQ(contents.text, "one");
    return std::nullopt;
  });
  EXPECT_EQ(tovik::util::fs::read_file(file), "one");

  EXPECT_THROW(sf::update(file, [](const sf::Contents&) -> std::optional<std::string> {
                 throw std::runtime_error("refused");
               }),
               std::runtime_error);
  EXPECT_EQ(tovik::util::fs::read_file(file), "one");
  // Only the file and its lock: no temporary file is left behind.
  EXPECT_EQ(entries_in(file.parent_path()), 2);
  EXPECT_TRUE(stdfs::exists(tovik::util::fs::lock_path_for(file)));
}

TEST(StateFile, ConcurrentUpdatesFromSeveralProcessesLoseNothing) {
  TempDir dir;
  const stdfs::path counter = dir / "counter";
  constexpr int kProcesses = 4;
  constexpr int kPerProcess = 25;
  const int failed = tovik::testing::failures_at_once(kProcesses, [&] {
    for (int i = 0; i < kPerProcess; ++i) {
      sf::update(counter, [](const sf::Contents& contents) {
        const int value = contents.status == sf::Status::Read ? std::stoi(contents.text) : 0;
        return std::optional<std::string>(std::to_string(value + 1));
      });
    }
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(tovik::util::fs::read_file(counter), std::to_string(kProcesses * kPerProcess));
}

}  // namespace

#include "tovik/util/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/at_once.h"
#include "support/temp_dir.h"
#include "tovik/util/fs.h"

namespace {

namespace stdfs = std::filesystem;
namespace sf = tovik::util::state_file;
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

  struct Case {
    const char* name;
    sf::Status status;
  };
  for (const Case& c : {Case{"absent.json", sf::Status::Missing}, Case{"good.json", sf::Status::Read},
                        Case{"torn.json", sf::Status::NotJson}, Case{"empty.json", sf::Status::NotJson},
                        Case{"folder.json", sf::Status::Unreadable}}) {
    const auto parsed = sf::read_json(dir / c.name);
    EXPECT_EQ(parsed.status, c.status) << c.name;
    EXPECT_EQ(sf::read_ordered_json(dir / c.name).status, c.status) << c.name;
    if (c.status == sf::Status::NotJson || c.status == sf::Status::Unreadable) {
      EXPECT_FALSE(parsed.reason.empty()) << c.name;
      EXPECT_EQ(parsed.reason.find('\n'), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(sf::read_json(dir / "good.json").value, (nlohmann::json{{"a", 1}}));
  // The plain reader gives the bytes of what the JSON readers refuse.
  const sf::Contents torn = sf::read(dir / "torn.json");
  EXPECT_EQ(torn.status, sf::Status::Read);
  EXPECT_EQ(torn.text, R"({"a": [1, 2)");
  EXPECT_EQ(sf::read(dir / "absent" / "deeper.json").status, sf::Status::Missing);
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

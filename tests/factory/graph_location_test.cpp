/*
 * Pins down where a project's graph folder goes, when files lying directly in the shared base
 * folder cause a warning, and which setting texts count as true. The warning tests lay out a real
 * folder tree in a temporary directory, start capturing the log, call the check with a project
 * folder and read the captured messages back. The tree has to be complete before the call, since
 * the outcome depends on what is on disk.
 */
#include "tovik/factory/graph_location.h"

#include "support/temp_dir.h"
#include "tovik/util/log.h"

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>

namespace tovik::factory {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(GraphLocation, BaseIsGraphDirOrPersistDirGraph) {
  // Without a graph folder of its own, the path gets a "graph" level under the persist folder; a
  // given one replaces both, so /data drops out.
  EXPECT_EQ(graph_dir_in("/data", std::nullopt, "001"), fs::path("/data/graph/001"));
  EXPECT_EQ(graph_dir_in("/data", fs::path("/g"), "001"), fs::path("/g/001"));
}

struct LegacyCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::string expected_kind;  // empty: no warning
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LegacyCase.
void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.name; }

class LegacyLayout : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyLayout, WarnsOnlyForFlatGraphFiles) {
  const LegacyCase& c = GetParam();
  TempDir home;
  const fs::path base = home / "graph";
  fs::create_directories(base);
  for (const auto& file : c.files) touch(base / file);
  for (const auto& folder : c.folders) fs::create_directories(base / folder);
  util::log::LogCapture capture;
  // The folder "002" is deliberately not created, because an existing project folder silences the
  // warning.
  warn_on_legacy_graph_layout(base / "002");
  const auto messages = capture.messages();
  if (c.expected_kind.empty()) {
    EXPECT_TRUE(messages.empty());
  } else {
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 matches only at the start, so the text after this prefix is free to
    // change.
    EXPECT_EQ(messages[0].rfind("Found legacy graph files (" + c.expected_kind + ") directly in " + base.string() +
                                    ". The graph is now namespaced per project (" + (base / "002").string() + ")",
                                0),
              0u)
        << messages[0];
  }
}

// When both kinds are present, *.kz is the one reported. nodes.kzip counts as that kind too, so
// the match is wider than the exact extension, and a folder named graph.db does not count. The
// names become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LegacyLayout,
                         ::testing::Values(LegacyCase{"flat_db", {"graph.db"}, {}, "graph.db"},
                                           LegacyCase{"kz_wins", {"old.kz", "graph.db"}, {}, "*.kz"},
                                           LegacyCase{"kz_suffix", {"nodes.kzip"}, {}, "*.kz"},
                                           LegacyCase{"db_folder", {}, {"graph.db"}, ""},
                                           LegacyCase{"clean", {"notes.txt"}, {"001"}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GraphLocation, SilentWhenProjectDirExistsOrBaseMissing) {
  TempDir home;
  // This file would cause a warning for a project folder that does not exist; here "003" exists,
  // which keeps the first call quiet.
  touch(home / "graph.db");
  fs::create_directories(home / "003");
  util::log::LogCapture capture;
  warn_on_legacy_graph_layout(home / "003");
  warn_on_legacy_graph_layout(home / "missing" / "004");
  EXPECT_TRUE(capture.messages().empty());
}

TEST(GraphLocation, TruthySpellings) {
  // Case and surrounding blanks are ignored, but the words are a fixed set: "y" and "2" are not in
  // it.
  for (const char* yes : {"1", "true", " Yes ", "ON"}) EXPECT_TRUE(detail::_truthy(std::string(yes))) << yes;
  for (const char* no : {"2", "y", "", "off"}) EXPECT_FALSE(detail::_truthy(std::string(no))) << no;
  EXPECT_FALSE(detail::_truthy(std::nullopt));
}

}  // namespace
}  // namespace tovik::factory

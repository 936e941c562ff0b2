/*
 * Checks how an ingest run picks its source path and which staged files it accepts, using real
 * temporary folders and captured log lines. Staging points TOVIK_STAGING_DIR at a fresh folder, so
 * the guard functions find their tree and source index through the environment. A test lays out
 * files and registered keys first, then builds the filter with _staged_filter, and may pass that
 * filter on to _count_staged_files or _check_full_threshold. Log text is compared as closely as
 * return values, so rewording a message can break these tests.
 */
#include "tovik/commands/ingest/staging_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace cli = tovik::cli;
namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;
using tovik::util::log::LogCapture;

namespace {

// A staging root with an index of registered keys for (acme, specs).
struct Staging {
  // Must stay the first member: the initialisers of staging_var and axis_root both read dir, and
  // members are initialised in declaration order. Being destroyed last, the folder also outlives
  // the variable that names it.
  TempDir dir;
  ScopedVar staging_var{"TOVIK_STAGING_DIR", dir.path().string()};
  stdfs::path axis_root = dir / "acme" / "specs";

  // A Markdown document (or `content`) at `p`, inside the staging root.
  void put(const stdfs::path& p, const std::string& content = "# doc\n") const { dir.write(p, content); }

  // Each converted from a folder that still exists.
  void register_keys(const std::vector<std::string>& keys) {
    // Keys go into the JSON unescaped, so they must hold no quotes or backslashes.
    std::string sources;
    for (const auto& k : keys) {
      if (!sources.empty()) sources += ", ";
      sources += "\"" + k + "\": {\"file_count\": 1, \"last_convert\": \"2024-05-01T09:30:00Z\", \"path\": \"" + dir.path().string() + "\"}";
    }
    // Writes the whole index, so a second call replaces the earlier keys instead of adding to
    // them.
    put(dir / "acme" / "specs.sources.json", "{\"sources\": {" + sources + "}, \"version\": 1}");
  }
};

TEST(StagingGuard, SourcesInsideTheTreeReadFromTheAxisRootWithoutConverting) {
  Staging s;
  s.put(s.axis_root / "docs-1234abcd" / "a.md");
  LogCapture capture;
  EXPECT_EQ(cli::detail::_auto_convert_if_needed(s.axis_root, "specs", "acme"), (cli::GuardResult{true, s.axis_root, true}));
  EXPECT_TRUE(capture.messages().empty());
  // A folder below the axis root is widened to the axis root, and unlike the call on the root
  // itself this is logged.
  const auto inside = cli::detail::_auto_convert_if_needed(s.axis_root / "docs-1234abcd", "specs", "acme");
  EXPECT_EQ(inside, (cli::GuardResult{true, s.axis_root, true}));
  EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("is inside the 'specs' staging tree — ingesting from the axis "
                                                        "root " +
                                                        s.axis_root.string())));
}

TEST(StagingGuard, MissingConverterIngestsTheRawSourceUnstaged) {
  Staging s;
  TempDir raw;
  LogCapture capture;
  EXPECT_EQ(cli::detail::_auto_convert_if_needed(raw.path(), "bugs", "acme"), (cli::GuardResult{true, raw.path(), false}));
  const auto messages = capture.messages();
  // Fatal on purpose, since the lines below index into messages.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0], HasSubstr("— skipping auto-convert for 'bugs'. Install with: "));
  EXPECT_EQ(messages[1], "Staging dir not found after tovik-convert — ingesting from " + raw.path().string());
  // With an axis root left by an earlier conversion, that tree is read (staged).
  s.put(s.dir / "acme" / "bugs" / "k-00000000" / "b.json", "{}");
  EXPECT_EQ(cli::detail::_auto_convert_if_needed(raw.path(), "bugs", "acme"),
            (cli::GuardResult{true, s.dir / "acme" / "bugs", true}));
}

TEST(StagingGuard, FilterAdmitsOnlyRegisteredSubtreesAndReportsOrphans) {
  Staging s;
  s.register_keys({"docs-1234abcd"});
  s.put(s.axis_root / "docs-1234abcd" / "a.md");
  s.put(s.axis_root / "docs-1234abcd" / "sub" / "b.md");
  s.put(s.axis_root / "loose.md");
  s.put(s.axis_root / "old" / "c.md");
  s.put(s.axis_root / "Zeta" / "d.md");
  {
    LogCapture capture;
    const auto filter = cli::detail::_staged_filter(s.axis_root, "acme", "specs", true);
    EXPECT_TRUE(filter(s.axis_root / "docs-1234abcd" / "sub" / "b.md"));
    EXPECT_FALSE(filter(s.axis_root / "loose.md"));
    EXPECT_FALSE(filter(s.axis_root / "old" / "c.md"));
    // The key's own folder is refused; only paths beneath it pass.
    EXPECT_FALSE(filter(s.axis_root / "docs-1234abcd"));
    EXPECT_FALSE(filter("/elsewhere/docs-1234abcd/a.md"));
    // The count is of top-level entries, not files. Names are ordered without regard to case: a
    // plain byte order would put Zeta first.
    EXPECT_THAT(
        capture.messages(),
        ElementsAre("Skipping 3 staging entr(ies) under " + s.axis_root.string() +
                        " that belong to no registered source (residue of the pre-partition layout): loose.md, "
                        "old, Zeta. Remove them with: tovik-convert --axis specs --project acme --prune-orphans",
                    "Staged sources for 'specs': 1 (docs-1234abcd)"));
    // Five files are staged: two under the registered key pass the filter, while an empty filter
    // counts all five. A missing folder counts as zero.
    EXPECT_EQ(cli::detail::_count_staged_files(s.axis_root, filter), 2);
    EXPECT_EQ(cli::detail::_count_staged_files(s.axis_root, {}), 5);
    EXPECT_EQ(cli::detail::_count_staged_files(s.dir / "nowhere", {}), 0);
  }
  // A fourth orphan shows that the message names at most three: the count becomes 4, another.md
  // sorts first, and Zeta gives way to the ellipsis.
  s.put(s.axis_root / "another.md");
  LogCapture capture;
  cli::detail::_staged_filter(s.axis_root, "acme", "specs", true);
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("Skipping 4 staging entr(ies)")));
  EXPECT_THAT(capture.messages(), Contains(HasSubstr(": another.md, loose.md, old…. Remove them with")));
  // With false as the last argument the filter comes back empty, which _count_staged_files treats
  // as accepting everything.
  EXPECT_FALSE(cli::detail::_staged_filter(s.axis_root, "acme", "specs", false));
}

TEST(StagingGuard, NoRegisteredSourcesAdmitsNothing) {
  Staging s;
  s.put(s.axis_root / "k-00000000" / "a.md");
  // An index that cannot be parsed leaves no registered keys, so the filter rejects every staged
  // file here instead of coming back empty and letting them through.
  s.put(s.dir / "acme" / "specs.sources.json", "{broken");
  LogCapture capture;
  const auto filter = cli::detail::_staged_filter(s.axis_root, "acme", "specs", true);
  EXPECT_FALSE(filter(s.axis_root / "k-00000000" / "a.md"));
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("staging source index unreadable at")));
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("No registered sources for 'specs' under")));
}

TEST(StagingGuard, FullRunThresholdNeedsYesAbove200) {
  Staging s;
  s.register_keys({"k-00000000"});
  for (int i = 0; i < 200; ++i) s.put(s.axis_root / "k-00000000" / ("f" + std::to_string(i) + ".md"));
  s.put(s.axis_root / "stray.md");
  // Built before the capture starts, so the filter's own messages stay out of the exact match
  // below.
  const auto filter = cli::detail::_staged_filter(s.axis_root, "acme", "specs", true);
  LogCapture capture;
  // The pair is accepted files, then orphans. Only accepted files count towards the limit: 201 are
  // present, but 200 accepted still passes without the yes flag.
  EXPECT_EQ(cli::detail::_check_full_threshold(s.axis_root, filter, "specs", false), std::make_pair(200LL, 1LL));
  EXPECT_THAT(capture.messages(), ElementsAre("staging " + s.axis_root.string() +
                                              ": 201 file(s) will be ingested (200 accepted, 1 orphan/ignored)"));
  // The 201st accepted file crosses the limit. The existing filter admits it because it decides by
  // subtree, not by a list of files taken earlier.
  s.put(s.axis_root / "k-00000000" / "f200.md");
  capture.clear();
  // A first value of -1 means refused, with the orphan count still reported; passing true below
  // lets the same 201 files through.
  EXPECT_EQ(cli::detail::_check_full_threshold(s.axis_root, filter, "specs", false), std::make_pair(-1LL, 1LL));
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("--full would ingest 201 files from staging")));
  EXPECT_EQ(cli::detail::_check_full_threshold(s.axis_root, filter, "specs", true), std::make_pair(201LL, 1LL));
}

}  // namespace

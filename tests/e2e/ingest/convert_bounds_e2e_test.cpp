// tovik-convert as a process on hostile folders: under a memory limit the
// test sets, every hostile file is a bounded failure of that file while the
// rest converts; a stopped run leaves the staged tree as it was and no child
// behind; what a killed run left is shown and removed by pruning or the next
// run; what the walk passes over is in the report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/corpus_files.h"
#include "support/hostile_files.h"
#include "support/office_files.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/operator_run.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::process_has_ended;
using tovik::testing::written_pid;
using tovik::testing::TempDir;

namespace {

// A pid file's text, without its line end.
std::string text_of(const stdfs::path& p) { return std::string(tovik::util::text::strip(tovik::util::fs::read_file(p))); }

class ConvertRun {
 public:
  ConvertRun() { stdfs::create_directories(dir_ / "bin"); }

  stdfs::path docs() const { return dir_ / "docs"; }
  stdfs::path staging() const { return dir_ / "staging"; }
  stdfs::path bin() const { return dir_ / "bin"; }
  stdfs::path axis() const { return staging() / "acme" / "specs"; }

  // The subtree of the docs folder: the one folder below the axis folder whose name is a source key.
  stdfs::path subtree() const {
    for (const auto& e : stdfs::directory_iterator(axis())) {
      if (e.path().filename().string().find('.') == std::string::npos) return e.path();
    }
    return {};
  }
  std::vector<std::string> axis_entries() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(axis())) names.push_back(e.path().filename().string());
    return names;
  }

  // tovik-convert with `mode_args` (--status, --prune-orphans ...) on the same axis.
  tovik::util::process::RunResult run_mode(const std::vector<std::string>& mode_args) const {
    std::vector<std::string> argv = {(tovik::testing::apps_dir() / "tovik-convert").string(), "--axis", "specs",
                                     "--project", "acme", "--staging", staging().string()};
    argv.insert(argv.end(), mode_args.begin(), mode_args.end());
    return tovik::testing::operator_run(argv, {.timeout = std::chrono::minutes(10)});
  }

  // With `err_file`, standard error goes there (a shell that then becomes the command), so that
  // what a stopped run writes while it stops is kept.
  tovik::util::process::RunResult run(tovik::util::process::RunOptions options = {},
                                      const std::optional<stdfs::path>& err_file = std::nullopt) const {
    options.env.push_back({"PATH", bin().string() + ":/usr/bin:/bin"});
    // A safety net for a broken bound, far beyond what any case here needs.
    if (!options.timeout) options.timeout = std::chrono::minutes(10);
    std::vector<std::string> argv = {(tovik::testing::apps_dir() / "tovik-convert").string(), "--src", docs().string(),
                                     "--axis", "specs", "--project", "acme", "--staging", staging().string()};
    if (err_file) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + err_file->string() + "'"});
    return tovik::testing::operator_run(argv, options);
  }

 private:
  TempDir dir_;
};

TEST(ConvertBoundsE2E, HostileFilesFailAloneUnderAMemoryLimitWhileTheFolderConverts) {
  ConvertRun h;
  tovik::testing::write_file(h.docs() / "runbook.md", "# Runbook\n\nRestart the indexer first.\n");
  tovik::testing::write_file(h.docs() / "flood.xlsx", tovik::testing::xlsx_shared_string_flood(1u << 20, 100, 100));
  tovik::testing::write_file(h.docs() / "far.xlsx", tovik::testing::xlsx_far_column(500));
  tovik::testing::write_file(h.docs() / "sheets.xlsx", tovik::testing::xlsx_repeated_sheet(2000));
  tovik::testing::write_file(h.docs() / "slides.pptx", tovik::testing::pptx_repeated_slide(2000));
  tovik::testing::write_file(h.docs() / "nested.zip", tovik::testing::nested_zip_bomb(8, 19u << 20));
  tovik::testing::write_file(h.docs() / "carrier.eml", tovik::testing::mail_with_attachment("Bundle", "See the attachment.", "bundle.zip",
                                                                       tovik::testing::nested_zip_bomb(8, 19u << 20)));
  tovik::testing::write_file(h.docs() / "big.docx", tovik::testing::docx_inflating_to(30u << 20));
  tovik::testing::write_file(h.docs() / "huge.png", tovik::testing::png_claiming(19000, 19000));
  tovik::testing::write_file(h.docs() / "looping.tif", tovik::testing::tiff_with_looping_pages());
  // The converter and all it starts may write no more than this: a bound that broke would show
  // as a failed allocation here, not as a machine out of memory.
  const auto r = h.run({.memory_limit_bytes = std::size_t{1} << 30});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  for (const std::string line : {"  - flood.xlsx  (confidence=0.00)  converter error: Markdown of more than 64 MiB",
                                 "  - nested.zip  (confidence=0.00)  converter error: archives inflate to more than 100 "
                                 "MiB in all",
                                 "  - carrier.eml  (confidence=0.00)  converter error: archives inflate to more than "
                                 "100 MiB in all",
                                 "  - big.docx  (confidence=0.00)  converter error: archive member word/document.xml is "
                                 "larger than 20 MiB uncompressed",
                                 "  - huge.png  (confidence=0.00)  converter error: image of 361.0 megapixels is over "
                                 "the limit of 100.0 megapixels",
                                 "  - looping.tif  (confidence=0.00)  converter error: image size cannot be read from its "
                                 "header, so it cannot be held to the limit of 100.0 megapixels"}) {
    EXPECT_THAT(r.out, HasSubstr(line + "\n"));
  }
  EXPECT_THAT(r.out, HasSubstr("- Total  : 10 file(s)  |  "));
  const stdfs::path tree = h.subtree();
  EXPECT_EQ(tovik::util::fs::read_file(tree / "runbook.md"), "# Runbook\n\nRestart the indexer first.\n");
  EXPECT_THAT(tovik::util::fs::read_file(tree / "far.md"), HasSubstr("| 1 | 2 | far |"));
  // The workbook and the deck that name one part thousands of times hold it once.
  for (const char* name : {"far.md", "sheets.md", "slides.md"}) EXPECT_LT(stdfs::file_size(tree / name), 64u << 10) << name;
}

TEST(ConvertBoundsE2E, AStoppedRunLeavesTheTreeAsItWasAndNoChildBehind) {
  ConvertRun h;
  tovik::testing::write_file(h.docs() / "a.md", "# A\n");
  ASSERT_EQ(h.run().status, 0);
  const stdfs::path tree = h.subtree();
  tovik::testing::write_file(h.docs() / "b.pdf", "%PDF");
  tovik::util::fs::atomic_write(h.bin() / "pdftotext", "#!/bin/sh\necho $$ > '" + (h.bin() / "converter.pid").string() +
                                                           "'\nexec sleep infinity\n",
                                {.new_file_mode = 0755});
  // Stopped (SIGTERM) as soon as its converter runs; it has all the time it needs to stop cleanly.
  const stdfs::path log = h.bin() / "stderr.log";
  const auto r = h.run({.kill_grace = std::chrono::minutes(2),
                        .cancelled = [&] { return written_pid(h.bin() / "converter.pid").has_value(); }},
                       log);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.signal, 0) << "it stopped by itself, not by the signal's default";
  EXPECT_THAT(tovik::util::fs::read_file(log),
              HasSubstr("ERROR conversion interrupted — the staged tree of '" + h.docs().string() + "' is as it was"));
  EXPECT_EQ(tovik::util::fs::read_file(tree / "a.md"), "# A\n");
  EXPECT_FALSE(stdfs::exists(tree / "b.md"));
  EXPECT_THAT(h.axis_entries(), ::testing::ElementsAre(tree.filename().string()));
  EXPECT_TRUE(process_has_ended(text_of(h.bin() / "converter.pid")));
}

// A first conversion killed (SIGKILL, which no process can clean up after) as soon as its
// converter runs; the pid of the killed tovik-convert.
std::string kill_first_run(const ConvertRun& h) {
  tovik::testing::write_file(h.docs() / "a.md", "# A\n");
  tovik::testing::write_file(h.docs() / "b.pdf", "%PDF");
  tovik::util::fs::atomic_write(h.bin() / "pdftotext",
                                "#!/bin/sh\necho $$ > '" + (h.bin() / "converter.pid").string() + "'\necho $PPID > '" +
                                    (h.bin() / "owner.pid").string() + "'\nexec sleep infinity\n",
                                {.new_file_mode = 0755});
  bool killed = false;
  const auto r = h.run({.cancelled = [&] {
    if (const auto owner = written_pid(h.bin() / "owner.pid"); !killed && owner) {
      killed = ::kill(std::stoi(*owner), SIGKILL) == 0;
    }
    return false;
  }});
  EXPECT_EQ(r.signal, SIGKILL);
  // Its converter went with it (waited for up to two minutes, as long as a busy machine may take).
  EXPECT_TRUE(tovik::testing::wait_until_ended(text_of(h.bin() / "converter.pid")));
  tovik::util::fs::atomic_write(h.bin() / "pdftotext", "#!/bin/sh\necho page text\n", {.new_file_mode = 0755});
  return text_of(h.bin() / "owner.pid");
}

// What a killed run left (its unfinished tree, and a temp file of a state file it was writing)
// is shown by --status and removed by --prune-orphans, or by the next conversion of any source.
TEST(ConvertBoundsE2E, WhatAKilledRunLeftIsShownAndRemovedByPruneOrTheNext) {
  for (const bool prune : {true, false}) {
    SCOPED_TRACE(prune ? "prune" : "next run");
    ConvertRun h;
    const std::string owner = kill_first_run(h);
    std::vector<std::string> left = h.axis_entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], HasSubstr(".building-" + owner));
    const std::string temp = "specs.sources.json.tmp." + owner + "-k1ll3d00";
    tovik::testing::write_file(h.staging() / "acme" / temp, "{");

    const auto status = h.run_mode({"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("\n  2 leftover(s) of conversion runs that did not finish:\n    " + left[0] + "\n    " +
                                      temp + "\n  These are NOT ingested. Remove them with --prune-orphans.\n"));
    if (prune) {
      const auto pruned = h.run_mode({"--prune-orphans"});
      EXPECT_EQ(pruned.status, 0) << pruned.err;
      EXPECT_THAT(pruned.out, HasSubstr("Removed 2 leftover(s) of conversion runs that did not finish, beside " +
                                        h.axis().string() + "\n"));
      EXPECT_TRUE(h.axis_entries().empty());
    } else {
      const auto next = h.run();
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_THAT(h.axis_entries(), ::testing::ElementsAre(h.subtree().filename().string()));
      EXPECT_THAT(next.err, HasSubstr("left by a conversion that did not finish"));
    }
    EXPECT_FALSE(stdfs::exists(h.staging() / "acme" / temp));
    EXPECT_THAT(h.run_mode({"--status"}).out, Not(HasSubstr("leftover")));
  }
}

// The conversion report names what the walk passes over that a reader would look for.
TEST(ConvertBoundsE2E, AFifoAndAFolderLinkOutOfTheSourceAreInTheSkipReport) {
  ConvertRun h;
  tovik::testing::write_file(h.docs() / "a.md", "# A\n");
  tovik::testing::write_file(h.bin() / "elsewhere" / "b.md", "# B\n");
  ASSERT_EQ(::mkfifo((h.docs() / "pipe.md").c_str(), 0600), 0);
  stdfs::create_directory_symlink(h.bin() / "elsewhere", h.docs() / "elsewhere");
  const auto r = h.run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("- Total  : 1 file(s)  |  OK: 1  |  Flagged: 0  |  Skipped: 2  |  Errors: 0\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  - elsewhere — link to a folder outside the source folder\n"
                               "  - pipe.md — a FIFO, not a regular file\n"));
  EXPECT_FALSE(stdfs::exists(h.subtree() / "elsewhere"));
}

}  // namespace

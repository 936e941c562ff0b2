// tovik-ingest end to end: a source file that cannot be read, a folder that cannot be listed, a
// staged copy deleted behind the converter's back, bug files written as UTF-16, and specs whose
// front matter broke all at once. None of them is a file that is gone: every run keeps their
// documents, says so, and does not report success for them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kIncremental = {};
const std::vector<std::string> kFull = {"--full"};

// A spec, a bug file or a work item without read permission, and a subfolder of specs or code that
// cannot be listed, converted into the staging tree or read as they lie: incremental and --full
// runs keep every document and name what they could not read in one line, until it can be read
// again. An incremental run, which has nothing else to
// ingest, says that nothing was ingested (status 1); a --full run ingests the rest and counts
// what it could not read in its summary.
TEST(IngestE2E, WhatCannotBeReadKeepsItsDocumentsOnEveryAxis) {
  struct Case {
    std::string axis, collection, denied;
    std::string said;         // with the converter (on the code axis, always)
    std::string said_direct;  // read as they lie, without a converter; "" for the code axis
    std::filesystem::perms left = std::filesystem::perms::none;
  };
  const std::vector<Case> cases = {
      {"specs", "001_dev_specs", "stories/US-101-cart-totals.md",
       "stories/US-101-cart-totals.md (read error: Permission denied)", "skipping US-101-cart-totals.md: "},
      {"bugs", "001_dev_bug_memory", "BUG-042.json", "BUG-042.json (read error: Permission denied)",
       "skipping BUG-042.json: "},
      {"devops", "001_dev_devops", "WI-1201.md", "WI-1201.md (read error: Permission denied)", "skipping WI-1201.md: "},
      {"specs", "001_dev_specs", "stories", "stories/ (folder cannot be read: Permission denied)",
       "specs: cannot list 1 folder(s) under "},
      {"code", "001_dev_code", "services/pricing/money.py", "skipping money.py: ", ""},
      {"code", "001_dev_code", "services/pricing", "code: cannot list 1 folder(s) under ", ""},
      // Its names can be listed, but none of its files reached.
      {"code", "001_dev_code", "services/pricing", "code: cannot list 1 folder(s) under ", "",
       std::filesystem::perms::owner_read},
  };
  for (const auto& c : cases) {
    for (const auto& [mode, direct] : {std::pair{kIncremental, false}, std::pair{kFull, false},
                                       std::pair{kIncremental, true}, std::pair{kFull, true}}) {
      if (direct && c.said_direct.empty()) continue;
      const std::string name = c.axis + " " + c.denied +
                               (c.left == std::filesystem::perms::none ? "" : " listed only") +
                               (mode.empty() ? " incremental" : " --full") +
                               (direct ? " read as it lies" : "");
      IngestHome h(direct);
      const OperatorRuns runs(h.root(), {kIngest, kConvert});
      if (!runs.unavailable().empty()) GTEST_SKIP() << runs.unavailable();
      h.run_through(runs);
      // Reading the store here may leave files of this process's in it: they go back to the operator.
      const auto stored = [&] {
        const std::set<std::string> ids = stored_doc_ids(h, c.collection);
        runs.hand_over(h.root());
        return ids;
      };
      ASSERT_EQ(h.ingest(c.axis, c.axis).status, 0) << name;
      const std::set<std::string> before = stored();
      {
        Denied denied(h.sample() / c.axis / c.denied, c.left);
        for (int round = 0; round < 2; ++round) {
          const CliRun r = h.ingest(c.axis, c.axis, mode);
          EXPECT_THAT(r.err, HasSubstr(direct ? c.said_direct : c.said)) << name;
          EXPECT_THAT(r.err, HasSubstr("Permission denied")) << name;
          if (mode.empty()) {
            EXPECT_EQ(r.status, 1) << name << "\n" << r.out << r.err;
            EXPECT_THAT(r.err, HasSubstr("Nothing was ingested: 1 " + c.axis)) << name;
          } else {
            EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
            EXPECT_THAT(r.err, HasSubstr("(earlier documents kept)")) << name;
          }
          EXPECT_THAT(r.err, Not(HasSubstr("Refusing"))) << name;
          EXPECT_EQ(stored(), before) << name;
        }
      }
      const CliRun r = h.ingest(c.axis, c.axis);
      EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
      EXPECT_EQ(stored(), before) << name;
      EXPECT_THAT(h.ingest(c.axis, c.axis).err, HasSubstr(" up to date — ")) << name;
    }
  }
}

// The scheduler syncs a bound code folder through the same ingest: a subfolder that cannot be
// listed keeps its documents there too, and the sync does not pass for a success.
TEST(IngestE2E, ASyncOfACodeFolderWithASubfolderThatCannotBeListedKeepsItsDocuments) {
  IngestHome h;
  const stdfs::path roots = h.root() / "bound";
  const tovik::util::env::ScopedVar roots_var("TOVIK_INGEST_PATH_ROOTS", roots.string());
  const tovik::util::env::ScopedVar no_pause("TOVIK_SCHED_BACKOFF_BASE", "0");
  const stdfs::path bound = roots / "larkspur" / "app";
  stdfs::create_directories(bound.parent_path());
  stdfs::rename(h.sample() / "code", bound);
  const stdfs::path scheduler = tovik::testing::apps_dir() / "tovik-scheduler";
  const OperatorRuns runs(h.root(), {scheduler, kIngest, kConvert});
  if (!runs.unavailable().empty()) GTEST_SKIP() << runs.unavailable();
  h.run_through(runs);
  ASSERT_EQ(h.run({"link-code", "--project", "larkspur", "--path", bound.string(), "--interval", "3600"}).status, 0);
  // One pass of the scheduler, with the binding due.
  const auto tick = [&] {
    auto binding = tovik::sources::get_binding(h.store(), "larkspur", "code");
    binding->last_run.reset();
    // Stored afresh: a binding stored again for its folder would keep its last run.
    tovik::sources::remove_binding(h.store(), "larkspur", "code");
    tovik::sources::put_binding(h.store(), *binding);
    runs.hand_over(h.root());
    return runs.run(scheduler, {"--location", "local", "--once"}, h.work());
  };
  const auto first = tick();
  ASSERT_EQ(first.status, 0) << first.err;
  const std::set<std::string> before = stored_doc_ids(h, "001_dev_code");
  runs.hand_over(h.root());
  ASSERT_EQ(before.size(), 9u) << first.err;
  {
    Denied denied(bound / "services/pricing");
    const auto r = tick();
    EXPECT_EQ(r.status, 1) << r.err;  // the binding did not sync
    EXPECT_THAT(r.err, HasSubstr("code: cannot list 1 folder(s) under "));
    EXPECT_THAT(r.err, HasSubstr("Nothing was ingested: 1 code folder(s) could not be listed"));
    EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), before);
    runs.hand_over(h.root());
  }
  EXPECT_EQ(tick().status, 0);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), before);
}

// The conversion report names a file it could not read and keeps what that file staged before.
TEST(IngestE2E, TheConversionReportNamesTheFileItCouldNotReadAndKeepsItsStagedCopy) {
  IngestHome h;
  const OperatorRuns runs(h.root(), {kIngest, kConvert});
  if (!runs.unavailable().empty()) GTEST_SKIP() << runs.unavailable();
  h.run_through(runs);
  ASSERT_EQ(h.ingest("specs", "specs").status, 0);
  Denied denied(h.sample() / "specs/adrs/ADR-001-order-totals-in-minor-units.md");
  const CliRun r = h.ingest("specs", "specs");
  EXPECT_THAT(r.out, HasSubstr("ADR-001-order-totals-in-minor-units.md: read error: Permission denied; its earlier "
                               "staged copy is kept"));
  EXPECT_THAT(r.err, HasSubstr("Summary (specs): 0 document(s), 0 chunk(s) written"));
  EXPECT_THAT(r.err, HasSubstr("; 1 file(s) unread (earlier documents kept)"));
  bool staged = false;
  for (const auto& entry : stdfs::recursive_directory_iterator(h.home() / "staging")) {
    staged = staged || entry.path().filename() == "ADR-001-order-totals-in-minor-units.md";
  }
  EXPECT_TRUE(staged);
}

// Bug files written as UTF-16 with a byte-order mark (a common exporter default), either byte
// order, are read as the text they are, converted or read as they lie; a file whose JSON is
// refused for another reason is still refused.
TEST(IngestE2E, BugFilesWrittenAsUtf16AreReadAsText) {
  const auto utf16 = [](const std::string& ascii, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii) {
      out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
  };
  for (const bool direct : {false, true}) {
    IngestHome h(direct);
    const stdfs::path bugs = h.sample() / "bugs";
    for (const auto& [file, big_endian] : {std::pair{"BUG-042.json", false}, std::pair{"BUG-057.json", true}}) {
      const std::string text = tovik::util::fs::read_file(bugs / file);
      tovik::util::fs::atomic_write(bugs / file, utf16(text, big_endian));
    }
    const CliRun r = h.ingest("bugs", "bugs");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Ingesting 3 bugs document(s)...")) << r.err;
    EXPECT_EQ(stored_doc_ids(h, "001_dev_bug_memory"), (std::set<std::string>{"BUG-042", "BUG-057", "BUG-063"}));
    EXPECT_THAT(r.err, Not(HasSubstr("binary content")));

    tovik::util::fs::atomic_write(bugs / "BUG-063.json", utf16("[{\"id\": \"BUG-063\"}]", false));
    const CliRun refused = h.ingest("bugs", "bugs");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("a bug file must hold a JSON object"));
    EXPECT_EQ(stored_doc_ids(h, "001_dev_bug_memory").size(), 3u);
  }
}

// A remembered source whose staged copy was deleted while its folder is still there is
// converted again by the next run of the axis, whichever folder that run is given.
TEST(IngestE2E, ASourceWhoseStagedCopyWasDeletedIsConvertedAgain) {
  IngestHome h;
  const stdfs::path other = h.root() / "handbook";
  stdfs::create_directories(other);
  tovik::util::fs::atomic_write(other / "guide.md", "---\nid: GUIDE-1\n---\n# Guide\n\nHow we work.\n");
  tovik::util::fs::atomic_write(other / "setup.md", "---\nid: GUIDE-2\n---\n# Setup\n\nWhat to install.\n");
  ASSERT_EQ(h.ingest("specs", "specs").status, 0);
  ASSERT_EQ(h.run({"specs", "--path", other.string(), "--project", "larkspur"}).status, 0);
  const std::set<std::string> before = stored_doc_ids(h, "001_dev_specs");
  ASSERT_TRUE(before.contains("GUIDE-1"));
  // The handbook's staged copy: the subtree whose name starts with the folder's.
  const stdfs::path axis = h.home() / "staging" / "larkspur" / "specs";
  std::vector<stdfs::path> subtrees;
  for (const auto& entry : stdfs::directory_iterator(axis)) {
    if (entry.path().filename().string().starts_with("handbook-")) subtrees.push_back(entry.path());
  }
  ASSERT_EQ(subtrees.size(), 1u);
  for (const bool whole : {false, true}) {
    if (whole) {
      stdfs::remove_all(subtrees[0]);
    } else {
      stdfs::remove(subtrees[0] / "setup.md");
    }
    const CliRun r = h.ingest("specs", "specs");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("lacks files that the last 'specs' ingest read, while its folder " + other.string() +
                                 " is still there — converting it again."));
    EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), before);
    EXPECT_TRUE(stdfs::exists(subtrees[0] / "setup.md"));
    EXPECT_THAT(h.ingest("specs", "specs").err, HasSubstr("Specs up to date — "));
  }
}

// When every spec's front matter breaks at once, each document would be re-keyed by its path:
// the run removes none of them until --yes confirms it, incremental or --full.
TEST(IngestE2E, SpecsThatAllNowGiveAnotherIdNeedYes) {
  for (const auto& mode : {kIncremental, kFull}) {
    IngestHome h;
    ASSERT_EQ(h.ingest("specs", "specs").status, 0);
    const std::set<std::string> before = stored_doc_ids(h, "001_dev_specs");
    for (const auto& entry : stdfs::recursive_directory_iterator(h.sample() / "specs")) {
      if (!entry.is_regular_file()) continue;
      const std::string text = tovik::util::fs::read_file(entry.path());
      // An unclosed list in the front matter: it no longer parses.
      tovik::util::fs::atomic_write(entry.path(), "---\nid: [unclosed\n" + text.substr(4));
    }
    CliRun r = h.ingest("specs", "specs", mode);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Refusing to remove all " + std::to_string(before.size()) +
                                 " specs document(s) the axis holds"));
    EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), before);
    std::vector<std::string> confirmed = mode;
    confirmed.push_back("--yes");
    r = h.ingest("specs", "specs", confirmed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(stored_doc_ids(h, "001_dev_specs"), Not(::testing::Contains("US-101")));
  }
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e

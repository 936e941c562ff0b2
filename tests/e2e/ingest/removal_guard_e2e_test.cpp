// tovik-ingest end to end: a run that would remove many stored documents, or empty an axis,
// needs --yes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;

// A run whose folder lost the files of stored documents (a mistyped --path,
// an unmounted share) removes them only when --yes confirms it.
TEST(IngestE2E, ARunThatWouldEmptyAnAxisNeedsYes) {
  IngestHome h(/*direct=*/true);
  const stdfs::path empty = h.root() / "empty";
  stdfs::create_directories(empty);
  struct Case {
    std::string axis, folder, collection;
    std::vector<std::string> mode;  // incremental, or --full
    std::size_t documents;
    // What names another folder on purpose: the code axis reads only its pinned folder otherwise.
    std::vector<std::string> naming{};
  };
  const std::vector<Case> cases = {
      {"specs", "specs", "001_dev_specs", {}, 7},
      {"bugs", "bugs", "001_dev_bug_memory", {"--full"}, 3},
      {"devops", "devops", "001_dev_devops", {}, 4},
      {"code", "code", "001_dev_code", {}, 9, {"--repin"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(h.ingest(c.axis, c.folder).status, 0) << c.axis;
    const auto before = stored_doc_ids(h, c.collection);
    ASSERT_EQ(before.size(), c.documents) << c.axis;
    std::vector<std::string> args = {c.axis, "--path", empty.string(), "--project", "larkspur"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    args.insert(args.end(), c.naming.begin(), c.naming.end());
    CliRun r = h.run(args);
    EXPECT_EQ(r.status, 1) << c.axis << r.err;
    EXPECT_THAT(r.err, HasSubstr("Refusing to remove all " + std::to_string(c.documents) + " " + c.axis +
                                 " document(s): no ingestable file under " + empty.string() +
                                 ". Nothing was removed."));
    EXPECT_THAT(r.err, HasSubstr("re-run with --yes to remove them."));
    EXPECT_EQ(stored_doc_ids(h, c.collection), before) << c.axis;
    // The manifest still knows the files: the right folder is up to date again.
    EXPECT_THAT(h.ingest(c.axis, c.folder, c.naming).err, HasSubstr(" up to date — ")) << c.axis;

    args.push_back("--yes");
    r = h.run(args);
    EXPECT_EQ(r.status, c.mode.empty() ? 0 : 1) << c.axis << r.err;  // --full then finds nothing to ingest
    EXPECT_TRUE(stored_doc_ids(h, c.collection).empty()) << c.axis;
  }
}

// Every document a run would remove counts, whatever the reason: files that give no document any
// more (a checkout that stopped halfway and left every code file empty) need --yes like files that
// are gone, on incremental and --full runs alike.
TEST(IngestE2E, DocumentsOfFilesThatGiveNoneNowCountLikeVanishedOnes) {
  IngestHome h;
  ASSERT_EQ(h.ingest("code", "code").status, 0);
  const auto before = stored_doc_ids(h, "001_dev_code");
  ASSERT_EQ(before.size(), 9u);
  for (const auto& entry : stdfs::recursive_directory_iterator(h.sample() / "code")) {
    if (entry.is_regular_file()) tovik::util::fs::atomic_write(entry.path(), "\n");
  }
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--full"}}) {
    const CliRun r = h.ingest("code", "code", mode);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Refusing to remove all 9 code document(s): no ingestable file under " +
                                 (h.sample() / "code").string() + ". Nothing was removed."));
    EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), before);
  }
  const CliRun r = h.ingest("code", "code", {"--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(stored_doc_ids(h, "001_dev_code").empty());
  EXPECT_THAT(h.ingest("code", "code").err, HasSubstr("Code axis up to date — 9 file(s), 0 changed."));
}

TEST(IngestE2E, RemovingMoreThanTheThresholdNeedsYes) {
  IngestHome h(/*direct=*/true);
  const stdfs::path specs = h.root() / "many";
  stdfs::create_directories(specs);
  for (int i = 0; i < 203; ++i) {
    tovik::util::fs::atomic_write(specs / ("note-" + std::to_string(i) + ".md"),
                                  "# Note " + std::to_string(i) + "\n\nShort.\n");
  }
  const std::vector<std::string> args = {"specs", "--path", specs.string(), "--project", "larkspur"};
  ASSERT_EQ(h.run(args).status, 0);
  for (int i = 0; i < 201; ++i) stdfs::remove(specs / ("note-" + std::to_string(i) + ".md"));
  CliRun r = h.run(args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to remove 201 specs document(s) (more than 200) whose files are gone from " +
                               specs.string()));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs").size(), 203u);
  std::vector<std::string> confirmed = args;
  confirmed.push_back("--yes");
  r = h.run(confirmed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 0 changed, 201 removed (of 2 file(s))."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs").size(), 2u);

  // Files that are all there but give other ids now are not said to be gone; some of each are
  // counted apart.
  const auto note = [&](int i) { return specs / ("again-" + std::to_string(i) + ".md"); };
  for (int i = 0; i < 202; ++i) tovik::util::fs::atomic_write(note(i), "# Again " + std::to_string(i) + "\n\nShort.\n");
  ASSERT_EQ(h.run(args).status, 0);
  for (int i = 0; i < 201; ++i) {
    tovik::util::fs::atomic_write(note(i), "---\nid: NOTE-" + std::to_string(i) + "\n---\n# Again\n\nShort.\n");
  }
  const std::string others = "there but give another id (a front matter that no longer parses gives its file's "
                             "path for an id) or no document now. Nothing was removed. Check the files";
  r = h.run(args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to remove 201 specs document(s) (more than 200) read from " + specs.string() +
                               ": their files are all " + others));
  for (int i = 0; i < 100; ++i) stdfs::remove(note(i));
  r = h.run(args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to remove 201 specs document(s) (more than 200) read from " + specs.string() +
                               ": the files of 100 are gone, those of the other 101 are " + others));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs").size(), 204u);
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e

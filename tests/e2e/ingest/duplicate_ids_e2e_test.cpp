// tovik-ingest end to end: files that give one document id, in one folder or in two staged
// sources, and ids the store cannot hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "support/corpus_files.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The texts of one stored document's chunks.
std::vector<std::string> stored_texts(const IngestHome& h, const std::string& collection, const std::string& doc_id) {
  tovik::stores::LanceStore store(h.store(), collection, tovik::stores::open_only);
  std::vector<std::string> texts;
  for (const auto& hit : store.list()) {
    if (hit.doc_id == doc_id) texts.push_back(hit.text);
  }
  return texts;
}

bool any_holds(const std::vector<std::string>& texts, const std::string& word) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(word) != std::string::npos; });
}

// Two files of one run that give one document id (a copied front matter): the first in path order
// keeps it, the run says so and counts one document, and later runs keep the same file's content
// whichever of the two changes, until the kept one is gone.
TEST(IngestE2E, TwoFilesWithOneIdKeepTheFirstInPathOrderAndSaySo) {
  IngestHome h(/*direct=*/true);
  // Long enough for several chunks, so a second document under the id would leave a mix.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "ALPHA paragraph " + std::to_string(i) + " of the original text.\n\n";
  struct Case {
    std::string axis, collection, suffix;
    std::function<std::string(const std::string& body)> file;
  };
  const std::vector<Case> cases = {
      {"specs", "001_dev_specs", ".md", [](const std::string& body) { return "---\nid: DUP-1\n---\n# Story\n\n" + body; }},
      {"bugs", "001_dev_bug_memory", ".json",
       [](const std::string& body) { return nlohmann::json{{"id", "DUP-1"}, {"title", "Bug"}, {"symptom", body}}.dump(); }},
      {"devops", "001_dev_devops", ".md", [](const std::string& body) { return "---\nid: DUP-1\n---\n# Item\n\n" + body; }},
  };
  for (const auto& c : cases) {
    const stdfs::path folder = h.root() / ("dup-" + c.axis);
    const stdfs::path first = folder / ("a-original" + c.suffix);
    const stdfs::path copy = folder / ("b-copy" + c.suffix);
    stdfs::create_directories(folder);
    tovik::util::fs::atomic_write(first, c.file(long_text));
    tovik::util::fs::atomic_write(copy, c.file("BETA copy of the story."));
    const std::vector<std::string> args = {c.axis, "--path", folder.string(), "--project", "larkspur"};
    const std::string warning = c.axis + ": a-original" + c.suffix + " and b-copy" + c.suffix +
                                " declare the same id 'DUP-1' — keeping a-original" + c.suffix +
                                " (first in path order); b-copy" + c.suffix + " is not stored.";

    CliRun r = h.run(args);
    ASSERT_EQ(r.status, 0) << c.axis << r.err;
    EXPECT_THAT(r.err, HasSubstr(warning));
    EXPECT_THAT(r.err, HasSubstr("Ingesting 1 " + c.axis + " document(s)..."));
    EXPECT_THAT(r.err, HasSubstr("Summary (" + c.axis + "): 1 document(s), "));
    EXPECT_THAT(r.err, HasSubstr("; 1 file(s) not stored (id given by another file)"));
    std::vector<std::string> texts = stored_texts(h, c.collection, "DUP-1");
    EXPECT_GT(texts.size(), 1u) << c.axis;
    EXPECT_TRUE(any_holds(texts, "ALPHA")) << c.axis;
    EXPECT_FALSE(any_holds(texts, "BETA")) << c.axis;

    // The copy edited: still not stored, and still said. --full reads the same way.
    tovik::util::fs::atomic_write(copy, c.file("BETA edited copy."));
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--full"}}) {
      std::vector<std::string> again = args;
      again.insert(again.end(), extra.begin(), extra.end());
      r = h.run(again);
      ASSERT_EQ(r.status, 0) << c.axis << r.err;
      EXPECT_THAT(r.err, HasSubstr(warning)) << c.axis;
      if (extra.empty()) {
        EXPECT_THAT(r.err, HasSubstr(" up to date — 2 file(s), 0 changed.")) << c.axis;
      }
      EXPECT_FALSE(any_holds(stored_texts(h, c.collection, "DUP-1"), "BETA")) << c.axis;
    }

    // The kept file gone: the copy takes the id, whole.
    stdfs::remove(first);
    r = h.run(args);
    ASSERT_EQ(r.status, 0) << c.axis << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("declare the same id")));
    EXPECT_THAT(r.err, HasSubstr("Ingesting 1 " + c.axis + " document(s)..."));
    texts = stored_texts(h, c.collection, "DUP-1");
    EXPECT_EQ(texts.size(), 1u) << c.axis;
    EXPECT_TRUE(any_holds(texts, "BETA edited")) << c.axis;
    EXPECT_FALSE(any_holds(texts, "ALPHA")) << c.axis;
  }
}

// Two staged sources of one axis whose files give one id: the second source's file does not
// replace the first one's document in silence.
TEST(IngestE2E, OneIdInTwoStagedSourcesKeepsTheFirstSourcesFile) {
  IngestHome h;
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "ALPHA paragraph " + std::to_string(i) + " of the first source.\n\n";
  const stdfs::path first = h.root() / "aaa-first";
  const stdfs::path second = h.root() / "zzz-second";
  using tovik::testing::write_file;
  write_file(first / "story.md", "---\nid: DUP-2\n---\n# Story\n\n" + long_text);
  write_file(second / "story.md", "---\nid: DUP-2\n---\n# Story\n\nBETA from the second source.\n");
  ASSERT_EQ(h.run({"specs", "--path", first.string(), "--project", "larkspur"}).status, 0);
  for (int run = 0; run < 2; ++run) {
    const CliRun r = h.run({"specs", "--path", second.string(), "--project", "larkspur"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, ::testing::ContainsRegex("specs: aaa-first-[0-9a-f]{8}/story.md and zzz-second-[0-9a-f]{8}/"
                                                "story.md declare the same id 'DUP-2' — keeping aaa-first-"));
    const auto texts = stored_texts(h, "001_dev_specs", "DUP-2");
    EXPECT_TRUE(any_holds(texts, "ALPHA")) << run;
    EXPECT_FALSE(any_holds(texts, "BETA")) << run;
  }
}

TEST(IngestE2E, AFileWhoseIdCannotBeStoredIsSkippedAndTheRunGoesOn) {
  IngestHome h;
  // A path whose summary id passes the id limit, and names with a newline.
  const std::string deep = std::string(120, 'd') + "/" + std::string(100, 'e') + "/" + std::string(30, 'f') + ".py";
  struct Case {
    std::string axis, file, text;
  };
  const std::vector<Case> cases = {
      {"code", deep, "x = 1\n"},
      {"code", "bad\nname.py", "y = 2\n"},
      {"specs", "notes/new\nline.md", "# Note\n\ntext\n"},
      {"bugs", "bad\nbug.json", R"({"title": "no id"})"},
      {"devops", "WI\n9.md", "# no front matter\n"},
  };
  for (const auto& c : cases) {
    const stdfs::path file = h.sample() / c.axis / c.file;
    stdfs::create_directories(file.parent_path());
    tovik::util::fs::atomic_write(file, c.text);
    std::string shown = c.file;  // as the warning quotes it
    if (const auto nl = shown.find('\n'); nl != std::string::npos) shown.replace(nl, 1, "\\n");
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--full"}, {}}) {
      const CliRun r = h.ingest(c.axis, c.axis, extra);
      ASSERT_EQ(r.status, 0) << c.axis << " " << shown << "\n" << r.err;
      // Staged axes quote the path below the staging tree, after the source's own folder.
      EXPECT_THAT(r.err, HasSubstr(shown + "': its document id cannot be stored"));
      EXPECT_THAT(r.err, HasSubstr("file(s) skipped"));
    }
    stdfs::remove(file);
    // A clean tree again: nothing is left of the skipped file, nothing to delete.
    const CliRun r = h.ingest(c.axis, c.axis);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("skipped")));
  }
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code").size(), 9u);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_bug_memory").size(), 3u);
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e

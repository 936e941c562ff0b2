// tovik-ingest end to end: files an axis does not read (binary, oversized, of other types) are
// left out with a warning or a count, and a tree with nothing to read fails and says why.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "support/corpus_files.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Binary files and files over the size cap are left out of every text axis with a warning, and
// are not planned again while they stay so.
TEST(IngestE2E, BinaryAndOversizedFilesAreSkippedAndSaidSo) {
  IngestHome h(/*direct=*/true);
  const std::string nul(1, '\0');
  tovik::util::fs::atomic_write(h.sample() / "specs/stories/US-900-logo.md", "\x89PNG" + nul + nul + "binary");
  tovik::util::fs::atomic_write(h.sample() / "specs/stories/US-901-huge.md", "# Huge\n\n" + std::string(1'000'001, 'a'));
  tovik::util::fs::atomic_write(h.sample() / "bugs/BUG-900.json", "{\"id\": \"BUG-900\"}" + nul);
  tovik::util::fs::atomic_write(h.sample() / "code/services/pricing/blob.py", "x = 1" + nul + "y = 2\n");
  struct Case {
    std::string axis, collection, ingesting;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"specs", "001_dev_specs", "Ingesting 7 specs document(s)...",
       {"specs: skipping " + (h.sample() / "specs/stories/US-900-logo.md").string() + ": binary content",
        "specs: skipping " + (h.sample() / "specs/stories/US-901-huge.md").string() + ": larger than 1000000 bytes"}},
      {"bugs", "001_dev_bug_memory", "Ingesting 3 bugs document(s)...",
       {"bugs: skipping " + (h.sample() / "bugs/BUG-900.json").string() + ": binary content"}},
      {"code", "001_dev_code", "Ingesting 9 code document(s)...",
       {"code: skipping " + (h.sample() / "code/services/pricing/blob.py").string() + ": binary content"}},
  };
  for (const auto& c : cases) {
    const CliRun r = h.ingest(c.axis, c.axis);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.ingesting)) << r.err;
    for (const auto& line : c.skipped) EXPECT_THAT(r.err, HasSubstr(line)) << r.err;
    for (const auto& id : stored_doc_ids(h, c.collection)) {
      EXPECT_EQ(id.find("900"), std::string::npos) << id;
      EXPECT_EQ(id.find("901"), std::string::npos) << id;
      EXPECT_EQ(id.find("blob"), std::string::npos) << id;
    }
    EXPECT_THAT(h.ingest(c.axis, c.axis).err, HasSubstr(" up to date — ")) << c.axis;
  }
}

// Many files with one fault print a few warnings and a count, and files of
// types the axis does not read are named by their count, not passed over.
TEST(IngestE2E, RepeatedWarningsAndSkippedFilesAreSummarised) {
  IngestHome h(/*direct=*/true);
  const stdfs::path specs = h.root() / "specs";
  stdfs::create_directories(specs / "sub");
  for (int i = 0; i < 20; ++i) {
    tovik::util::fs::atomic_write(specs / ("us-" + std::to_string(i) + ".md"),
                                  "---\nid: US-" + std::to_string(i) + "\nlifecycle: Done\n---\n# Story\n\nText.\n");
  }
  for (const char* name : {"notes.txt", "spec.pdf", "sub/Design.DOCX", "sub/old.pdf"}) {
    tovik::util::fs::atomic_write(specs / name, "x\n");
  }
  const CliRun r = h.run({"specs", "--path", specs.string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t full = 0;
  for (std::size_t at = 0; (at = r.err.find("\nNon-canonical lifecycle value", at)) != std::string::npos; ++at) ++full;
  EXPECT_EQ(full, 3u) << r.err;
  // Each file warns twice: once when its id is planned, once when it is parsed.
  EXPECT_THAT(r.err, HasSubstr("37 more warning(s) like \"Non-canonical lifecycle value 'done'; accepted: "));
  EXPECT_THAT(r.err, HasSubstr("Skipped 4 file(s) the specs axis does not read (it reads Markdown (.md) and "
                               "extension-less text files): .docx 1, .pdf 2, .txt 1."));
  EXPECT_THAT(r.err, HasSubstr("Ingesting 20 specs document(s)..."));

  // Code: other types and minified files are counted; dependency folders are never entered.
  const stdfs::path code = h.sample() / "code";
  for (const char* name : {"package.json", "app.min.js", "img/logo.png", "node_modules/dep/index.js"}) {
    stdfs::create_directories((code / name).parent_path());
    tovik::util::fs::atomic_write(code / name, "x\n");
  }
  const CliRun c = h.ingest("code", "code");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_THAT(c.err, HasSubstr("Skipped 3 file(s) the code axis does not read (it reads source files of known "
                               "languages up to 400 kB, not generated or minified): .js 1, .json 1, .png 1."));
  EXPECT_THAT(c.err, HasSubstr("Ingesting 9 code document(s)..."));
}

// A tree without one file the code axis reads (a shell-only repository) ingests nothing: every
// path of the run says so, naming what it skipped and what it reads, and fails.
TEST(IngestE2E, ACodeTreeWithNothingTheAxisReadsIngestsNothingAndSaysWhy) {
  IngestHome h;
  const stdfs::path scripts = h.root() / "scripts-only";
  for (const char* name : {"build.sh", "deploy.sh", "ci/test.sh", "README"}) {
    tovik::testing::write_file(scripts / name, "#!/bin/sh\necho ok\n");
  }
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--full"}, {}}) {
    std::vector<std::string> args = {"code", "--path", scripts.string(), "--project", "larkspur"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("No code files found at " + scripts.string() + " — nothing to ingest."));
    EXPECT_THAT(r.err, HasSubstr("Nothing was ingested: the code axis reads only .cs, .ts, .tsx, .js, .jsx, .py, "
                                 ".java, .cbl, .cob, .cpy, .cobol, .html, .htm, .razor, .cshtml, .css, .scss, .sass, "
                                 ".less, .vue, .svelte files up to 400 kB that are not generated or minified; it "
                                 "skipped 4 file(s): (no suffix) 1, .sh 3."));
    EXPECT_THAT(r.err, Not(HasSubstr("up to date")));
  }
  EXPECT_TRUE(stored_doc_ids(h, "001_dev_code").empty());
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e

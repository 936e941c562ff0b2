// A source folder into its staging subtree: walk order, exclusions, limits,
// links, destinations, the manifest, and a tree never left half-written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "support/temp_dir.h"
#include "tovik/preingest/convert.h"
#include "tovik/preingest/staging.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

void write(const stdfs::path& file, const std::string& bytes) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::vector<std::string> names(const std::vector<stdfs::path>& paths, const stdfs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).generic_string());
  return out;
}

std::vector<std::string> result_names(const StagingReport& r, const stdfs::path& base) {
  std::vector<stdfs::path> paths;
  for (const auto& fr : r.results) paths.push_back(fr.src);
  return names(paths, base);
}

TEST(StagingLayout, PathsAndDestinations) {
  TempDir dir;
  util::env::ScopedVar staging("TOVIK_STAGING_DIR", dir.path().string());
  EXPECT_EQ(axis_staging_dir("demo", "specs"), dir / "demo" / "specs");
  EXPECT_EQ(staging_manifest_path("demo", "specs", "k-00000000"), dir / "demo" / "specs.k-00000000.manifest.json");
  EXPECT_EQ(staging_manifest_path("demo", "specs"), dir / "demo" / "specs.manifest.json");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"guide.docx", "guide.md"}, {"notes.TXT", "notes.md"}, {"Intro.MD", "Intro.md"},
           {"release-1.2.pdf", "release-1.2.md"}, {"README", "README.md"}, {"sub/adr-0007", "sub/adr-0007.md"}}) {
    EXPECT_EQ(detail::destination_of(from).generic_string(), to);
  }
  for (const char* yes : {"README", "License", "MAKEFILE", "Procfile", "ADR-0007-storage"}) EXPECT_TRUE(detail::is_ext_less_allowed(yes)) << yes;
  for (const char* no : {"Dockerfile", ".gitignore", "LICENSE."}) EXPECT_FALSE(detail::is_ext_less_allowed(no)) << no;
}

class StagingRun : public ::testing::Test {
 protected:
  TempDir dir;
  stdfs::path src = dir / "src";
  stdfs::path out = dir / "staging" / "k-00000000";
};

TEST_F(StagingRun, WalkOrderExclusionsAndSkips) {
  write(src / "a" / "x.md", "# x\n");
  write(src / "a b.txt", "ab\n");
  write(src / "docs" / "node_modules" / "x.md", "skip\n");
  write(src / "docs" / "Node_Modules" / "x.md", "# kept\n");
  write(src / "build", "a file named build\n");
  write(src / "README", "readme\n");
  write(src / "adr-12", "adr\n");
  write(src / "Dockerfile", "FROM x\n");
  write(src / ".env", "SECRET=1\n");
  write(src / "image.xyz", "?");
  const StagingReport r = convert_directory(src, out);
  EXPECT_THAT(result_names(r, src), ElementsAre("README", "a/x.md", "a b.txt", "adr-12", "docs/Node_Modules/x.md"));
  EXPECT_THAT(names(r.skipped, src), ElementsAre(".env", "Dockerfile", "build", "docs/node_modules/x.md", "image.xyz"));
  EXPECT_TRUE(stdfs::exists(out / "README.md"));
  EXPECT_TRUE(stdfs::exists(out / "adr-12.md"));
  EXPECT_EQ(util::fs::read_file(out / "a b.md"), "ab\n");
}

TEST_F(StagingRun, SizeLimitIsInclusive) {
  util::log::LogCapture logs;
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::uintmax_t>>{{"exact.txt", MAX_FILE_BYTES},
                                                                                    {"over.txt", MAX_FILE_BYTES + 1}}) {
    write(src / name, "x");
    stdfs::resize_file(src / name, size);
  }
  const StagingReport r = convert_directory(src, out);
  EXPECT_THAT(result_names(r, src), ElementsAre("exact.txt"));
  EXPECT_THAT(names(r.skipped, src), ElementsAre("over.txt"));
  EXPECT_THAT(logs.messages(), ::testing::Contains("skip oversized file (20.0 MB): over.txt"));
}

TEST_F(StagingRun, LinksNeverLeaveTheSourceFolder) {
  write(dir / "secret" / "key.txt", "do not stage\n");
  write(src / "inside.md", "# inside\n");
  stdfs::create_symlink(dir / "secret" / "key.txt", src / "leak.txt");
  stdfs::create_symlink(src / "inside.md", src / "alias.md");
  stdfs::create_directory_symlink(dir / "secret", src / "linked-dir");
  const StagingReport r = convert_directory(src, out);
  EXPECT_THAT(result_names(r, src), ElementsAre("alias.md", "inside.md"));
  EXPECT_THAT(names(r.skipped, src), ElementsAre("leak.txt"));
  EXPECT_FALSE(stdfs::exists(out / "leak.md"));
  EXPECT_FALSE(stdfs::exists(out / "linked-dir"));
}

TEST_F(StagingRun, SharedDestinationKeepsTheLastSuccess) {
  write(src / "spec.md", "# from md\n");
  write(src / "spec.txt", "from txt\n");
  write(src / "gone.md", "   \n");
  write(out / "gone.md", "left by an earlier run\n");
  const StagingReport r = convert_directory(src, out);
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[1].dest, r.results[2].dest);
  EXPECT_EQ(util::fs::read_file(out / "spec.md"), "from txt\n");
  EXPECT_EQ(util::fs::read_file(out / "gone.md"), "left by an earlier run\n");
  convert_directory(src, out, {.clean = true});
  EXPECT_FALSE(stdfs::exists(out / "gone.md"));
}

TEST_F(StagingRun, RefusedFoldersLeaveEverythingAsItWas) {
  EXPECT_THAT([&] { convert_directory(dir / "missing", out, {.clean = true}); },
              ::testing::ThrowsMessage<SourceNotFoundError>(HasSubstr("source directory not found: ")));
  write(src / "a.md", "# a\n");
  EXPECT_THROW(convert_directory(src, src / ".staging" / "k"), SourceNotFoundError);
  EXPECT_THROW(convert_directory(out / "docs", out), SourceNotFoundError);
  EXPECT_FALSE(stdfs::exists(out));
}

TEST_F(StagingRun, MissingConverterKeepsThePreviousTree) {
  write(src / "a.md", "# a\n");
  convert_directory(src, out, {.clean = true});
  write(src / "b.pdf", "%PDF");
  TempDir empty;
  util::env::ScopedVar path("PATH", empty.path().string());
  EXPECT_THROW(convert_directory(src, out, {.clean = true}), ConverterMissingError);
  EXPECT_TRUE(stdfs::exists(out / "a.md"));
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(out.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("k-00000000"));
}

TEST_F(StagingRun, AFileThatChangesWhileConvertedIsAnError) {
  TempDir bin;
  // A converter during whose run the file grows, as when someone saves it meanwhile.
  util::fs::atomic_write(bin / "pdftotext", "#!/bin/sh\necho more >> \"$4\"\necho 'page text'\n", {.new_file_mode = 0755});
  util::env::ScopedVar path("PATH", bin.path().string() + ":/usr/bin:/bin");
  write(src / "moving.pdf", "%PDF-1.4 original");
  write(src / "still.md", "# still\n");
  util::log::LogCapture logs;
  const StagingReport r = convert_directory(src, out);
  EXPECT_THAT(result_names(r, src), ElementsAre("still.md"));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].first, src / "moving.pdf");
  EXPECT_EQ(r.errors[0].second, "the file changed while it was converted");
  EXPECT_FALSE(stdfs::exists(out / "moving.md"));
}

TEST_F(StagingRun, FileFailuresAreRecordedAndTheRunGoesOn) {
  write(src / "a.md", "# a\n");
  write(src / "unreadable.md", "# secret\n");
  stdfs::permissions(src / "unreadable.md", stdfs::perms::none);
  const StagingReport r = convert_directory(src, out);
  ASSERT_EQ(r.results.size(), 2u);
  if (::geteuid() != 0) {
    EXPECT_FALSE(r.results[1].ok);
    EXPECT_THAT(r.results[1].warnings.at(0), HasSubstr("read error: "));
  }
  EXPECT_TRUE(r.results[0].ok);
}

TEST_F(StagingRun, BugRecordsKeepTheirJsonForm) {
  const std::string record = "{\"id\": \"BUG-7\", \"title\": \"Totals off by one\"}\n";
  write(src / "BUG-7.json", record);
  write(src / "notes.md", "# n\n");
  const StagingReport r = convert_directory(src, out, {.keep_json = true});
  EXPECT_EQ(r.results.size(), 2u);
  EXPECT_EQ(util::fs::read_file(out / "BUG-7.json"), record);
  EXPECT_FALSE(stdfs::exists(out / "BUG-7.md"));
  convert_directory(src, out, {.clean = true});
  EXPECT_THAT(util::fs::read_file(out / "BUG-7.md"), HasSubstr("```json\n"));
}

TEST(StagingManifest, WrittenFormAndLoading) {
  TempDir dir;
  const stdfs::path tree = dir / "tree";
  write(tree / "b.md", "b");
  write(tree / "a" / "é.md", "");
  write(tree / "skip.txt", "x");
  const stdfs::path manifest = dir / "specs.k.manifest.json";
  const auto files = save_staging_manifest(manifest, tree);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(util::fs::read_file(manifest),
            "{\n  \"files\": {\n    \"a/\\u00e9.md\": "
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\n    \"b.md\": "
            "\"3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d\"\n  },\n  \"version\": 1\n}");
  EXPECT_EQ(load_staging_manifest(manifest), files);
  save_staging_manifest(manifest, dir / "missing");
  EXPECT_EQ(util::fs::read_file(manifest), "{\n  \"files\": {},\n  \"version\": 1\n}");
  util::log::LogCapture logs;
  for (const char* text : {"[]", "{\"version\": 2, \"files\": {}}", "{\"version\": 1, \"files\": []}"}) {
    util::fs::atomic_write(manifest, text);
    EXPECT_TRUE(load_staging_manifest(manifest).empty());
  }
  EXPECT_TRUE(logs.messages().empty());
  util::fs::atomic_write(manifest, "{\"files\": {");
  EXPECT_TRUE(load_staging_manifest(manifest).empty());
  EXPECT_THAT(logs.messages(), ElementsAre(HasSubstr("staging manifest unreadable at ")));
}

}  // namespace
}  // namespace tovik::preingest

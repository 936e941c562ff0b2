// A source folder into its staging subtree: walk order, exclusions, limits,
// links, destinations, the manifest, and a tree never left half-written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/corpus_files.h"
#include "support/hostile_files.h"
#include "support/office_files.h"
#include "support/temp_dir.h"
#include "tovik/preingest/convert.h"
#include "tovik/preingest/reuse_record.h"
#include "tovik/preingest/staging.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

std::vector<std::string> names(const std::vector<stdfs::path>& paths, const stdfs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).generic_string());
  return out;
}

std::vector<std::string> skipped_names(const StagingReport& r, const stdfs::path& base) {
  std::vector<stdfs::path> paths;
  for (const auto& s : r.skipped) paths.push_back(s.path);
  return names(paths, base);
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

TEST(StagingLayout, WalkOrderOnGenericPathsIsTheOrderOfTheirComponents) {
  const std::vector<std::string> paths = {"a",    "a/b",   "a-b",   "a.md",  "a/b/c", "a/b-c", "a b/c", "ab",
                                          "a/a",  "a0",    "Z",     "\xc3\xa9", "\xc3\xa9/x", "a/b.md", "a/b/c.md", "b",
                                          "a./x", "a/\x7f", "a/~", "a-/b",  "a!/b"};
  // The order the text comparison must give: component by component, each by its bytes.
  const auto by_components = [](const stdfs::path& a, const stdfs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const stdfs::path& x, const stdfs::path& y) { return x.native() < y.native(); });
  };
  for (const auto& x : paths) {
    for (const auto& y : paths) {
      EXPECT_EQ(detail::generic_walk_order_less(x, y), by_components(x, y)) << x << " < " << y;
      EXPECT_EQ(detail::walk_order_less(x, y), by_components(x, y)) << x << " < " << y;
    }
  }
}

// `depth` nested folders named `name` below `root` with a file at the bottom, made and removed
// through descriptors, since their whole path is longer than a path may be.
class DeepFolders {
 public:
  DeepFolders(const stdfs::path& root, std::string name, int depth) : name_(std::move(name)) {
    fds_.push_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < depth && fds_.back() >= 0; ++i) {
      ::mkdirat(fds_.back(), name_.c_str(), 0755);
      fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
    }
    if (fds_.back() >= 0) ::close(::openat(fds_.back(), "deep.md", O_WRONLY | O_CREAT, 0644));
  }
  ~DeepFolders() {
    ::unlinkat(fds_.back(), "deep.md", 0);
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }

 private:
  std::string name_;
  std::vector<int> fds_;
};

class StagingRun : public ::testing::Test {
 protected:
  TempDir dir;
  stdfs::path src = dir / "src";
  stdfs::path out = dir / "staging" / "k-00000000";
};

TEST_F(StagingRun, WalkOrderExclusionsAndSkips) {
  dir.write(src / "a" / "x.md", "# x\n");
  dir.write(src / "a b.txt", "ab\n");
  dir.write(src / "docs" / "node_modules" / "x.md", "skip\n");
  dir.write(src / "docs" / "Node_Modules" / "x.md", "# kept\n");
  dir.write(src / "build", "a file named build\n");
  dir.write(src / "README", "readme\n");
  dir.write(src / "adr-12", "adr\n");
  dir.write(src / "Dockerfile", "FROM x\n");
  dir.write(src / ".env", "SECRET=1\n");
  dir.write(src / "image.xyz", "?");
  const StagingReport r = convert_directory(src, out);
  EXPECT_THAT(result_names(r, src), ElementsAre("README", "a/x.md", "a b.txt", "adr-12", "docs/Node_Modules/x.md"));
  EXPECT_THAT(skipped_names(r, src), ElementsAre(".env", "Dockerfile", "build", "docs/node_modules/x.md", "image.xyz"));
  EXPECT_TRUE(stdfs::exists(out / "README.md"));
  EXPECT_TRUE(stdfs::exists(out / "adr-12.md"));
  EXPECT_EQ(util::fs::read_file(out / "a b.md"), "ab\n");
}

TEST_F(StagingRun, SizeLimitIsInclusive) {
  util::log::LogCapture logs;
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::uintmax_t>>{{"exact.txt", MAX_FILE_BYTES},
                                                                                    {"over.txt", MAX_FILE_BYTES + 1}}) {
    dir.write(src / name, "x");
    stdfs::resize_file(src / name, size);
  }
  const StagingReport r = convert_directory(src, out);
  EXPECT_THAT(result_names(r, src), ElementsAre("exact.txt"));
  EXPECT_THAT(skipped_names(r, src), ElementsAre("over.txt"));
  EXPECT_THAT(logs.messages(), ::testing::Contains("skip oversized file (20.0 MB): over.txt"));
}

TEST_F(StagingRun, LinksNeverLeaveTheSourceFolder) {
  dir.write("secret/key.txt", "do not stage\n");
  dir.write(src / "inside.md", "# inside\n");
  stdfs::create_symlink(dir / "secret" / "key.txt", src / "leak.txt");
  stdfs::create_symlink(src / "inside.md", src / "alias.md");
  stdfs::create_directory_symlink(dir / "secret", src / "linked-dir");
  const StagingReport r = convert_directory(src, out);
  EXPECT_THAT(result_names(r, src), ElementsAre("alias.md", "inside.md"));
  EXPECT_THAT(skipped_names(r, src), ElementsAre("leak.txt", "linked-dir"));
  EXPECT_FALSE(stdfs::exists(out / "leak.md"));
  EXPECT_FALSE(stdfs::exists(out / "linked-dir"));
}

TEST_F(StagingRun, FilesSharingANameEachKeepTheirOwnStagedFile) {
  dir.write(src / "ok.docx", "not really a docx");
  dir.write(src / "ok.md", "# the original Markdown\n");
  dir.write(src / "ok.txt", "from txt\n");
  dir.write(src / "ok.xyz.txt", "its own name already\n");
  dir.write(src / "ok.xyz", "?");
  dir.write(src / "sub" / "ok", "x");
  dir.write(src / "gone.md", "   \n");
  dir.write(out / "gone.md", "left by an earlier run\n");
  util::log::LogCapture logs;
  const StagingReport r = convert_directory(src, out);
  EXPECT_EQ(util::fs::read_file(out / "ok.md"), "# the original Markdown\n");
  EXPECT_EQ(util::fs::read_file(out / "ok.txt.md"), "from txt\n");
  EXPECT_EQ(util::fs::read_file(out / "ok.xyz.md"), "its own name already\n");
  std::map<std::string, std::string> dest_of;
  for (const auto& fr : r.results) dest_of[stdfs::path(fr.src).lexically_relative(src).generic_string()] = stdfs::path(fr.dest).lexically_relative(out).generic_string();
  EXPECT_EQ(dest_of["ok.md"], "ok.md");
  EXPECT_EQ(dest_of["ok.docx"], "ok.docx.md");
  EXPECT_EQ(dest_of["ok.txt"], "ok.txt.md");
  EXPECT_THAT(logs.messages(), ::testing::Contains("ok.md and ok.txt would both be staged as ok.md — staging ok.txt as ok.txt.md"));
  EXPECT_EQ(util::fs::read_file(out / "gone.md"), "left by an earlier run\n");
  convert_directory(src, out, {.clean = true});
  EXPECT_FALSE(stdfs::exists(out / "gone.md"));
}

TEST_F(StagingRun, ANameStillTakenRefusesTheFileAndOverwritesNothing) {
  dir.write(src / "a.md", "# a\n");
  dir.write(src / "a.txt", "text\n");
  dir.write(src / "a.txt.md", "# a.txt.md\n");
  dir.write(src / "README", "readme\n");
  dir.write(src / "README.md", "# readme\n");
  const StagingReport r = convert_directory(src, out);
  EXPECT_EQ(util::fs::read_file(out / "a.md"), "# a\n");
  EXPECT_EQ(util::fs::read_file(out / "a.txt.md"), "# a.txt.md\n");
  EXPECT_EQ(util::fs::read_file(out / "README.md"), "# readme\n");
  std::vector<std::string> refused;
  for (const auto& [path, message] : r.errors) {
    refused.push_back(path.filename().string());
    EXPECT_THAT(message, HasSubstr("is taken by another file of this folder"));
  }
  EXPECT_THAT(refused, ElementsAre("README", "a.txt"));
  EXPECT_TRUE(r.has_issues());
}

TEST_F(StagingRun, RefusedFoldersLeaveEverythingAsItWas) {
  EXPECT_THAT([&] { convert_directory(dir / "missing", out, {.clean = true}); },
              ::testing::ThrowsMessage<SourceNotFoundError>(HasSubstr("source directory not found: ")));
  dir.write(src / "a.md", "# a\n");
  EXPECT_THROW(convert_directory(src, src / ".staging" / "k"), SourceNotFoundError);
  EXPECT_THROW(convert_directory(out / "docs", out), SourceNotFoundError);
  EXPECT_FALSE(stdfs::exists(out));
}

TEST_F(StagingRun, MissingConverterKeepsThePreviousTree) {
  dir.write(src / "a.md", "# a\n");
  convert_directory(src, out, {.clean = true});
  dir.write(src / "b.pdf", "%PDF");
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
  dir.write(src / "moving.pdf", "%PDF-1.4 original");
  dir.write(src / "still.md", "# still\n");
  util::log::LogCapture logs;
  const StagingReport r = convert_directory(src, out);
  EXPECT_THAT(result_names(r, src), ElementsAre("still.md"));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].first, src / "moving.pdf");
  EXPECT_EQ(r.errors[0].second, "the file changed while it was converted");
  EXPECT_FALSE(stdfs::exists(out / "moving.md"));
}

TEST_F(StagingRun, FileFailuresAreRecordedAndTheRunGoesOn) {
  dir.write(src / "a.md", "# a\n");
  dir.write(src / "unreadable.md", "# secret\n");
  stdfs::permissions(src / "unreadable.md", stdfs::perms::none);
  const StagingReport r = convert_directory(src, out);
  if (::geteuid() != 0) {
    // A file that cannot be read is no conversion result: an error, and nothing staged from it.
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].first, src / "unreadable.md");
    EXPECT_THAT(r.errors[0].second, HasSubstr("read error: "));
    ASSERT_EQ(r.unread.size(), 1u);
    EXPECT_TRUE(r.unread[0].kept.empty());
  } else {
    ASSERT_EQ(r.results.size(), 2u);
  }
  EXPECT_TRUE(r.results[0].ok);
}

TEST_F(StagingRun, BugRecordsKeepTheirJsonForm) {
  const std::string record = "{\"id\": \"BUG-7\", \"title\": \"Totals off by one\"}\n";
  dir.write(src / "BUG-7.json", record);
  dir.write(src / "notes.md", "# n\n");
  const StagingReport r = convert_directory(src, out, {.keep_json = true});
  EXPECT_EQ(r.results.size(), 2u);
  EXPECT_EQ(util::fs::read_file(out / "BUG-7.json"), record);
  EXPECT_FALSE(stdfs::exists(out / "BUG-7.md"));
  convert_directory(src, out, {.clean = true});
  EXPECT_THAT(util::fs::read_file(out / "BUG-7.md"), HasSubstr("```json\n"));
}

TEST_F(StagingRun, EverySkippedFileSaysWhy) {
  dir.write(src / "ok.md", "# ok\n");
  dir.write(src / "image.xyz", "?");
  dir.write(src / "Dockerfile", "FROM x\n");
  dir.write(src / "node_modules" / "dep.md", "# dep\n");
  dir.write(src / "big.txt", "x");
  stdfs::resize_file(src / "big.txt", MAX_FILE_BYTES + 1);
  dir.write("outside.md", "# not ours\n");
  stdfs::create_symlink(dir / "outside.md", src / "leak.md");
  stdfs::create_directory_symlink(dir.path(), src / "up");
  stdfs::create_directory_symlink(src / "node_modules", src / "modules");  // inside: its files are walked there
  ASSERT_EQ(::mkfifo((src / "pipe.md").c_str(), 0600), 0);
  // A file whose path is longer than the system takes whole: made folder by folder.
  const std::string long_name(200, 'd');
  DeepFolders deep_folders(src, long_name, 24);
  const StagingReport r = convert_directory(src, out);
  std::map<std::string, std::string> why;
  for (const auto& s : r.skipped) why[s.path.filename().string()] = s.reason;
  EXPECT_EQ(why["image.xyz"], "unsupported extension");
  EXPECT_EQ(why["Dockerfile"], "no suffix, and not a README-like name");
  EXPECT_EQ(why["dep.md"], "in an excluded folder (node_modules)");
  EXPECT_EQ(why["big.txt"], "larger than 20 MiB");
  EXPECT_EQ(why["leak.md"], "link to a file outside the source folder");
  EXPECT_EQ(why["up"], "link to a folder outside the source folder");
  EXPECT_EQ(why["pipe.md"], "a FIFO, not a regular file");
  ASSERT_EQ(r.skipped.size(), 8u);
  const auto deep = std::find_if(r.skipped.begin(), r.skipped.end(), [&](const SkippedFile& s) {
    return s.path.filename() == long_name;
  });
  ASSERT_NE(deep, r.skipped.end()) << "the folder that cannot be listed is named, not silently left out";
  EXPECT_THAT(deep->reason, HasSubstr("folder cannot be read: File name too long"));
  EXPECT_THAT(r.render(), HasSubstr("  - image.xyz — unsupported extension\n"));
  EXPECT_THAT(result_names(r, src), ElementsAre("ok.md"));
}

TEST_F(StagingRun, ResultsReachTheTreeAsTheyComplete) {
  dir.write(src / "a.md", "# a\n");
  dir.write(src / "b.pdf", "%PDF");
  // b's converter waits until a's result is on disk in the tree being built: a run that held
  // every result until the end would never get there, and b would fail at its time budget.
  const stdfs::path building = out.string() + ".building-" + std::to_string(::getpid());
  TempDir bin;
  util::fs::atomic_write(bin / "pdftotext",
                         "#!/bin/sh\nwhile [ ! -s '" + (building / "a.md").string() + "' ]; do sleep 0.05; done\necho from b\n",
                         {.new_file_mode = 0755});
  util::env::ScopedVar path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const StagingReport r = convert_directory(src, out, {.clean = true, .jobs = 2});
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_TRUE(r.results[1].ok) << r.results[1].warnings.at(0);
  EXPECT_EQ(util::fs::read_file(out / "b.md"), "from b\n");
  EXPECT_FALSE(stdfs::exists(building));
}

TEST_F(StagingRun, WhatADeadRunLeftIsRemovedAndALiveOnesWorkIsNot) {
  dir.write(src / "a.md", "# a\n");
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead);
  for (const std::string& leftover : std::vector<std::string>{".building-" + d, ".old-" + d, ".building-1"}) {
    dir.write(out.string() + leftover + "/x.md", "left\n");
  }
  const stdfs::path scratch = stdfs::temp_directory_path() / ("tovik-convert-" + d + "-AbCdEf");
  testing::write_file(scratch / "member.pdf", "%PDF");
  convert_directory(src, out, {.clean = true});
  EXPECT_FALSE(stdfs::exists(out.string() + ".building-" + d));
  EXPECT_FALSE(stdfs::exists(out.string() + ".old-" + d));
  EXPECT_FALSE(stdfs::exists(scratch));
  EXPECT_TRUE(stdfs::exists(out.string() + ".building-1/x.md")) << "pid 1 still runs";
  EXPECT_TRUE(stdfs::exists(out / "a.md"));
}

TEST_F(StagingRun, UnchangedFilesReuseTheirResultAndAnUnchangedTreeIsLeftAlone) {
  dir.write(src / "a.md", "# a\n");
  dir.write(src / "sub" / "b.pdf", "%PDF b");
  dir.write(src / "c.pdf", "%PDF c");
  TempDir bin;
  // Each conversion is written down; the text names the file it came from.
  util::fs::atomic_write(bin / "pdftotext",
                         "#!/bin/sh\nf=$(readlink -f \"$4\")\necho \"$f\" >> '" + (bin / "runs").string() + "'\nbasename \"$f\"\n",
                         {.new_file_mode = 0755});
  util::env::ScopedVar path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const stdfs::path record = dir / "record.json";
  const ConvertOptions options{.clean = true, .reuse_record = record};
  auto runs = [&] { return util::text::splitlines(util::fs::read_file(bin / "runs")).size(); };
  auto inode = [](const stdfs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  const StagingReport first = convert_directory(src, out, options);
  EXPECT_EQ(runs(), 2u);
  const auto tree = inode(out), b = inode(out / "sub" / "b.md");

  // Nothing changed: no converter runs and the tree is the same tree, its files the same files.
  const StagingReport again = convert_directory(src, out, options);
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(inode(out), tree);
  EXPECT_EQ(inode(out / "sub" / "b.md"), b);
  ASSERT_EQ(again.results.size(), first.results.size());
  for (std::size_t i = 0; i < first.results.size(); ++i) {
    EXPECT_EQ(again.results[i].dest, first.results[i].dest);
    EXPECT_EQ(again.results[i].confidence, first.results[i].confidence);
  }

  // One source changed, one staged file edited by hand, one source gone: those convert again,
  // the rest is carried into a new tree as it was.
  dir.write(src / "c.pdf", "%PDF c, second version");
  dir.write(src / "a.md", "# a, second version\n");
  util::fs::atomic_write(out / "sub" / "b.md", "edited by hand\n");
  const StagingReport changed = convert_directory(src, out, options);
  EXPECT_EQ(runs(), 4u);
  EXPECT_EQ(util::fs::read_file(out / "a.md"), "# a, second version\n");
  EXPECT_EQ(util::fs::read_file(out / "sub" / "b.md"), "b.pdf\n");
  stdfs::remove(src / "c.pdf");
  const auto a = inode(out / "a.md");
  convert_directory(src, out, options);
  EXPECT_EQ(runs(), 4u);
  EXPECT_FALSE(stdfs::exists(out / "c.md"));
  EXPECT_EQ(inode(out / "a.md"), a) << "carried over, not written again";

  // What the run would not stage goes on a re-run, however it got into the tree.
  dir.write(out / "sub" / "stray.md", "x");
  stdfs::create_symlink(src / "a.md", out / "link.md");
  stdfs::create_directory_symlink(src, out / "folder-link");
  convert_directory(src, out, options);
  EXPECT_EQ(runs(), 4u);
  EXPECT_FALSE(stdfs::exists(out / "sub" / "stray.md"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(out / "link.md")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(out / "folder-link")));
  EXPECT_EQ(inode(out / "a.md"), a);

  // Without the record every file converts again, to the same tree.
  stdfs::remove(record);
  convert_directory(src, out, options);
  EXPECT_EQ(runs(), 5u);
  EXPECT_EQ(util::fs::read_file(out / "sub" / "b.md"), "b.pdf\n");

  // Asked to, every file converts again although the record vouches for each.
  convert_directory(src, out, {.clean = true, .reuse_record = record, .convert_every_file = true});
  EXPECT_EQ(runs(), 6u);
  EXPECT_EQ(util::fs::read_file(out / "sub" / "b.md"), "b.pdf\n");
}

// A file converted before whose conversion now fails keeps its staged copy, whatever its format
// and however its conversion fails: its converter ends in error or runs past the file's time, or
// its new bytes are no file of its kind. The report names it among the errors, with no result;
// the tree, the digests and the list of changes keep its copy; the next run converts it again.
// New bytes that convert to nothing are the file's content now: their staged copy goes.
TEST_F(StagingRun, AFileWhoseConversionNowFailsKeepsItsStagedCopy) {
  TempDir bin;
  // One stand-in for every converter program: it prints a page of the version in "version", and
  // while "broken" says fail or hang, for files named fail-* or hang-*, it fails as a damaged PDF
  // does or runs until it is stopped.
  const std::string stand_in = "#!/bin/sh\nfor a; do a=$(readlink -f -- \"$a\"); case \"$(cat '" + (bin / "broken").string() +
                               "' 2>/dev/null)$a\" in\n"
                               "fail*/fail-*) echo \"Syntax Error: Couldn't read xref table\" >&2; exit 1;;\n"
                               "hang*/hang-*) exec sleep 600;;\nesac; done\necho \"Page $(cat '" +
                               (bin / "version").string() + "')\"\n";
  for (const char* tool : {"pdftotext", "pandoc", "catppt", "tesseract"}) {
    util::fs::atomic_write(bin / tool, stand_in, {.new_file_mode = 0755});
  }
  util::env::ScopedVar path("PATH", bin.path().string() + ":/usr/bin:/bin");
  struct Case {
    std::string file;
    std::string bytes;
    std::string failed;  // what the report says of it when it fails for want of a converter
  };
  const std::string exit_1 = " failed (exit 1): Syntax Error: Couldn't read xref table";
  const std::vector<Case> cases = {
      {"fail-spec.pdf", "%PDF-1.4", "converter error: pdftotext" + exit_1},
      {"fail-guide.docx", testing::zip_archive({{"word/document.xml", "<w:document/>"}}),
       "converter error: pandoc" + exit_1},
      {"fail-slides.ppt", "slides", "converter error: catppt" + exit_1},
      {"hang-spec.pdf", "%PDF-1.4", "converter error: pdftotext went past the file's time budget of 1"},
      {"hang-scan.png", testing::png_claiming(8, 8), "converter error: tesseract went past the file's time budget of 1"},
      {"sheet.xlsx", testing::xlsx_workbook({{"S", {{"cell"}}}}), "converter error: "},
  };
  // Writes the files whose names start with `prefix` again: the same bytes, or with `broken`
  // bytes that are no file of their kind where the converter is no program.
  const auto touch = [&](const std::string& prefix, bool broken = false) {
    for (const auto& c : cases) {
      if (!c.file.starts_with(prefix)) continue;
      dir.write(src / c.file, broken && c.file.ends_with(".xlsx") ? "no workbook" : c.bytes);
    }
  };
  const stdfs::path record = dir / "record.tsv";
  util::fs::write_file(bin / "version", "1");
  dir.write(src / "notes.md", "# Notes\n");
  touch("");
  const StagingReport first = convert_directory(src, out, {.clean = true, .reuse_record = record});
  ASSERT_EQ(first.results.size(), cases.size() + 1) << first.render();
  std::map<std::string, std::string> staged;
  for (const auto& c : cases) staged[c.file] = util::fs::read_file(out / detail::destination_of(c.file));

  // Each kind of failure in a run of its own; the files that fail in it were touched since.
  struct Run {
    std::string broken;
    std::vector<std::string> failing;
  };
  for (const Run& run : {Run{"hang", {"hang-scan.png", "hang-spec.pdf"}},
                         Run{"fail", {"fail-guide.docx", "fail-slides.ppt", "fail-spec.pdf", "sheet.xlsx"}}}) {
    SCOPED_TRACE(run.broken);
    util::fs::write_file(bin / "broken", run.broken);
    ConvertOptions options{.clean = true, .reuse_record = record};
    if (run.broken == "hang") {
      touch("hang-");  // only these convert, under a time cut short
      options.limits.time = std::chrono::seconds(1);
    } else {
      touch("", true);
      dir.write(src / "notes.md", " \n");
    }
    KnownDigests digests;
    StagedChanges changes;
    options.digests = &digests;
    options.changes = &changes;
    const StagingReport r = convert_directory(src, out, options);
    std::map<std::string, std::string> errors;
    for (const auto& [file, message] : r.errors) errors[file.filename().string()] = message;
    std::vector<std::string> not_converted;
    for (const auto& u : r.unread) {
      EXPECT_TRUE(u.conversion_failed) << u.path;
      EXPECT_EQ(u.kept, std::vector<std::string>{detail::destination_of(u.path.filename()).string()}) << u.path;
      not_converted.push_back(u.path.filename().string());
    }
    EXPECT_THAT(not_converted, ::testing::UnorderedElementsAreArray(run.failing));
    EXPECT_EQ(r.not_converted(), run.failing.size());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      const std::string dest = detail::destination_of(c.file).string();
      EXPECT_EQ(util::fs::read_file(out / dest), staged[c.file]);
      EXPECT_TRUE(digests.contains(dest));
      EXPECT_THAT(changes.removed, ::testing::Not(::testing::Contains(dest)));
      if (std::find(run.failing.begin(), run.failing.end(), c.file) == run.failing.end()) {
        EXPECT_FALSE(errors.contains(c.file)) << errors[c.file];
        continue;
      }
      EXPECT_THAT(errors[c.file], HasSubstr(c.failed));
      EXPECT_THAT(errors[c.file], ::testing::EndsWith("; its earlier staged copy is kept"));
      EXPECT_THAT(result_names(r, src), ::testing::Not(::testing::Contains(c.file)));
    }
    EXPECT_TRUE(r.has_issues());
  }
  // The emptied Markdown file converts to nothing: that is what it holds now.
  EXPECT_FALSE(stdfs::exists(out / "notes.md"));

  // Converted again once the converters work: the new text replaces the kept copies.
  stdfs::remove(bin / "broken");
  util::fs::write_file(bin / "version", "2");
  touch("");
  const StagingReport healed = convert_directory(src, out, {.clean = true, .reuse_record = record});
  EXPECT_TRUE(healed.errors.empty()) << healed.render();
  EXPECT_TRUE(healed.unread.empty());
  for (const char* dest : {"fail-spec.md", "hang-scan.md", "fail-guide.md"}) {
    EXPECT_EQ(util::fs::read_file(out / dest), "Page 2\n") << dest;
  }
}

// A staged copy kept while no usable record described it (the record was lost, damaged, or
// written for other options) is recorded by the run that kept it: the next failing run still
// keeps it, and once its source is gone the list of changes names it as removed.
TEST_F(StagingRun, ACopyKeptWithoutARecordIsKeptByTheRunsAfter) {
  TempDir bin;
  util::fs::atomic_write(bin / "pdftotext",
                         "#!/bin/sh\nf=$(readlink -f \"$4\")\ncase \"$f\" in */fail-*) [ -e '" + (bin / "broken").string() +
                             "' ] && exit 1;; esac\necho \"Page of $f\"\n",
                         {.new_file_mode = 0755});
  util::env::ScopedVar path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const stdfs::path record = dir / "record.tsv";
  for (const std::string loss : {"removed", "damaged"}) {
    SCOPED_TRACE(loss);
    stdfs::remove_all(src);
    stdfs::remove(bin / "broken");
    dir.write(src / "fail-spec.pdf", "%PDF-1.4");
    dir.write(src / "other.pdf", "%PDF-1.4");
    ASSERT_TRUE(convert_directory(src, out, {.clean = true, .reuse_record = record}).errors.empty());
    const std::string staged = util::fs::read_file(out / "fail-spec.md");
    if (loss == "removed") {
      stdfs::remove(record);
    } else {
      util::fs::write_file(record, "not a record\n");
    }
    util::fs::write_file(bin / "broken", "");
    dir.write(src / "fail-spec.pdf", "%PDF-1.5");
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      StagedChanges changes;
      const StagingReport r = convert_directory(src, out, {.clean = true, .reuse_record = record, .changes = &changes});
      EXPECT_EQ(r.not_converted(), 1u) << r.render();
      EXPECT_EQ(util::fs::read_file(out / "fail-spec.md"), staged);
      EXPECT_TRUE(changes.removed.empty());
    }
    // Gone while it still failed: its staged copy goes, and the changes say so.
    stdfs::remove(src / "fail-spec.pdf");
    StagedChanges changes;
    convert_directory(src, out, {.clean = true, .reuse_record = record, .changes = &changes});
    EXPECT_FALSE(stdfs::exists(out / "fail-spec.md"));
    EXPECT_TRUE(changes.known);
    EXPECT_THAT(changes.removed, ElementsAre("fail-spec.md"));
  }
}

// A failing file staged before under another name than the one it would have now (the file that
// had its name then is gone) keeps that copy where no file of the run is staged; a file that takes
// that name now has it, and the failing file keeps nothing.
TEST_F(StagingRun, AFailingFileKeepsTheCopyStagedUnderTheNameItHadBefore) {
  TempDir bin;
  util::fs::atomic_write(bin / "pdftotext",
                         "#!/bin/sh\n[ -e '" + (bin / "broken").string() + "' ] && exit 1\necho \"Page of $(readlink -f \"$4\")\"\n",
                         {.new_file_mode = 0755});
  util::env::ScopedVar path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const stdfs::path record = dir / "record.tsv";
  struct Case {
    std::string name;
    std::vector<std::string> before;  // besides a.pdf
    std::vector<std::string> removed, added;
    std::vector<std::string> kept;        // of a.pdf
    std::vector<std::string> staged_now;  // the tree once a.pdf failed
  };
  const std::vector<Case> cases = {
      {"the file that had its name is gone", {"a.markdown"}, {"a.markdown"}, {}, {"a.pdf.md"}, {"a.pdf.md"}},
      {"a file takes its name", {}, {}, {"a.md"}, {}, {"a.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(src);
    stdfs::remove(bin / "broken");
    dir.write(src / "a.pdf", "%PDF-1.4");
    for (const auto& name : c.before) dir.write(src / name, "# " + name + "\n");
    ASSERT_TRUE(convert_directory(src, out, {.clean = true, .reuse_record = record}).errors.empty());
    for (const auto& name : c.removed) stdfs::remove(src / name);
    for (const auto& name : c.added) dir.write(src / name, "# " + name + "\n");
    util::fs::write_file(bin / "broken", "");
    dir.write(src / "a.pdf", "%PDF-1.5");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const StagingReport r = convert_directory(src, out, {.clean = true, .reuse_record = record});
      std::vector<std::string> kept;
      for (const auto& u : r.unread) kept.insert(kept.end(), u.kept.begin(), u.kept.end());
      EXPECT_EQ(kept, c.kept) << r.render();
      std::vector<std::string> staged;
      for (const auto& file : util::fs::walk_files(out)) staged.push_back(file.relative);
      EXPECT_THAT(staged, ::testing::UnorderedElementsAreArray(c.staged_now));
    }
    if (c.kept.empty()) continue;
    EXPECT_EQ(util::fs::read_file(out / c.kept.front()), "Page of " + (src / "a.pdf").string() + "\n");
    // Converted again: it takes the name it has now.
    stdfs::remove(bin / "broken");
    StagedChanges changes;
    convert_directory(src, out, {.clean = true, .reuse_record = record, .changes = &changes});
    EXPECT_TRUE(stdfs::exists(out / "a.md"));
    EXPECT_THAT(changes.removed, ElementsAre("a.pdf.md"));
  }
}

TEST(ReuseRecord, AnyNameAndWarningComesBackAsWrittenAndADamagedRecordVouchesForNothing) {
  TempDir dir;
  const stdfs::path file = dir / "specs.k.conversions.tsv";
  ReuseRecord record;
  record["plain.md"] = {.dest = "plain.md", .source = {4, 5, 6, 7}, .ok = true, .confidence = 1.0};
  // Separators, escapes and bytes that are not UTF-8 inside names and warnings.
  record["tab\tnew\nline\\back\r\xff.docx"] = {.dest = "tab\tnew\nline\\back\r\xff.docx.md",
                                                    .source = {1, -2, 3, 18446744073709551615u},
                                                    .ok = true,
                                                    .confidence = 0.1 + 0.2,
                                                    .warnings = {"", "a\tb\\", "last\n"},
                                                    .staged = true,
                                                    .output = {9, 8, 7, 6},
                                                    .sha256 = std::string(64, 'a')};
  record["failed.pdf"] = {.dest = "", .source = {1, 1, 1, 1}, .warnings = {"converter time-out"}};
  save_reuse_record(file, "rev 1", record);
  EXPECT_EQ(load_reuse_record(file, "rev 1"), record);
  EXPECT_TRUE(load_reuse_record(file, "rev 2").empty()) << "written for other converters";

  const std::string whole = util::fs::read_file(file);
  const std::vector<std::string> damaged = {"not a record\n", whole + "x\t1\n",
                                            std::regex_replace(whole, std::regex("\t1\t"), "\tone\t"), ""};
  for (const std::string& text : damaged) {
    util::fs::atomic_write(file, text);
    EXPECT_TRUE(load_reuse_record(file, "rev 1").empty()) << text;
  }
}

TEST(StagingManifest, WrittenFormAndLoading) {
  TempDir dir;
  const stdfs::path tree = dir / "tree";
  dir.write(tree / "b.md", "b");
  dir.write(tree / "a" / "é.md", "");
  dir.write(tree / "skip.txt", "x");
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

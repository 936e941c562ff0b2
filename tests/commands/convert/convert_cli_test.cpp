// tovik-convert's modes, their precedence, printed lines and exit statuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "support/scoped_cwd.h"
#include "support/temp_dir.h"
#include "tovik/commands/convert/convert_cli.h"
#include "tovik/preingest/source_index.h"
#include "tovik/preingest/staging.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// What one call of convert_main left behind. Log messages are kept apart from the two streams
// because some failures, such as a missing --src, are reported through the log.
struct CliRun {
  int status;
  std::string out, err;
  std::vector<std::string> logs;
};

// Gives each test its own staging root and home inside a temporary folder, so that runs do not
// touch the user's real ones. dir is declared first because the members after it build their paths
// from it.
class ConvertCli : public ::testing::Test {
 protected:
  TempDir dir;
  util::env::ScopedVar staging{"TOVIK_STAGING_DIR", (dir / "staging").string()};
  util::env::ScopedVar home{"TOVIK_HOME", (dir / "home").string()};
  // Where sources of project demo, axis specs are staged. Nothing creates it here, so tests can
  // also check that a run left it absent.
  stdfs::path axis = dir / "staging" / "demo" / "specs";

  // Calls the command in-process with the arguments as given, without a program name. The capture
  // lives just for this call, so messages of one run do not leak into the next.
  CliRun run(std::vector<std::string> args) {
    std::ostringstream out, err;
    util::log::LogCapture capture(util::log::Level::Info);
    const int status = convert_main(args, out, err);
    return {status, out.str(), err.str(), capture.messages()};
  }
  // Runs a plain conversion into demo/specs; extra options follow the fixed ones.
  CliRun convert(const stdfs::path& src, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--src", src.string(), "--axis", "specs", "--project", "demo"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
};

TEST_F(ConvertCli, UsageErrorsAndHelp) {
  // Each line breaks one rule: no project, an unknown axis, a project that climbs out of its
  // folder, a threshold that is no number, and an unknown option.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--axis", "specs"},
                                                                {"--axis", "nope", "--project", "demo"},
                                                                {"--axis", "specs", "--project", "../x"},
                                                                {"--axis", "specs", "--project", "demo", "--fail-threshold", "abc"},
                                                                {"--axis", "specs", "--project", "demo", "--bogus"}}) {
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("usage: tovik-convert"));
  }
  const CliRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Convert a source directory to Markdown staging for tovik-ingest."));
  EXPECT_THAT(help.out, HasSubstr("--fail-threshold N"));
  // The staging root follows TOVIK_HOME, as every command's does.
  EXPECT_THAT(std::regex_replace(help.out, std::regex("\\s+"), " "),
              HasSubstr("--staging DIR Override the default staging root: TOVIK_STAGING_DIR, else the folder staging "
                        "in TOVIK_HOME (~/.tovik/staging when TOVIK_HOME is unset)."));
  // The project "../x" joined to the staging root dir/staging would land in dir/x, so this shows
  // the refused name created nothing there.
  EXPECT_FALSE(stdfs::exists(dir / "x"));
}

TEST_F(ConvertCli, ConversionReportsRegistersAndExits) {
  dir.write("docs/a.md", "# A\n\nThe ledger closes at midnight.\n");
  // An unsupported extension is skipped without being flagged: the run still exits 0 and the
  // source counts one file, a.md.
  dir.write("docs/b.xyz", "?");
  const CliRun r = convert(dir / "docs");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string key = source_key(dir / "docs");
  EXPECT_THAT(r.out, HasSubstr("## Pre-ingest conversion report\n"));
  EXPECT_THAT(r.out, HasSubstr("\nStaging manifest saved: " + staging_manifest_path("demo", "specs", key).string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Source registered as '" + key + "' in " + index_path("demo", "specs").string() + "\n"));
  EXPECT_THAT(r.logs, Contains("Staging '" + (dir / "docs").string() + "' -> " + (axis / key).string()));
  EXPECT_TRUE(stdfs::exists(axis / key / "a.md"));
  EXPECT_EQ(load_index("demo", "specs")[key]["file_count"], 1);

  // A folder with nothing to convert is still registered, with a count of 0, but no manifest line
  // is printed for it.
  dir.write("empty/x.bin", "?");
  const CliRun none = convert(dir / "empty");
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.out, Not(HasSubstr("manifest saved")));
  EXPECT_EQ(load_index("demo", "specs")[source_key(dir / "empty")]["file_count"], 0);
}

TEST_F(ConvertCli, AnUnchangedRerunLeavesTheManifestAsItIsAndAChangeRewritesIt) {
  dir.write("docs/a.md", "# A\n\nThe ledger closes at midnight.\n");
  dir.write("docs/sub/b.md", "# B\n\nRefunds wait for the audit.\n");
  // A file without an extension is staged too, which makes the count 3.
  dir.write("docs/README", "The specs of the billing service.\n");
  const std::string key = source_key(dir / "docs");
  const stdfs::path manifest = staging_manifest_path("demo", "specs", key);
  // What a manifest of the tree as it lies says, read from its files.
  auto manifest_of_tree = [&] { return save_staging_manifest(dir / "check.json", axis / key); };
  ASSERT_EQ(convert(dir / "docs").status, 0);
  // Kept as the reference for the later runs: the stamp must stay equal after an unchanged rerun
  // and differ after a change.
  const auto written = stamp_of(manifest);
  ASSERT_TRUE(written);
  EXPECT_EQ(load_staging_manifest(manifest), manifest_of_tree());
  EXPECT_EQ(load_index("demo", "specs")[key]["file_count"], 3);

  const CliRun again = convert(dir / "docs");
  EXPECT_EQ(again.status, 0);
  // The line is printed even when the file is left alone, so the output does not tell whether it
  // was rewritten.
  EXPECT_THAT(again.out, HasSubstr("\nStaging manifest saved: " + manifest.string() + "\n"));
  EXPECT_EQ(stamp_of(manifest), written) << "the same manifest is not written again";
  EXPECT_EQ(load_index("demo", "specs")[key]["file_count"], 3);

  // One edit and one new file, so the manifest has to change both an entry and its length, from 3
  // files to 4.
  dir.write("docs/a.md", "# A\n\nThe ledger closes at noon, and reopens at one.\n");
  dir.write("docs/c.md", "# C\n");
  ASSERT_EQ(convert(dir / "docs").status, 0);
  EXPECT_NE(stamp_of(manifest), written);
  EXPECT_EQ(load_staging_manifest(manifest), manifest_of_tree());
  EXPECT_EQ(load_staging_manifest(manifest).size(), 4u);
  EXPECT_EQ(load_index("demo", "specs")[key]["file_count"], 4);
}

// The manifest a run writes from what it staged is, byte for byte, the one written from the
// tree's files: for plain names, names JSON must escape, and names that are not ASCII.
TEST_F(ConvertCli, TheManifestOfARunIsTheManifestOfItsTree) {
  // The non-ASCII name is split into two literals because a hex escape takes every hex digit that
  // follows: without the split, the b and e of "ber" would be read as part of \xbc.
  const std::vector<std::vector<std::string>> folders = {
      {"a.md", "sub/b.md", "README"},
      {"say \"hi\" \\ now.md", "tab\there.md", "z.md"},
      {"\xc3\xbc" "ber.md", "a.md", "\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e.md"},
  };
  for (std::size_t f = 0; f < folders.size(); ++f) {
    // A separate source folder for each set of names gives each its own key, so the manifests do
    // not mix.
    const stdfs::path src = dir / ("docs" + std::to_string(f));
    for (const auto& name : folders[f]) dir.write(src / name, "# " + name + "\n\nText.\n");
    ASSERT_EQ(convert(src).status, 0) << src;
    const std::string key = source_key(src);
    save_staging_manifest(dir / "check.json", axis / key);
    // Compares raw text, not parsed JSON, because parsing would hide differences in key order,
    // spacing or escaping.
    EXPECT_EQ(util::fs::read_file(staging_manifest_path("demo", "specs", key)), util::fs::read_file(dir / "check.json"))
        << src;
  }
}

TEST_F(ConvertCli, FlaggedFilesAndTheThreshold) {
  dir.write("docs/ok.md", "# fine\n");
  dir.write("docs/blank.md", "\n");
  struct Case {
    std::vector<std::string> extra;
    int status;
  };
  // Only blank.md is flagged. Without a threshold the run exits 1; with 0 it exits 2, since 1 > 0;
  // with 1 it stays at 1, since the count must exceed the limit. A negative threshold does not
  // block either. The source is registered in every case, even the blocked one.
  for (const Case& c : {Case{{}, 1}, {{"--fail-threshold", "0"}, 2}, {{"--fail-threshold", "1"}, 1}, {{"--fail-threshold", "-5"}, 1}}) {
    const CliRun r = convert(dir / "docs", c.extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, HasSubstr("Source registered as"));
    if (c.status == 2) {
      EXPECT_THAT(r.logs, Contains("Threshold exceeded: 1 file(s) still flagged (--fail-threshold 0) — ingest blocked. "
                                   "Review the report above before ingesting."));
    }
  }
  // A file whose conversion now fails keeps its earlier staged copy, and still counts as flagged.
  TempDir bin;
  util::env::ScopedVar path("PATH", bin.path().string() + ":/usr/bin:/bin");
  util::fs::atomic_write(bin / "pdftotext", "#!/bin/sh\necho page text\n", {.new_file_mode = 0755});
  dir.write("docs/scan.pdf", "%PDF-1.4");
  // Stages a good copy of scan.pdf first, which the failing run below can then keep. The status is
  // 1 because blank.md is still flagged.
  ASSERT_EQ(convert(dir / "docs").status, 1);
  util::fs::atomic_write(bin / "pdftotext", "#!/bin/sh\nexit 1\n", {.new_file_mode = 0755});
  // The content changes along with the tool, so the file counts as changed and goes through the
  // converter that now fails.
  dir.write("docs/scan.pdf", "%PDF-1.5");
  const CliRun r = convert(dir / "docs", {"--fail-threshold", "1"});
  // blank.md and scan.pdf make two flagged files, and 2 > 1 blocks. The same threshold let the run
  // with one flagged file through above.
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("  - scan.pdf: converter error: pdftotext failed (exit 1); its earlier staged copy is kept"));
  EXPECT_THAT(r.logs, Contains(HasSubstr("Threshold exceeded: 2 file(s) still flagged (--fail-threshold 1)")));
}

TEST_F(ConvertCli, FatalConversionProblemsExitTwo) {
  // Compares the whole log, so this message must be the single one the run gives.
  EXPECT_EQ(run({"--axis", "specs", "--project", "demo"}).logs, std::vector<std::string>{"--src is required unless --status or --dry-run is set"});
  const CliRun missing = convert(dir / "nowhere");
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.logs, Contains("source directory not found: " + (dir / "nowhere").string()));
  dir.write("file.md", "x");
  // An existing path is not enough: --src has to be a folder.
  EXPECT_EQ(convert(dir / "file.md").status, 2);

  dir.write("docs/a.pdf", "%PDF");
  TempDir empty;
  {
    // PATH holds just an empty folder, so pdftotext cannot be found. The block restores PATH
    // before the next case.
    util::env::ScopedVar path("PATH", empty.path().string());
    const CliRun no_tool = convert(dir / "docs");
    EXPECT_EQ(no_tool.status, 2);
    EXPECT_THAT(no_tool.logs.back(), HasSubstr("The 'pdftotext' converter is required to convert '.pdf' files."));
  }
  // A staging root inside the source folder would convert its own output.
  util::env::ScopedVar inner("TOVIK_STAGING_DIR", (dir / "docs" / "stage").string());
  const CliRun nested = convert(dir / "docs");
  EXPECT_EQ(nested.status, 2);
  EXPECT_THAT(nested.logs.back(), HasSubstr("lies inside the source folder"));
  // The refusal comes before registration, so no source is left behind.
  EXPECT_TRUE(known_keys("demo", "specs").empty());
}

TEST_F(ConvertCli, StatusListing) {
  CliRun r = run({"--status", "--axis", "specs", "--project", "demo"});
  EXPECT_EQ(r.out, "No sources staged for 'specs' under " + axis.string() + "\n");
  // Written by hand to show the fallbacks: the first entry has no path or conversion time, which
  // print as "?". The listing is sorted by key, so a-00000002 comes first although it is given
  // second.
  save_index("demo", "specs", {{"b-00000001", {{"file_count", 5}}}, {"a-00000002", {{"path", dir.path().string()}, {"last_convert", "T"}, {"file_count", 2}}}});
  // Lists one file while the index says 2. The status prints 1, so the manifest outranks
  // file_count, which serves for b-00000001, where no manifest exists.
  dir.write(staging_manifest_path("demo", "specs", "a-00000002"), "{\"files\": {\"x.md\": \"0\"}, \"version\": 1}");
  // Makes orphan00 to orphan09 and, for i = 10, orphan110. That is one more than the ten names the
  // listing prints, hence "and 1 more".
  for (int i = 0; i < 11; ++i) dir.write(axis / ("orphan" + std::to_string(i < 10 ? 0 : 1) + std::to_string(i) + ".md"), "x");
  // The folder of a registered source is not an orphan; if it were, the count would be 12.
  stdfs::create_directories(axis / "a-00000002");
  // --status wins over --clean: the listing is printed and the axis folder is still there at the
  // end.
  r = run({"--status", "--clean", "--axis", "specs", "--project", "demo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("Staging: " + axis.string() + "\n  a-00000002\n    source      : " + dir.path().string() +
                                           "\n    last convert: T\n    staged files: 1\n  b-00000001\n    source      : ?\n    last "
                                           "convert: ?\n    staged files: 5\n\n  11 orphan entr(ies) belonging to no "
                                           "registered source:\n    orphan00.md\n"));
  EXPECT_THAT(r.out, HasSubstr("    orphan09.md\n    … and 1 more\n  These are NOT ingested. Remove them with --prune-orphans.\n"));
  EXPECT_TRUE(stdfs::exists(axis));
}

TEST_F(ConvertCli, PruneWipeAndDryRun) {
  // The axis folder does not exist yet, and pruning it is no error.
  CliRun r = run({"--prune-orphans", "--axis", "specs", "--project", "demo"});
  EXPECT_EQ(r.out, "Pruned 0 orphan entr(ies) from " + axis.string() + "\n");
  dir.write(axis / "stray.md", "x");
  dir.write("outside/keep.md", "x");
  // The link counts as one orphan. Pruning must remove the link itself without following it, so
  // the file outside has to survive.
  stdfs::create_directory_symlink(dir / "outside", axis / "link");
  // --prune-orphans wins over --clean, so the axis folder itself stays.
  r = run({"--prune-orphans", "--clean", "--axis", "specs", "--project", "demo"});
  EXPECT_EQ(r.out, "Pruned 2 orphan entr(ies) from " + axis.string() + "\n");
  EXPECT_TRUE(stdfs::exists(dir / "outside" / "keep.md"));
  EXPECT_TRUE(stdfs::exists(axis));

  dir.write("docs/a.md", "# a\n");
  dir.write(axis / "stray2.md", "x");
  // With --src, pruning is followed by a normal conversion, whereas without it the run ended after
  // the prune.
  r = run({"--prune-orphans", "--src", (dir / "docs").string(), "--axis", "specs", "--project", "demo"});
  EXPECT_THAT(r.out, ::testing::StartsWith("Pruned 1 orphan entr(ies)"));
  EXPECT_THAT(r.out, HasSubstr("Source registered as"));
  const stdfs::path manifest = staging_manifest_path("demo", "specs", source_key(dir / "docs"));

  r = run({"--clean", "--axis", "specs", "--project", "demo"});
  EXPECT_EQ(r.out, "Wiped staging for 'specs': " + axis.string() + "\n");
  EXPECT_FALSE(stdfs::exists(axis));
  // The manifest lies outside the axis folder, so a wipe does not take it along, though the index
  // is reset to no sources.
  EXPECT_TRUE(stdfs::exists(manifest));
  EXPECT_EQ(util::fs::read_file(index_path("demo", "specs")), "{\n  \"sources\": {},\n  \"version\": 1\n}");

  dir.write("dry/a.md", "x");
  dir.write("dry/b.xyz", "x");
  dir.write("dry/sub/c.pdf", "x");
  // The forecast goes by extension: c.pdf holds just "x" and is still listed as convertible.
  r = run({"--dry-run", "--src", (dir / "dry").string(), "--axis", "specs", "--project", "demo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  would convert: a.md\n  would skip:    b.xyz (ext not supported)\n  would convert: sub/c.pdf\n\nDry-run: 2 "
                   "would be converted, 1 skipped.\n");
  // The empty string stands for leaving --src out; the other value is a file where a folder is
  // needed.
  for (const std::string& bad : std::vector<std::string>{"", (dir / "dry" / "a.md").string()}) {
    std::vector<std::string> args = {"--dry-run", "--axis", "specs", "--project", "demo"};
    if (!bad.empty()) args.insert(args.end(), {"--src", bad});
    r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.logs, Contains("--src must be a valid directory in --dry-run mode"));
  }
  // The wipe above removed the folder, so its absence here shows that the dry runs staged nothing.
  EXPECT_FALSE(stdfs::exists(axis));
}

// A source whose folder moved: its old key is marked by --status (with the new key, which serves
// the same documents) until --forget removes it with everything it staged.
TEST_F(ConvertCli, ASourceWhoseFolderMovedIsMarkedUntilForgotten) {
  dir.write("old/docs/a.md", "# a\n");
  ASSERT_EQ(convert(dir / "old" / "docs").status, 0);
  // The key and the resolved path are taken while the folder still exists, because the rename
  // below makes it vanish.
  const std::string gone = source_key(dir / "old" / "docs");
  const std::string gone_path = resolve_source(dir / "old" / "docs").string();
  stdfs::rename(dir / "old", dir / "new");
  // The key depends on where the folder lies, so the same documents are registered a second time
  // under a new one.
  ASSERT_EQ(convert(dir / "new" / "docs").status, 0);
  const std::string moved = source_key(dir / "new" / "docs");
  const std::string moved_path = resolve_source(dir / "new" / "docs").string();
  const std::string forget = "tovik-convert --axis specs --project demo --forget " + gone;

  CliRun r = run({"--status", "--axis", "specs", "--project", "demo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("  " + gone + "\n    source      : " + gone_path +
                               "\n    last convert: "));
  EXPECT_THAT(r.out, HasSubstr("    staged files: 1\n    folder      : MISSING — its last staged copy is still "
                               "ingested, beside '" + moved + "' from " + moved_path +
                               " — if that is where it moved, every document of it is served twice. Forget it with: " +
                               forget + "\n"));
  // The first and last occurrence being the same place means that the word appears once; the check
  // above has already shown that it is present.
  EXPECT_EQ(r.out.find("MISSING"), r.out.rfind("MISSING")) << "only the vanished source is marked";

  // What the command refuses leaves everything as it was.
  for (const std::string& bad : {std::string("../old"), std::string("docs-00000000")}) {
    // The first value is a path and not a key, the second looks like a key but is registered
    // nowhere. Both must exit 2 and leave the two sources in the index.
    r = run({"--forget", bad, "--axis", "specs", "--project", "demo"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(known_keys("demo", "specs"), (std::set<std::string>{gone, moved})) << bad;
  }
  // r still holds the last round of the loop, the one for docs-00000000.
  EXPECT_THAT(r.logs, Contains("no source 'docs-00000000' is registered for 'specs' of project 'demo' (--status lists "
                               "them)"));

  r = run({"--forget", gone, "--axis", "specs", "--project", "demo"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Forgot source '" + gone + "' (" + gone_path +
                       "): its staged files and manifest are removed.\nIts documents leave the store at the next "
                       "'tovik-ingest specs' of project 'demo'.\n");
  EXPECT_EQ(known_keys("demo", "specs"), std::set<std::string>{moved});
  EXPECT_FALSE(stdfs::exists(axis / gone));
  // Forgetting has to take the manifest and the reuse record too, since both are kept apart from
  // the staged folder.
  for (const auto& file : {staging_manifest_path("demo", "specs", gone), reuse_record_path("demo", "specs", gone)}) {
    EXPECT_FALSE(stdfs::exists(file)) << file;
  }
  EXPECT_TRUE(stdfs::exists(axis / moved / "a.md"));
  EXPECT_THAT(run({"--status", "--axis", "specs", "--project", "demo"}).out, Not(HasSubstr("MISSING")));

  // Forgetting the last source prints a different hint: with none registered, no later ingest of
  // this axis would drop the documents.
  r = run({"--forget", moved, "--axis", "specs", "--project", "demo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\nNo source of 'specs' remains registered: its documents stay in the store until the "
                               "axis is flushed (tovik-admin flush demo --axis specs) or another source is ingested.\n"));
}

TEST_F(ConvertCli, RelativeStagingRootIsAnchoredAtTheWorkingDirectory) {
  dir.write("docs/a.md", "# a\n");
  // Both docs and rel-stage are relative, so the working directory decides where they are read and
  // written.
  testing::ScopedCwd cwd(dir.path());
  // Overrides the value set by the fixture, leaving --staging as the setting that names the root.
  util::env::ScopedVar unset("TOVIK_STAGING_DIR", std::nullopt);
  const CliRun r = run({"--src", "docs", "--axis", "specs", "--project", "demo", "--staging", "rel-stage", "--env", "prd"});
  EXPECT_EQ(r.status, 0);
  // The index lies beside the axis folder, not in it, which is also why wiping the axis does not
  // delete it.
  EXPECT_TRUE(stdfs::exists(dir / "rel-stage" / "demo" / "specs.sources.json"));
}

// Adds a source with one clean and one flagged file, and a script that stands in for the LLM
// command, so the review gate runs without a model.
class ConvertCliReview : public ConvertCli {
 protected:
  stdfs::path copilot = dir / "fake-copilot";
  void SetUp() override {
    dir.write("docs/ok.md", "# fine\n");
    dir.write("docs/blank.md", "\n");
    // The script reads its input to the end before answering, so the sender does not write into a
    // closed pipe. Its reply is the same whatever it is asked.
    util::fs::atomic_write(copilot, "#!/bin/sh\ncat > /dev/null\nprintf '# Repaired\\n\\nThe text is whole again.\\n'\n",
                           {.new_file_mode = 0755});
  }
};

TEST_F(ConvertCliReview, RepairedFilesMakeTheRunClean) {
  // A broken table with undescribed images is what the gate can repair.
  stdfs::remove(dir / "docs" / "blank.md");
  dir.write("docs/tables.md", "| a |\n| a | b | c | d |\n| a |\n| a | b | c | d | e | f |\n![](1)![](2)![](3)\n");
  util::env::ScopedVar bin("TOVIK_COPILOT_BIN", copilot.string());
  const CliRun r = convert(dir / "docs", {"--agentic", "copilot"});
  // With blank.md removed, tables.md is the one flagged file. Its repair lifts the confidence from
  // 0.53 to 1.00, nothing stays flagged and the status is 0 instead of 1.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("### Repaired by LLM review gate\n  - tables.md  (confidence 0.53 → 1.00)"));
  const stdfs::path staged = axis / source_key(dir / "docs") / "tables.md";
  // The staged copy now holds exactly the script's reply, in place of the converted table.
  EXPECT_EQ(util::fs::read_file(staged), "# Repaired\n\nThe text is whole again.\n");
}

// blank.md is flagged, so a runner is needed, and the unknown model name stops the run before it
// reports or registers anything.
TEST_F(ConvertCliReview, UnbuildableRunnerStopsBeforeTheReport) {
  const CliRun r = convert(dir / "docs", {"--agentic", "no-such-model-xyz"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.logs.back(), HasSubstr("could not build LLM runner (no-such-model-xyz): "));
  EXPECT_THAT(r.out, Not(HasSubstr("Pre-ingest conversion report")));
  EXPECT_TRUE(known_keys("demo", "specs").empty());
}

// The same bad model name does no harm here: a runner is built only once a file is flagged, so the
// name is not even tried.
TEST_F(ConvertCliReview, NothingFlaggedBuildsNoRunner) {
  stdfs::remove(dir / "docs" / "blank.md");
  const CliRun r = convert(dir / "docs", {"--agentic", "no-such-model-xyz"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.logs, Not(Contains(HasSubstr("LLM"))));
}

}  // namespace
}  // namespace tovik::preingest

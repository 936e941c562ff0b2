// The staging guard of tovik-ingest end to end: a copy of the real binary
// runs beside a fake tovik-convert that stages the source the way the real
// converter does (one subtree per source key plus the source index) and then
// ends as the test asks: clean, flagged, fatal, crashed, or without an index.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/every_credential.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/operator_run.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;

namespace {

constexpr const char* kFakeConvert = R"SH(#!/bin/sh
# Arguments: --src S --axis A --project P
src=$2; axis=$4; project=$6
key="$(basename "$src" | tr 'A-Z' 'a-z')-0000abcd"
case "$FAKE_CONVERT_MODE" in
  fatal) echo "fatal: converter package missing" >&2; exit 2 ;;
  crash) kill -9 $$ ;;
  hang) echo $$ > ../hung.pid; exec sleep infinity ;;
  talk) env > ../convert.env; cat ../says.txt; cat ../says.txt >&2 ;;
esac
dest="$TOVIK_STAGING_DIR/$project/$axis/$key"
rm -rf "$dest"; mkdir -p "$dest"
cp -R "$src"/. "$dest"/
if [ "$FAKE_CONVERT_MODE" != noindex ]; then
  printf '{"sources": {"%s": {"file_count": 1, "last_convert": "2024-05-01T09:30:00Z", "path": "%s"}}, "version": 1}' \
    "$key" "$src" > "$TOVIK_STAGING_DIR/$project/$axis.sources.json"
fi
echo "converted $src"
case "$FAKE_CONVERT_MODE" in
  flag) exit 1 ;;
  three) exit 3 ;;
esac
exit 0
)SH";

struct CliRun {
  int status;
  std::string err;
  std::string out{};
};

class StagingHome {
 public:
  StagingHome() {
    stdfs::create_directories(dir_ / "bin");
    stdfs::copy_file(tovik::testing::apps_dir() / "tovik-ingest", ingest());
    tovik::util::fs::atomic_write(dir_ / "bin" / "tovik-convert", kFakeConvert, {.new_file_mode = 0755});
    stdfs::create_directories(dir_ / "work");
    stdfs::copy(tovik::testing::examples_dir() / "sample-project" / "specs", specs(), stdfs::copy_options::recursive);
  }

  stdfs::path ingest() const { return dir_ / "bin" / "tovik-ingest"; }
  stdfs::path specs() const { return dir_ / "specs"; }
  stdfs::path staging() const { return dir_ / "staging"; }
  stdfs::path store() const { return dir_ / "home" / "data"; }
  stdfs::path root() const { return dir_.path(); }

  CliRun run(const std::string& mode, std::vector<std::string> args, const std::string& says = "") const {
    args.insert(args.begin(), ingest().string());
    tovik::util::process::RunOptions options;
    options.cwd = dir_ / "work";
    options.timeout = std::chrono::minutes(5);
    options.env = {{"TOVIK_HOME", (dir_ / "home").string()},
                   {"TOVIK_STAGING_DIR", staging().string()},
                   {"TOVIK_PERSIST_DIR", std::nullopt},
                   {"TOVIK_PROJECT", std::nullopt},
                   {"TOVIK_SNAPSHOT_ENABLED", std::nullopt},
                   {"TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                   {"TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                   {"TOVIK_GRAPH_AGENTIC_MODEL", ""},
                   {"TOVIK_RERANK_ENABLED", "false"},
                   {"FAKE_CONVERT_MODE", mode}};
    // In a file: a variable holding a storage key would be withheld from the converter as one.
    tovik::util::fs::atomic_write(dir_ / "says.txt", says + "\n");
    // A converter that never ends meets the ingest's own time-out for it, however busy the machine.
    if (mode == "hang") options.env.push_back({"TOVIK_INGEST_CONVERT_TIMEOUT", "1"});
    const auto r = tovik::testing::operator_run(args, options);
    return {r.status, r.err, r.out};
  }

  CliRun specs_run(const std::string& mode, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"specs", "--path", specs().string(), "--project", "larkspur"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(mode, args);
  }

 private:
  TempDir dir_;
};

TEST(StagingE2E, ConvertsThenIngestsTheRegisteredSubtree) {
  StagingHome h;
  CliRun r = h.specs_run("ok");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Auto-convert (specs): " + (h.root() / "bin" / "tovik-convert").string() + " --src " +
                               h.specs().string() + " --axis specs --project larkspur"));
  EXPECT_THAT(r.err, HasSubstr("Staged sources for 'specs': 1 (specs-0000abcd)"));
  EXPECT_THAT(r.err, HasSubstr("Ingesting 7 specs document(s)..."));
  // Re-converting the unchanged source leaves nothing to do.
  r = h.specs_run("ok");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Specs up to date — 7 file(s), 0 changed."));
  // A source inside the staging tree is read from the axis root, without converting.
  r = h.run("fatal", {"specs", "--path", (h.staging() / "larkspur" / "specs" / "specs-0000abcd").string(), "--project",
                      "larkspur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("is inside the 'specs' staging tree"));
  EXPECT_THAT(r.err, HasSubstr("Specs up to date — 7 file(s), 0 changed."));

  r = h.specs_run("flag");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("tovik-convert flagged some 'specs' files (low confidence)"));
}

// The converter holds no credential of the run that starts it (it converts files and calls no
// model), and what it prints of one reaches the run's own output masked.
TEST(StagingE2E, TheConverterHoldsNoCredentialAndWhatItSaysIsMasked) {
  const tovik::testing::EveryCredentialSet credentials;
  StagingHome h;
  const CliRun r = h.run("talk", {"specs", "--path", h.specs().string(), "--project", "larkspur"},
                         tovik::util::text::join(credentials.secrets(), "\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(credentials.held(tovik::util::fs::read_file(h.root() / "convert.env")), std::set<std::string>{});
  EXPECT_THAT(r.out, HasSubstr("[REDACTED]\n"));
  EXPECT_THAT(r.err, HasSubstr("[REDACTED]\n"));
  EXPECT_EQ(credentials.leaked_in(r.out + r.err), "");
}

TEST(StagingE2E, ConverterFailuresAbortWithStatusTwoBeforeAnythingIsWritten) {
  StagingHome h;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fatal", "tovik-convert fatal (exit 2) for 'specs' axis — ingest aborted."},
      {"crash", "tovik-convert was killed by signal 9 for 'specs' axis — ingest aborted."},
      {"three", "tovik-convert failed (exit 3) for 'specs' axis — ingest aborted."},
      {"hang", "tovik-convert did not finish within 1 s for 'specs' axis — stopped; ingest aborted"},
  };
  for (const auto& [mode, message] : cases) {
    const CliRun r = h.specs_run(mode);
    EXPECT_EQ(r.status, 2) << mode << r.err;
    EXPECT_THAT(r.err, HasSubstr(message));
    EXPECT_FALSE(stdfs::exists(h.store() / "projects.json")) << mode;
  }
  // The hung converter is gone (unless the time-out came before it even started, on a very busy machine).
  if (stdfs::exists(h.root() / "hung.pid")) {
    const std::string hung(tovik::util::text::strip(tovik::util::fs::read_file(h.root() / "hung.pid")));
    if (!hung.empty()) {
      EXPECT_TRUE(tovik::testing::process_has_ended(hung));
    }
  }
}

TEST(StagingE2E, MissingSourceIndexStopsWithoutDeletingTheAxis) {
  StagingHome h;
  ASSERT_EQ(h.specs_run("ok").status, 0);
  const stdfs::path manifest = h.store() / "md_manifest_001_dev_specs.json";
  const std::string before = tovik::util::fs::read_file(manifest);
  stdfs::remove(h.staging() / "larkspur" / "specs.sources.json");
  CliRun r = h.specs_run("noindex");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("names no source — refusing to ingest 'specs'"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("removed")));
  EXPECT_EQ(tovik::util::fs::read_file(manifest), before);
  // With the index back, the axis is intact.
  r = h.specs_run("ok");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Specs up to date — 7 file(s), 0 changed."));
}

TEST(StagingE2E, FullRunOverTwoHundredStagedFilesNeedsYes) {
  StagingHome h;
  stdfs::create_directories(h.specs() / "bulk");
  for (int i = 0; i < 195; ++i) {
    tovik::util::fs::atomic_write(h.specs() / "bulk" / ("note-" + std::to_string(i) + ".md"),
                                  "# Note " + std::to_string(i) + "\n\nBulk note.\n");
  }
  CliRun r = h.specs_run("ok", {"--full"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("--full would ingest 202 files from staging"));
  EXPECT_FALSE(stdfs::exists(h.store() / "md_manifest_001_dev_specs.json"));
  r = h.specs_run("ok", {"--full", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Ingesting 202 specs document(s)..."));
}

}  // namespace

// tovik-ingest end to end: bad input, and a model that cannot be fetched, stop the run before
// anything is written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovik::util::env::ScopedVar;

TEST(IngestE2E, BadInputExitsTwoOrOneAndWritesNothing) {
  IngestHome h;
  tovik::util::fs::atomic_write(h.root() / "a-file.md", "# not a folder\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "the following arguments are required: command"},
      {{"frobnicate"}, "invalid choice: 'frobnicate'"},
      {{"--project", "acme", "specs"}, "unrecognized arguments: --project"},
      {{"specs", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"link-code", "--project", "acme"}, "the following arguments are required: --path"},
      {{"specs", "--project", "Acme"},
       "argument --project: Invalid project slug 'Acme': must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a "
       "letter, max 32 chars, [a-z0-9-] only)."},
      {{"bugs", "--env", "PRD"}, "Standard environments: ('dev', 'col', 'pre', 'prd')."},
      {{"specs", "--reasoning-effort", "extreme"}, "invalid choice: 'extreme'"},
      {{"devops", "--path", (h.sample() / "devops").string(), "--persist-dir", (h.root() / "elsewhere").string()},
       "--persist-dir " + (h.root() / "elsewhere").string() + " conflicts with the configured store"},
  };
  for (const auto& [args, message] : cases) {
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 2) << message << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(message));
    EXPECT_FALSE(stdfs::exists(h.store() / "projects.json")) << message;
    EXPECT_FALSE(stdfs::exists(h.root() / "elsewhere")) << message;
  }
  // A source folder that is missing or no folder is for a person to fix: status 1,
  // and under `all` the axes after it do not run.
  const std::vector<std::pair<std::vector<std::string>, std::string>> missing = {
      {{"specs", "--path", (h.root() / "a-file.md").string()},
       "specs source directory not found: " + (h.root() / "a-file.md").string() +
           " is not a folder (given with --path)."},
      {{"code", "--path", (h.root() / "missing").string()},
       "code source not found: " + (h.root() / "missing").string() + " (given with --path)."},
      {{"specs", "--project", "larkspur"},
       "specs source directory not found: assets/specs-source (from TOVIK_SPECS_SOURCE_DIR, relative to " +
           h.work().string() + "). Pass the folder with --path, or set TOVIK_SPECS_SOURCE_DIR."},
      {{"all", "--path", (h.root() / "missing").string()},
       "specs source directory not found: " + (h.root() / "missing").string()},
  };
  for (const auto& [args, message] : missing) {
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 1) << message << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(message));
    EXPECT_THAT(r.err, Not(HasSubstr("bugs source directory")));
    EXPECT_FALSE(stdfs::exists(h.store() / "projects.json")) << message;
  }
  const CliRun help = h.run({"specs", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: tovik-ingest specs [-h] [--path PATH]"));
  EXPECT_THAT(help.out, HasSubstr("--yes"));
}

// The likely first run offline: the default model cannot be fetched. The run
// says so before it writes anything (no store, no registration, no staged
// files), naming every remedy, so the built-in model works right after.
TEST(IngestE2E, AModelThatCannotBeFetchedStopsTheRunBeforeAnythingIsWritten) {
  IngestHome h;
  {
    ScopedVar model("TOVIK_EMBED_MODEL", std::nullopt);
    ScopedVar code_model("TOVIK_CODE_EMBED_MODEL", std::nullopt);
    ScopedVar hub("HF_ENDPOINT", "http://127.0.0.1:9");
    for (const std::string axis : {"specs", "code"}) {
      const CliRun r = h.ingest(axis, axis);
      EXPECT_EQ(r.status, 2) << r.err;
      // One error line with the three remedies (before it, the fetch says what it tried).
      const auto from = r.err.find("Embedding model '");
      ASSERT_NE(from, std::string::npos) << r.err;
      const std::string error = r.err.substr(from, r.err.find('\n', from) - from);
      EXPECT_THAT(error, HasSubstr("is not available"));
      EXPECT_THAT(error, HasSubstr("Place the model's files"));
      EXPECT_THAT(error, HasSubstr("set HF_ENDPOINT"));
      EXPECT_THAT(error, HasSubstr("Or select the built-in model tovik/hashed-ngrams-384"));
      EXPECT_EQ(r.err.substr(r.err.find('\n', from)), "\n") << "nothing runs after it";
      EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(stdfs::exists(h.store())) << "no store, no registration";
    EXPECT_FALSE(stdfs::exists(h.home() / "staging")) << "nothing staged";
    EXPECT_FALSE(stdfs::exists(h.home() / ".env"));
  }
  EXPECT_FALSE(stdfs::exists(h.store() / "embeddings.json"));
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--full"}}) {
    const CliRun r = h.ingest("specs", "specs", extra);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "embeddings.json"),
            "{\n  \"collections\": {\n    \"001_dev_specs\": \"tovik/hashed-ngrams-384\"\n  },\n  \"version\": 1\n}");
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e

// The sample project end to end: ingested with the built-in embedder into a temporary home, its
// drift audit reports the drift the sample carries on purpose, and its golden set keeps the
// retrieval quality the built-in embedder reaches (the CI gate).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const stdfs::path kApps = tovik::testing::apps_dir();
const stdfs::path kSample = tovik::testing::examples_dir() / "sample-project";
const stdfs::path kGolden = tovik::testing::examples_dir() / "eval" / "golden";

// Overall recall@5 the built-in embedder reaches on the sample golden set is 1.0 (MRR 1.0); the
// gate sits just under it, so one relevant document falling out of the top five fails CI.
constexpr const char* kRecallGate = "0.98";

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

class SampleStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new tovik::testing::TempDir();
    for (const char* axis : {"specs", "bugs", "devops"}) {
      const CliRun r = run("tovik-ingest", {axis, "--path", (kSample / axis).string(), "--project", "larkspur",
                                            "--env", "dev"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  static CliRun run(const std::string& command, const std::vector<std::string>& args,
                    const std::string& project = "larkspur", const std::string& environment = "dev") {
    std::vector<std::string> argv = {(kApps / command).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    tovik::util::process::RunOptions options;
    options.cwd = root_->path();
    options.timeout = std::chrono::minutes(5);
    options.inherit_env = false;
    options.env = {{"PATH", "/usr/bin:/bin"},
                   {"HOME", root_->path().string()},
                   {"TOVIK_HOME", (root_->path() / "home").string()},
                   {"TOVIK_PROJECT", project},
                   {"TOVIK_ENVIRONMENT", environment},
                   {"TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                   {"TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                   {"TOVIK_RERANK_ENABLED", "false"},
                   {"TOVIK_QUERY_EXPANSION_ENABLED", "false"},
                   {"TOVIK_GRAPH_AGENTIC_MODEL", ""}};
    const auto r = tovik::util::process::run(argv, options);
    return {r.status, r.out, r.err};
  }

  static stdfs::path work() { return root_->path(); }

  static inline tovik::testing::TempDir* root_ = nullptr;
};

TEST_F(SampleStore, DriftAuditReportsTheSamplesMissingShippingModule) {
  const CliRun r = run("tovik-audit", {"drift", "--code-root", kSample.string()});
  EXPECT_EQ(r.status, 1) << r.err;  // high drift
  EXPECT_THAT(r.out, HasSubstr("Audit: project=larkspur (id=001) env=dev\n"));
  EXPECT_THAT(r.out, HasSubstr("! US-101         [high  ] story    lifecycle=implemented    template=full\n"
                               "    [status] Spec US-101 is `implemented` but 1 of 3 declared files are missing "
                               "from the working tree.\n"));

  const stdfs::path report = work() / "drift.json";
  const CliRun json = run("tovik-audit", {"drift", "--code-root", kSample.string(), "--spec", "US-101", "-o",
                                          report.string()});
  EXPECT_EQ(json.status, 1);
  const auto payload = tovik::util::json::loads_ordered(tovik::util::fs::read_file(report));
  EXPECT_EQ(payload["reports"][0]["issues"][0]["details"]["missing"].dump(),
            R"(["code/services/pricing/shipping.py"])");

  const CliRun clean = run("tovik-audit", {"drift", "--code-root", kSample.string(), "--lifecycle", "in-progress"});
  EXPECT_EQ(clean.status, 0) << clean.out;
}

// A working tree that is not there would report every declared file missing; the audit refuses it
// in one line instead, and writes no report.
TEST_F(SampleStore, DriftAuditOfACodeRootThatIsNoFolderFailsInOneLine) {
  const stdfs::path report = work() / "never-written.json";
  const stdfs::path file = work() / "a-file.txt";
  tovik::util::fs::write_file(file, "not a tree\n");
  // The message names the folder absolute, links resolved.
  const auto named = [](const stdfs::path& path) { return "Code root " + stdfs::weakly_canonical(path).string(); };
  const struct {
    std::string code_root;
    std::string error;
  } cases[] = {
      {"no-such-tree", named(work() / "no-such-tree") + " does not exist"},
      {(kSample / "cdoe").string(), named(kSample / "cdoe") + " does not exist"},
      {file.string(), named(file) + " is not a folder"},
      {"", "Code root is empty"},  // not the working folder
  };
  for (const auto& c : cases) {
    const CliRun r = run("tovik-audit", {"drift", "--code-root", c.code_root, "-o", report.string()});
    EXPECT_EQ(r.status, 2) << c.code_root;
    EXPECT_EQ(r.out, "") << c.code_root;
    EXPECT_EQ(r.err, c.error + " (given with --code-root); nothing was audited.\n");
    EXPECT_FALSE(stdfs::exists(report)) << c.code_root;
  }
}

TEST_F(SampleStore, GoldenSetStaysAboveItsRecallGate) {
  const stdfs::path report = work() / "eval.json";
  const CliRun r = run("tovik-eval", {"run", "--set", kGolden.string(), "-k", "5", "--fail-under", kRecallGate, "-o",
                                      report.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nRetrieval eval \u2014 13 queries @ k=5\n\noverall: {\"recall_at_k\": "));
  EXPECT_THAT(r.err, HasSubstr("INFO tovik.eval: Wrote report \u2192 " + report.string() + "\n"));

  const CliRun same = run("tovik-eval", {"compare", "--baseline", report.string(), "--candidate", report.string()});
  EXPECT_EQ(same.status, 0);
  EXPECT_THAT(same.out, HasSubstr("\nrecall_at_k"));
  EXPECT_THAT(same.out, HasSubstr("     +0.0000\n"));

  const CliRun strict = run("tovik-eval", {"run", "--set", kGolden.string(), "-k", "1", "--fail-under", "1"});
  EXPECT_EQ(strict.status, 1);  // the top hit alone misses some relevant documents
  EXPECT_THAT(strict.err, HasSubstr("ERROR tovik.eval: recall@1 "));
}

// A misspelled or unset project must fail a CI gate, not pass it with nothing read; so must an
// environment the project never wrote (a typo of "prd", say). The refusal names what is registered.
TEST_F(SampleStore, ReadingAProjectOrEnvironmentThatIsNotRegisteredFailsAndRegistersNothing) {
  const stdfs::path registry = work() / "home" / "data" / "projects.json";
  const std::string before = tovik::util::fs::read_file(registry);
  const std::string projects = "; registered: 'larkspur'.\n";
  const std::string environments = "; registered: 'dev'.\n";
  const std::string prod = "Environment 'prod' of project 'larkspur' is not registered in ";
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string project, environment;  // as configured
    std::string refusal, registered;
  };
  const Case cases[] = {
      {"tovik-audit", {"drift", "--project", "larkspr", "--code-root", kSample.string()}, "larkspur", "dev",
       "Project 'larkspr' is not registered in ", projects},
      {"tovik-audit", {"drift", "--code-root", kSample.string()}, "demo-project", "dev",
       "Project 'demo-project' is not registered in ", projects},
      {"tovik-eval", {"run", "--set", kGolden.string(), "--fail-under", "0"}, "larkspr", "dev",
       "Project 'larkspr' is not registered in ", projects},
      {"tovik-audit", {"drift", "--env", "prod", "--code-root", kSample.string()}, "larkspur", "dev", prod,
       environments},
      {"tovik-audit", {"drift", "--code-root", kSample.string()}, "larkspur", "prod", prod, environments},
      {"tovik-eval", {"run", "--set", kGolden.string(), "--fail-under", "0"}, "larkspur", "prod", prod, environments},
  };
  for (const auto& c : cases) {
    const CliRun r = run(c.command, c.args, c.project, c.environment);
    const std::string label = c.command + " " + c.args.front() + " " + c.project + "/" + c.environment;
    EXPECT_EQ(r.status, 2) << label << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("is not registered in "));
    EXPECT_THAT(r.err, HasSubstr(c.refusal + (work() / "home" / "data").string() + c.registered)) << label;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << "\n" << r.err;
    EXPECT_EQ(r.out, "") << label;
  }
  EXPECT_EQ(tovik::util::fs::read_file(registry), before);
}

}  // namespace

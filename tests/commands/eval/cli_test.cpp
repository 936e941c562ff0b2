/*
 * Runs the eval command's main in-process against a small golden set and a stub retriever, and
 * checks its exit status, printed table, log and report file. The fixture writes the golden set
 * into a temporary folder, deps() supplies the stub, and run() captures output and log around one
 * call. The stub leaves its traces in systems_built and asked_k, so a test can tell that a command
 * ended before a system was built. The compare tests retrieve nothing; they read small reports
 * written by report_file.
 */
#include "tovik/commands/eval/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace tovik::eval {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct EvalRun {
  int status;
  std::string out;
  std::vector<std::string> log;
};

// The golden entries and the stub's answers are matched to give uneven means. The specs query
// finds US-102 first, so its recall is 1.0; the devops query gets WI-1 but not WI-2, so its recall
// is 1/2 = 0.5, and the overall mean is 0.75. Changing an entry or an answer changes the numbers
// expected below.
class EvalCli : public ::testing::Test {
 protected:
  EvalCli() {
    golden = dir_ / "golden.yaml";
    util::fs::write_file(golden,
                         "- {q: discount code, axis: specs, relevant: [US-102], exact: US-102}\n"
                         "- {q: caf\xc3\xa9 totals, axis: devops, relevant: [WI-1, WI-2]}\n");
  }

  // The lambdas hold this, so the result must not outlive the fixture. The count rises when the
  // command calls the factory, not when deps() is called.
  EvalCliDeps deps() {
    return EvalCliDeps{.system_retriever = [this] {
      ++systems_built;
      return Retriever([this](const std::string& axis, const std::string&, int k) {
        asked_k.push_back(k);
        return axis == "specs" ? std::vector<std::string>{"US-102", "US-101"} : std::vector<std::string>{"WI-1"};
      });
    }};
  }

  EvalRun run(const std::vector<std::string>& argv) {
    // Info level is needed to see the line that names the written report. The returned fields are
    // filled left to right while this capture is still alive.
    util::log::LogCapture capture(util::log::Level::Info);
    ::testing::internal::CaptureStdout();
    const int status = main(argv, deps());
    return {status, ::testing::internal::GetCapturedStdout(), capture.lines()};
  }

  std::string report_file(const std::string& name, const std::string& overall) {
    const auto path = dir_ / name;
    util::fs::write_file(path, R"({"k": 5, "n": 1, "aggregate": {"overall": )" + overall + R"(, "by_axis": {}}})");
    return path.string();
  }

  tovik::testing::TempDir dir_;
  std::filesystem::path golden;
  int systems_built = 0;
  std::vector<int> asked_k;
};

TEST_F(EvalCli, RunPrintsTheSummaryAndWritesTheReport) {
  const auto output = dir_ / "report.json";
  const EvalRun r = run({"run", "--set", golden.string(), "-k", "3", "-o", output.string()});
  EXPECT_EQ(r.status, 0);
  // hit_at_1 is missing for devops because its entry names no exact id, and the overall 1.0
  // averages the one query that has it; counting the other as a miss would give 0.5.
  EXPECT_EQ(r.out,
            "\nRetrieval eval \u2014 2 queries @ k=3\n\n"
            "overall: {\"recall_at_k\": 0.75, \"mrr\": 1.0, \"hit_at_1\": 1.0, \"n\": 2}\n"
            "  specs    {\"recall_at_k\": 1.0, \"mrr\": 1.0, \"hit_at_1\": 1.0, \"n\": 1}\n"
            "  devops   {\"recall_at_k\": 0.5, \"mrr\": 1.0, \"n\": 1}\n");
  EXPECT_THAT(r.log, ElementsAre("INFO tovik.eval: Wrote report \u2192 " + output.string()));
  EXPECT_EQ(asked_k, (std::vector<int>{3, 3}));
  const std::string text = util::fs::read_file(output);
  EXPECT_TRUE(text.starts_with("{\n  \"k\": 3,\n  \"n\": 2,\n  \"aggregate\": {\n    \"overall\": {\n"));
  EXPECT_THAT(text, HasSubstr("\"q\": \"caf\\u00e9 totals\""));
  EXPECT_EQ(text.back(), '}');
}

TEST_F(EvalCli, TheGateFailsOnlyStrictlyBelowTheOverallRecall) {
  struct Case {
    std::string threshold;
    int status;
  };
  for (const auto& c : {Case{"0.75", 0}, Case{"0.7501", 1}, Case{"0", 0}}) {
    // A file name per threshold keeps the report of an earlier case from satisfying the exists
    // check below.
    const auto output = dir_ / ("gate-" + c.threshold + ".json");
    const EvalRun r = run({"run", "--set", golden.string(), "--fail-under", c.threshold, "-o", output.string()});
    EXPECT_EQ(r.status, c.status) << c.threshold;
    EXPECT_THAT(r.out, HasSubstr("overall: "));  // the summary comes first
    EXPECT_TRUE(std::filesystem::exists(output));
    if (c.status == 1) {
      EXPECT_EQ(r.log.back(), "ERROR tovik.eval: recall@5 0.7500 < --fail-under 0.7501");
    }
  }
  // An entry with an exact id and no relevant list does not trip a gate of 0.99. With no -o there
  // is no report line either, so an empty log means the gate said nothing.
  util::fs::write_file(golden, "- {q: exact only, axis: specs, exact: US-102}\n");
  const EvalRun exact_only = run({"run", "--set", golden.string(), "--fail-under", "0.99"});
  EXPECT_EQ(exact_only.status, 0);
  EXPECT_TRUE(exact_only.log.empty());
}

TEST_F(EvalCli, UnloadableOrEmptySetsExitTwoWithoutBuildingTheSystem) {
  std::filesystem::create_directories(dir_ / "empty");
  util::fs::write_file(dir_ / "bad.yaml", "- {q: x}\n");
  // 0xe9 is é in Latin-1 and is not valid UTF-8 before a comma. Nine bytes stand before it, hence
  // position 9 in the expected message.
  util::fs::write_file(dir_ / "latin1.yaml", "- {q: caf\xe9, axis: specs}\n");
  struct Case {
    std::string set;
    std::string line;
  };
  const Case cases[] = {
      {(dir_ / "empty").string(), "ERROR tovik.eval: Golden set at " + (dir_ / "empty").string() + " is empty."},
      {(dir_ / "missing").string(),
       "ERROR tovik.eval: Could not load golden set: golden set not found: " + (dir_ / "missing").string()},
      {(dir_ / "bad.yaml").string(), "ERROR tovik.eval: Could not load golden set: " + (dir_ / "bad.yaml").string() +
                                         "[0]: each entry needs at least `q` and `axis`."},
      {(dir_ / "latin1.yaml").string(), "ERROR tovik.eval: Could not load golden set: " +
                                            (dir_ / "latin1.yaml").string() +
                                            ": 'utf-8' codec can't decode byte 0xe9 in position 9: invalid utf-8"},
  };
  for (const auto& c : cases) {
    const EvalRun r = run({"run", "--set", c.set});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.log, ElementsAre(c.line));
  }
  EXPECT_EQ(systems_built, 0);
}

TEST_F(EvalCli, UsageErrorsExitTwo) {
  // nan can be read as a number, but no recall compares below it, so such a gate could never fail;
  // it is refused like a word.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"run", "-k", "many"},
      {"run", "-k", "0"},
      {"run", "-k", "-3"},
      {"run", "--fail-under", "nan"},
      {"run", "--fail-under", "high"},
      {"compare", "--baseline", "a.json"},
      {"bench"},
  };
  for (const auto& argv : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(main(argv, deps()), 2) << ::testing::PrintToString(argv);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("usage: tovik-eval"));
  }
  EXPECT_EQ(systems_built, 0);
}

TEST_F(EvalCli, CompareSetsTheOverallMeansSideBySide) {
  // The baseline has no hit_at_1, so that row gets a dash and an empty delta. Delta is candidate
  // minus baseline: 0.738 - 0.75 = -0.0120.
  const auto base = report_file("base.json", R"({"recall_at_k": 0.8, "mrr": 0.75, "n": 4})");
  const auto cand = report_file("cand.json", R"({"recall_at_k": 0.85, "mrr": 0.738, "hit_at_1": 1.0, "n": 4})");
  EvalRun r = run({"compare", "--baseline", base, "--candidate", cand});
  EXPECT_EQ(r.status, 0);
  // The name column is 14 wide and the three others 12 each, 50 in all, which is the length of the
  // rule. The dash counts as one column though it takes three bytes in UTF-8.
  EXPECT_EQ(r.out,
            "metric            baseline   candidate       delta\n" + std::string(50, '-') +
                "\n"
                "recall_at_k         0.8000      0.8500     +0.0500\n"
                "mrr                 0.7500      0.7380     -0.0120\n"
                "hit_at_1                 \u2014      1.0000            \n");
  r = run({"compare", "--baseline", base, "--candidate", base});
  EXPECT_THAT(r.out, HasSubstr("recall_at_k         0.8000      0.8000     +0.0000\n"));

  // n gets no row of its own, so reports that hold nothing else leave the heading and the rule
  // alone.
  const auto bare = report_file("bare.json", R"({"n": 0})");
  r = run({"compare", "--baseline", bare, "--candidate", bare});
  EXPECT_EQ(r.out, "metric            baseline   candidate       delta\n" + std::string(50, '-') + "\n");
  EXPECT_EQ(systems_built, 0);
}

TEST_F(EvalCli, CompareOfFilesThatAreNotReportsFailsWithOneLine) {
  util::fs::write_file(dir_ / "not.json", "this is not json");
  const auto good = report_file("good.json", R"({"mrr": 0.5})");
  const auto wrong = report_file("wrong.json", R"({"mrr": "high"})");
  const std::vector<std::string> cases[] = {
      {"compare", "--baseline", (dir_ / "not.json").string(), "--candidate", good},
      {"compare", "--baseline", (dir_ / "missing.json").string(), "--candidate", good},
      {"compare", "--baseline", good, "--candidate", wrong},
  };
  for (const auto& argv : cases) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(main(argv, deps()), 1);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::StartsWith("tovik-eval compare: error: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
}  // namespace tovik::eval

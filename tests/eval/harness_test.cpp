/*
 * Checks how question sets are read from YAML and how a retriever is scored against them. The
 * fixture writes small files to a temporary folder and loads them back, covering file order, field
 * values and the wording of errors. The scoring tests need no files: they pass hand-made id lists
 * to score_query and a lambda as the retriever to run_eval. Results are compared as JSON text, so
 * key order, absent keys and rounding count as well as the numbers.
 */
#include "tovik/eval/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/yaml.h"

namespace tovik::eval {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;

class GoldenFiles : public ::testing::Test {
 protected:
  stdfs::path write(const std::string& relative, const std::string& content) { return dir_.write(relative, content); }
  // Reduces a loaded set to its question texts in load order, which is all the ordering test
  // compares.
  std::vector<std::string> questions(const stdfs::path& path) {
    std::vector<std::string> out;
    for (const auto& query : load_golden(path)) out.push_back(query.q);
    return out;
  }
  tovik::testing::TempDir dir_;
};

TEST_F(GoldenFiles, FolderLoadsEveryYamlThenEveryYmlInPathOrder) {
  write("z.yaml", "- {q: z, axis: specs}\n");
  write("a.yml", "- {q: a-yml, axis: bugs}\n");
  write("a-b.yaml", "- {q: a-b, axis: specs}\n");
  write("a/b.yaml", "- {q: a/b, axis: devops}\n- {q: a/b again, axis: devops}\n");
  write("notes.txt", "- {q: ignored, axis: specs}\n");
  write("empty.yaml", "# nothing yet\n");
  // Paths are compared part by part, so a/b.yaml comes before a-b.yaml; as plain strings the order
  // would flip, since '-' sorts before '/'. The .yml file comes last although its name starts with
  // "a", and the text file is skipped.
  EXPECT_THAT(questions(dir_.path()), ElementsAre("a/b", "a/b again", "a-b", "z", "a-yml"));
  EXPECT_THAT(questions(dir_ / "notes.txt"), ElementsAre("ignored"));  // a named file, whatever its name
}

TEST_F(GoldenFiles, EntriesReadTheirFieldsAndEmptyDocumentsAreEmptyLists) {
  const auto file = write("g.yaml", R"(
- q: come gestiamo il filtro assignee null
  axis: specs
  relevant: [US-IDN-05, ADR-002, US-IDN-05]
  exact: US-IDN-05
  note: ignored
- {q: "42", axis: devops, relevant: null, exact: ""}
- {q: x, axis: bugs, relevant: [], exact: 7}
)");
  const auto golden = load_golden(file);
  ASSERT_EQ(golden.size(), 3u);
  // The repeated id is kept as read, since scoring is what counts distinct ids; the unknown key
  // note is dropped.
  EXPECT_EQ(golden[0], (GoldenQuery{"come gestiamo il filtro assignee null", "specs",
                                    {"US-IDN-05", "ADR-002", "US-IDN-05"}, "US-IDN-05"}));
  // Quoted "42" is text and so a valid question; a null list becomes an empty one and an empty
  // exact becomes no id.
  EXPECT_EQ(golden[1], (GoldenQuery{"42", "devops", {}, std::nullopt}));
  // An unquoted number is accepted as an exact id and turned into text, unlike an unquoted number
  // given as q.
  EXPECT_EQ(golden[2], (GoldenQuery{"x", "bugs", {}, "7"}));
  // Uses the hash of GoldenQuery together with its equality: three different entries must stay
  // three in the set.
  EXPECT_EQ(std::unordered_set<GoldenQuery>(golden.begin(), golden.end()).size(), 3u);

  // An empty mapping counts as an empty list, while a mapping with keys is refused.
  for (const char* empty : {"", "# only comments\n", "null\n", "[]\n", "{}\n"}) {
    EXPECT_TRUE(load_golden(write("e.yaml", empty)).empty()) << empty;
  }
  stdfs::create_directories(dir_ / "none");
  // A folder without question files is an empty set; a path that does not exist is an error.
  EXPECT_TRUE(load_golden(dir_ / "none").empty());
}

TEST_F(GoldenFiles, FaultsNameTheFileAndEntry) {
  struct Case {
    std::string content;
    std::string message;  // after the file's path
  };
  // Entry numbers start at 0, so a fault in the second entry is reported as [1]. Faults of the
  // whole document carry no number. In the bad byte case, "- {q: caf" takes up bytes 0 to 8, which
  // puts the byte 0xe9 at position 9.
  const Case cases[] = {
      {"q: not a list\n", ": expected a top-level list of queries."},
      {"just text\n", ": expected a top-level list of queries."},
      {"- {q: ok, axis: specs}\n- {axis: specs}\n", "[1]: each entry needs at least `q` and `axis`."},
      {"- plain text entry\n", "[0]: each entry needs at least `q` and `axis`."},
      {"- {q: x, axis: Specs}\n", "[0]: axis 'Specs' must be one of ('specs', 'bugs', 'devops')."},
      {"- {q: x, axis: code}\n", "[0]: axis 'code' must be one of ('specs', 'bugs', 'devops')."},
      {"- {q: x, axis: 'specs '}\n", "[0]: axis 'specs ' must be one of ('specs', 'bugs', 'devops')."},
      {"- {q: x, axis: specs, relevant: US-1}\n", "[0]: `relevant` must be a list of ids."},
      {"- {q: x, axis: specs, exact: [A, B]}\n", "[0]: `exact` must be a single id."},
      // A question of nothing would be scored all the same.
      {"- {q: ok, axis: specs}\n- {q: '', axis: specs}\n", "[1]: `q` must be a non-empty text."},
      {"- {q: '   ', axis: bugs}\n", "[0]: `q` must be a non-empty text."},
      {"- {q: null, axis: specs}\n", "[0]: `q` must be a non-empty text."},
      {"- {q: , axis: specs}\n", "[0]: `q` must be a non-empty text."},
      {"- {q: 42, axis: devops}\n", "[0]: `q` must be a non-empty text."},
      {"- {q: [how, totals], axis: specs}\n", "[0]: `q` must be a non-empty text."},
      {"- {q: caf\xe9, axis: specs}\n",
       ": 'utf-8' codec can't decode byte 0xe9 in position 9: invalid utf-8"},
  };
  for (const auto& c : cases) {
    // The same file name is reused for every case, so the folder never holds more than the one
    // faulty file.
    const auto file = write("bad.yaml", c.content);
    try {
      // The folder is loaded, not the file, so the message must find out the file's path by
      // itself.
      load_golden(dir_.path());
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.content;
    } catch (const GoldenValueError& e) {
      EXPECT_EQ(e.what(), file.string() + c.message);
    }
  }
  EXPECT_THROW(load_golden(write("bad.yaml", "- [unclosed\n")), util::yaml::YamlError);
  try {
    load_golden(dir_ / "missing");
    ADD_FAILURE();
  } catch (const GoldenNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "golden set not found: " + (dir_ / "missing").string());
  }
}

TEST(GoldenScoring, MetricsFollowTheCutoffAndDistinctIds) {
  struct Case {
    std::vector<std::string> relevant, retrieved;
    std::optional<std::string> exact;
    int k;
    std::string metrics;
  };
  // Relevant ids count once: {A, A, B} with only B found gives 1/2. Retrieved duplicates keep
  // their ranks: in {X, X, A} the first A is at rank 3, missed with k = 2 and worth 1/3 with k =
  // 3. A k of 0 keeps nothing, and -1 drops the last id, so {B, C, A} becomes {B, C} and recall is
  // 1/2. No relevant ids means no recall or mrr keys; an empty exact still yields hit_at_1, and
  // only an absent one leaves it out.
  const Case cases[] = {
      {{"A", "A", "B"}, {"B"}, std::nullopt, 5, R"({"recall_at_k": 0.5, "mrr": 1.0})"},
      {{"A"}, {"X", "X", "A"}, std::nullopt, 2, R"({"recall_at_k": 0.0, "mrr": 0.0})"},
      {{"A"}, {"X", "X", "A"}, std::nullopt, 3, R"({"recall_at_k": 1.0, "mrr": 0.3333333333333333})"},
      {{}, {}, "A", 5, R"({"hit_at_1": 0.0})"},
      {{"A"}, {"A"}, "A", 0, R"({"recall_at_k": 0.0, "mrr": 0.0, "hit_at_1": 0.0})"},
      {{}, {"A"}, "", 5, R"({"hit_at_1": 0.0})"},
      {{}, {"A"}, std::nullopt, 5, R"({})"},
      {{"A", "B"}, {"B", "C", "A"}, "B", -1, R"({"recall_at_k": 0.5, "mrr": 1.0, "hit_at_1": 1.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::json::dumps(score_query(c.relevant, c.retrieved, c.exact, c.k)), c.metrics) << c.metrics;
  }
}

TEST(GoldenScoring, RunKeepsRowsAndRoundsMeans) {
  std::vector<std::tuple<std::string, std::string, int>> calls;
  const Retriever retriever = [&](const std::string& axis, const std::string& query, int k) {
    calls.emplace_back(axis, query, k);
    // Returns four ids although k is 2, so the cut must be made by run_eval.
    if (query == "one") return std::vector<std::string>{"A", "A", "B", "C"};
    if (query == "two") return std::vector<std::string>{"X"};
    return std::vector<std::string>{"\u00e9t\u00e9"};
  };
  const std::vector<GoldenQuery> golden = {
      {"one", "devops", {"A"}, "A"},
      {"two", "specs", {"X"}, std::nullopt},
      {"three", "devops", {"Q"}, std::nullopt},
      {"four", "specs", {}, std::nullopt},
  };
  const core::Value report = run_eval(retriever, golden, 2);
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], std::make_tuple(std::string("devops"), std::string("one"), 2));
  // Means cover only the queries that have the metric: overall recall is (1 + 1 + 0) / 3 = 0.6667,
  // while n also counts "four", which has no relevant ids. In devops it is (1 + 0) / 2 = 0.5.
  // Specs is listed first although the first query belongs to devops.
  EXPECT_EQ(util::json::dumps(report["aggregate"]),
            R"({"overall": {"recall_at_k": 0.6667, "mrr": 0.6667, "hit_at_1": 1.0, "n": 4}, )"
            R"("by_axis": {"specs": {"recall_at_k": 1.0, "mrr": 1.0, "n": 2}, )"
            R"("devops": {"recall_at_k": 0.5, "mrr": 0.5, "hit_at_1": 1.0, "n": 2}}})");
  // The row keeps the list after the cut, duplicates included: B and C are gone.
  EXPECT_EQ(util::json::dumps(report["queries"][0]),
            R"({"q": "one", "axis": "devops", "retrieved": ["A", "A"], "recall_at_k": 1.0, "mrr": 1.0, "hit_at_1": 1.0})");
  // The raw string holds the escape as written, so the dump must escape non-ASCII text; with
  // nothing to score, the row has no metric keys.
  EXPECT_EQ(util::json::dumps(report["queries"][3]), R"({"q": "four", "axis": "specs", "retrieved": ["\u00e9t\u00e9"]})");
  EXPECT_EQ(report["k"], 2);
  EXPECT_EQ(report["n"], 4);

  // With no queries there is nothing to average, so the means are left out rather than given as
  // zero.
  EXPECT_EQ(util::json::dumps(run_eval(retriever, {}, 5)),
            R"({"k": 5, "n": 0, "aggregate": {"overall": {"n": 0}, "by_axis": {}}, "queries": []})");
}

}  // namespace
}  // namespace tovik::eval

/*
 * Checks the front matter matcher against the regular expression it has to agree with, on random
 * texts and on inputs long enough to expose quadratic run time. Both results are turned into text
 * by a pair of describe functions, so one comparison covers match, YAML and body. A last test
 * fixes how parsed metadata is flattened into scalar values.
 */
#include "tovik/ingestion/frontmatter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tovik/util/regex.h"

namespace {

namespace fm = tovik::ingestion::frontmatter;

// The pattern as a backtracking engine runs it, with Python's white space for \s.
const tovik::util::regex::Regex& reference() {
  static const tovik::util::regex::Regex re = [] {
    std::string pattern(fm::FRONTMATTER_PATTERN);
    // Each pass replaces one \s, so the loop ends only because the inserted class contains no \s
    // itself.
    for (std::size_t pos; (pos = pattern.find("\\s")) != std::string::npos;)
      pattern.replace(pos, 2, tovik::util::regex::kPythonSpaceClass);
    return tovik::util::regex::Regex(pattern, {.dotall = true});
  }();
  return re;
}

std::string describe(const std::optional<fm::FrontmatterMatch>& m) {
  if (!m) return "no match";
  return "yaml=[" + std::string(m->yaml) + "] body=[" + std::string(m->body) + "]";
}

std::string describe_reference(const std::string& text) {
  const auto m = reference().match(text);
  if (!m) return "no match";
  return "yaml=[" + std::string(m->str(1)) + "] body=[" + std::string(m->str(2)) + "]";
}

TEST(Frontmatter, MatchesTheBacktrackingPatternOnGeneratedTexts) {
  const std::vector<std::string> pieces = {"---", "\n", " ", "\t", "\u00a0", "\u2028", "\x1c", "x", "a: 1", "\n---",
                                           "---\n", "\n\n", "-"};
  // A fixed seed gives the same texts in every run, so a mismatch can be reproduced.
  std::mt19937 random(20240115);
  int matched = 0;
  for (int round = 0; round < 100000; ++round) {
    // About three texts in four open with a fence, so that enough of them get past the first
    // characters.
    std::string text = random() % 4 ? "---" : "";
    const int count = static_cast<int>(random() % 9);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    const auto m = fm::match_frontmatter(text);
    ASSERT_EQ(describe(m), describe_reference(text)) << "text: " << text;
    matched += m.has_value();
  }
  EXPECT_GT(matched, 2500);  // the texts exercise matches as well as misses
}

TEST(Frontmatter, LongRunsOfBlankLinesStayFast) {
  // Quadratic backtracking would take minutes here.
  const std::string blank_lines = "---" + std::string(2'000'000, '\n') + "x";
  EXPECT_FALSE(fm::match_frontmatter(blank_lines));
  const std::string open_only = "---\n" + std::string(2'000'000, '\n') + "---";
  EXPECT_FALSE(fm::match_frontmatter(open_only));
  const std::string closed = "---\n" + std::string(1'000'000, '\n') + "---\nbody";
  const auto m = fm::match_frontmatter(closed);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "body");
  EXPECT_EQ(m->yaml, "");  // the engine backs off to the run's last line feed
  // The reference runs on 1000 line feeds only, as its backtracking grows with the square of the
  // run.
  const std::string small = "---\n" + std::string(1000, '\n') + "---\nbody";
  EXPECT_EQ(describe(fm::match_frontmatter(small)), describe_reference(small));
}

TEST(Frontmatter, FlatteningTable) {
  const auto meta = tovik::util::yaml::safe_load(
      "n: ~\nb: true\ni: 3\nf: 0.25\ns: text\nl: [a, 2, 2024-01-05, [x, y]]\nd: 2024-01-05\nm: {k: [1]}\ne: []\n");
  // A list is joined with commas, so an empty one gives an empty string; a map, or a list inside a
  // list, is written in Python's notation.
  EXPECT_EQ(fm::flatten_metadata(meta).dump(),
            R"({"n":null,"b":true,"i":3,"f":0.25,"s":"text","l":"a, 2, 2024-01-05, ['x', 'y']",)"
            R"("d":"2024-01-05","m":"{'k': [1]}","e":""})");
  EXPECT_EQ(meta.at("l").size(), 4u);  // the input is left as it was
}

}  // namespace

/*
 * Pins down a regex wrapper that follows Python's rules for text, anchors, empty matches and
 * replacement templates. Patterns are compiled by the constructor, which throws RegexError on bad
 * syntax, and then applied through const calls. Those calls return match objects whose groups are
 * read by number or name, or a rewritten string. The last case shares one compiled pattern between
 * threads.
 */
#include "tovik/util/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using tovik::util::regex::Flags;
using tovik::util::regex::kPythonSpaceClass;
using tovik::util::regex::Regex;
using tovik::util::regex::RegexError;

std::vector<std::string> all(const Regex& re, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& m : re.find_all(text)) out.emplace_back(m.str());
  return out;
}

TEST(Regex, WordClassesAreUnicode) {
  const Regex words(R"(\b\w+\b)");
  EXPECT_EQ(all(words, "héllo wörld_1 ß"), (std::vector<std::string>{"héllo", "wörld_1", "ß"}));
}

TEST(Regex, MatchSearchAndFullMatchAnchorDifferently) {
  const Regex digits(R"(\d+)");
  EXPECT_FALSE(digits.match("ab12"));
  // The second argument is the offset at which the match must begin, so "ab" is skipped rather
  // than searched over.
  EXPECT_EQ(digits.match("ab12", 2)->str(), "12");
  EXPECT_EQ(digits.search("ab12cd")->start(), 2u);
  EXPECT_FALSE(digits.full_match("12cd"));
  EXPECT_TRUE(digits.full_match("12"));
}

TEST(Regex, MultilineAndDotallFollowPythonLineRules) {
  // The lazy group gives trailing blanks to \s*, so "## One  " yields "One"; "# T" lacks the
  // second hash and is passed over.
  const Regex h2(R"(^##\s+(.+?)\s*$)", Flags{.multiline = true});
  const auto found = h2.find_all("# T\n## One  \ntext\n## Two\n");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].str(1), "One");
  EXPECT_EQ(found[1].str(1), "Two");

  // Without multi-line, $ still matches before a final line feed.
  EXPECT_TRUE(Regex("^a$").search("a\n"));
  EXPECT_FALSE(Regex("a.b").search("a\nb"));
  EXPECT_TRUE(Regex("a.b", Flags{.dotall = true}).search("a\nb"));
}

TEST(Regex, EmptyMatchesAdvanceLikePython) {
  const Regex xs("x*");
  // Empty matches fall before a, before b, after the x and at the end, and x itself matches once:
  // five dashes, two of them adjacent.
  EXPECT_EQ(xs.replace("abxd", "-"), "-a-b--d-");
}

TEST(Regex, ReplaceExpandsNamedAndNumberedGroups) {
  const Regex pair(R"((?P<k>\w+)=(\d+))");
  // For "a=1" the template gives group 2 "1", a colon, k "a", one backslash from the escaped pair,
  // then group 1 "a".
  EXPECT_EQ(pair.replace("a=1, b=22", R"(\g<2>:\g<k>\\\1)"), R"(1:a\a, 22:b\b)");
  EXPECT_EQ(pair.replace("a=1, b=22", "X", 1), "X, b=22");
  EXPECT_EQ(pair.replace("a=1", [](const auto& m) { return std::string(m.str("k")) + "!"; }), "a!");
  EXPECT_THROW(pair.replace("a=1", R"(\g<nope>)"), RegexError);
  EXPECT_THROW(pair.replace("a=1", R"(\3)"), RegexError);
}

TEST(Regex, UnsetGroupsAreAbsent) {
  // The Regex is a temporary destroyed with this statement, so m is read after its pattern has
  // gone.
  const auto m = Regex("(a)|(b)").search("b");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->group(1));
  EXPECT_EQ(m->str(1), "");
  EXPECT_EQ(m->str(2), "b");
  EXPECT_THROW((void)m->group(3), RegexError);
}

TEST(Regex, PythonSpaceClassCoversSeparatorControls) {
  const Regex space(std::string(kPythonSpaceClass).append("+"));
  EXPECT_TRUE(space.full_match("\x1c\x1f \t\u00a0\u3000"));
  EXPECT_FALSE(space.full_match("\u200b"));  // zero-width space is not white space
}

TEST(Regex, BadPatternsAndInvalidSubjectsAreHandled) {
  EXPECT_THROW(Regex("(unclosed"), RegexError);
  // Invalid UTF-8 in a subject never matches, and never fails the call.
  const std::string bad = "ok \xff\xfe ok";
  EXPECT_EQ(all(Regex("ok"), bad).size(), 2u);
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  const Regex re(R"(item-(\d+))");
  std::vector<std::thread> threads;
  // Each thread increments only its own element, so the counters need no lock; they are read after
  // the joins.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        if (re.search("x item-" + std::to_string(i))->str(1) == std::to_string(i)) ++ok[t];
    });
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 500);
}

}  // namespace

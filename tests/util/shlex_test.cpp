/*
 * Checks how shell_split cuts a command line into words, first with a table of accepted texts and
 * then with texts that end inside a quote or after a lone backslash, which must throw
 * ShellSplitError.
 */
#include "tovik/util/shlex.h"

#include <gtest/gtest.h>

namespace tovik::util {
namespace {

TEST(ShellSplit, QuotingRules) {
  // Inside double quotes a backslash escapes a quote or a backslash but stays before n; outside
  // quotes it is dropped, so \x becomes x.
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  --no-stream  ", {"--no-stream"}},
      {"a\tb\r\nc", {"a", "b", "c"}},
      {"'two words' x", {"two words", "x"}},
      {R"("a \"q\" \\ \n")", {R"(a "q" \ \n)"}},
      {R"(a\ b \x)", {"a b", "x"}},
      {R"(pre'mid'"end")", {"premidend"}},
      {"'' \"\"", {"", ""}},
      {"#not-a-comment", {"#not-a-comment"}},
      {R"('C:\path\x')", {R"(C:\path\x)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.text), c.words) << c.text;
}

TEST(ShellSplit, RefusesUnbalancedInput) {
  for (const char* bad : {"'open", "\"open", "trailing\\"}) {
    EXPECT_THROW(shell_split(bad), ShellSplitError) << bad;
  }
}

}  // namespace
}  // namespace tovik::util

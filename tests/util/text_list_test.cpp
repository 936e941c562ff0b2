// Lists written in one text, under each rule a caller reads them with.

#include "tovik/util/text_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text = tovik::util::text;

namespace {

TEST(TextList, EachRuleSplitsTrimsAndDropsAsItSays) {
  using Pieces = std::vector<std::string>;
  const struct {
    std::string written;
    text::ListRule rule;
    Pieces pieces;
  } cases[] = {
      {"a, b,,c", {}, {"a", "b", "c"}},
      {"", {}, {}},
      {" , ,", {}, {}},
      // Only the separator separates; blanks inside a piece stay.
      {" key one ,\u00a0two\u00a0", {}, {"key one", "two"}},
      {"a;b", {}, {"a;b"}},
      {"a, ,b,", {.keep_empty = true}, {"a", "", "b", ""}},
      {" /x ; ;/y", {.separator = ";", .trim = false}, {" /x ", "/y"}},
      {"k1, k2 k3,\tk4,,", {.whitespace_separates = true}, {"k1", "k2", "k3", "k4"}},
      // Python's blanks beyond ASCII are trimmed too; other letters stay whole.
      {"\u00e9t\u00e9,\u2003\u00fc", {}, {"\u00e9t\u00e9", "\u00fc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::split_list(c.written, c.rule), c.pieces) << c.written;
}

}  // namespace

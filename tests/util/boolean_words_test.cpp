// Yes-or-no words: each variant accepts its own words and no others.

#include "tovik/util/boolean_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace text = tovik::util::text;

namespace {

TEST(BooleanWords, EachVariantReadsItsOwnWords) {
  // A word under neither is unknown to its variant, which is not the same as no: SWITCH_WORDS
  // gives nullopt even for "0" and "false". Spaces around a word test trimming, which OPT_IN_WORDS
  // and YAML_WORDS do not do and the other four do.
  const struct {
    const text::BooleanWords* words;
    std::vector<std::string> yes, no, neither;
  } cases[] = {
      {&text::SWITCH_WORDS, {"1", "true", "TRUE", " Yes ", "on", "\tON\n"}, {}, {"", "0", "false", "y", "t", "2"}},
      {&text::SETTING_WORDS,
       {"1", "True", "t", "YES", "y", " on "},
       {"0", "false", "F", "no", "N", "off\n"},
       {"", "2", "enabled", "yess", "of"}},
      // Not trimmed: " yes" is not an opt-in.
      {&text::OPT_IN_WORDS, {"1", "TRUE", "Yes"}, {}, {" yes", "yes\n", "on", "y", ""}},
      {&text::ANSWER_WORDS, {"y", "Y", " yes\n"}, {}, {"", "n", "yep", "true", "1"}},
      {&text::STORED_FLAG_WORDS, {"true", " TRUE "}, {}, {"false", "1", "yes", ""}},
      {&text::YAML_WORDS, {"yes", "True", "ON"}, {"no", "FALSE", "Off"}, {" yes", "y", "1", "0", ""}},
  };
  for (const auto& c : cases) {
    for (const auto& word : c.yes) {
      // The result is an optional, so this comparison fails for nullopt as well as for false.
      EXPECT_EQ(text::read_boolean(word, *c.words), true) << word;
      EXPECT_TRUE(text::is_yes(word, *c.words)) << word;
    }
    for (const auto& word : c.no) {
      EXPECT_EQ(text::read_boolean(word, *c.words), false) << word;
      EXPECT_FALSE(text::is_yes(word, *c.words)) << word;
    }
    for (const auto& word : c.neither) {
      EXPECT_EQ(text::read_boolean(word, *c.words), std::nullopt) << word;
      // is_yes folds unknown into false, so a caller that must tell a no from an unreadable word
      // needs read_boolean.
      EXPECT_FALSE(text::is_yes(word, *c.words)) << word;
    }
  }
}

}  // namespace

/*
 * Checks two functions against tables: one pulls a JSON value out of a free-form reply, the other
 * cuts a prompt into a system and a user part. The first table feeds a parameterized suite, so
 * each row runs as its own named test, while the second is looped over inside a single test.
 */
#include "tovik/core/llm_runner.h"
#include "tovik/core/llm_runner.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tovik::ingestion::agents {
namespace {

using core::extract_json;

struct ExtractCase {
  const char* name;
  const char* reply;
  const char* expected;  // JSON text of the value, or nullptr for nothing
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class ExtractJson : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractJson, TriesTheReadingsInOrder) {
  const auto& c = GetParam();
  auto got = core::extract_json(c.reply);
  if (c.expected == nullptr) {
    // The message is built only when the check fails, that is when got holds a value, so an empty
    // optional is not dereferenced here.
    EXPECT_FALSE(got.has_value()) << c.name << " gave " << got->dump();
  } else {
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, core::Value::parse(c.expected)) << c.name;
  }
}

// A reply of null counts as nothing. Two objects in prose also give nothing, because the text from
// the first { to the last } is {"a": 1} and {"b": 2}, which does not parse as one value. In "}
// then [3] {" the braces are the wrong way round, so the array is taken.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractJson,
    ::testing::Values(
        ExtractCase{"empty", "", nullptr}, ExtractCase{"blank", " \n\t ", nullptr},
        ExtractCase{"null", "null", nullptr}, ExtractCase{"number", "42", "42"},
        ExtractCase{"boolean", "true", "true"}, ExtractCase{"string", "\"hi\"", "\"hi\""},
        ExtractCase{"object then prose", "{\"a\": 1} That is all.", "{\"a\":1}"},
        ExtractCase{"fenced json in prose", "Here:\n```json\n{\"a\": 2}\n```\nDone.", "{\"a\":2}"},
        ExtractCase{"fence tag in capitals", "x\n```JSON\n{\"a\": 3}\n```\n", "{\"a\":3}"},
        ExtractCase{"untagged fence", "x\n```\n[1, 2]\n```\ny", "[1,2]"},
        ExtractCase{"bad first fence falls to brace span",
                    "```json\n{oops}\n```\nthen\n```json\n{\"b\": 1}\n```", nullptr},
        ExtractCase{"two objects in prose", "first {\"a\": 1} and {\"b\": 2} end", nullptr},
        ExtractCase{"array in prose", "values [1, 2] here", "[1,2]"},
        ExtractCase{"closing brace before opening", "} then [3] {", "[3]"},
        ExtractCase{"object preferred over array", "see [{\"a\": 1}] ok", "{\"a\":1}"},
        ExtractCase{"blank lines around a fenced body", "```json\n\n{\"c\": 1}\n\n```", "{\"c\":1}"},
        ExtractCase{"python fence then json fence", "```python\nx=1\n```\n```json\n{\"d\": 1}\n```",
                    "{\"d\":1}"},
        ExtractCase{"unicode blanks after the fence tag", "```json \u00a0\u2003\n{\"e\": 1}\n```", "{\"e\":1}"},
        ExtractCase{"byte order mark is not white space", "\xEF\xBB\xBF" "42", nullptr},
        ExtractCase{"scalar that is the whole reply wins over spans", "\"{x}\"", "\"{x}\""}),
    [](const auto& info) {
      std::string name = info.param.name;
      // googletest accepts only letters, digits and underscores in these names and refuses
      // duplicates, so rows must still differ after the replacement.
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// The separator needs a line break before it, so a prompt that opens with --- is not split. A
// split trims both parts and leaves later separators in the user part; without a split the whole
// prompt becomes the user part, untrimmed.
TEST(SplitPrompt, SplitsAtTheFirstSeparatorLine) {
  struct Case {
    std::string prompt, system, user;
  } cases[] = {
      {"sys\n---\nuser", "sys", "user"},
      {"  sys  \n\n---\n\n  user\n---\nmore ", "sys", "user\n---\nmore"},
      {"  no separator  ", "", "  no separator  "},
      {"---\nuser only", "", "---\nuser only"},
      {"\n---\nuser", "", "user"},
  };
  for (const auto& c : cases) {
    auto parts = core::split_prompt(c.prompt);
    EXPECT_EQ(parts.system, c.system) << c.prompt;
    EXPECT_EQ(parts.user, c.user) << c.prompt;
  }
}

}  // namespace
}  // namespace tovik::ingestion::agents

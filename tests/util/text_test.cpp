/*
 * Checks Python-style string helpers against literal expected results: quoting, UTF-8 and UTF-16
 * decoding, splitting, case mapping, percent formatting and integer parsing. Most tests walk a
 * table of input and expected output, so a new case is one more row. Text is compared byte for
 * byte as UTF-8, which is why many literals are spelled as hex escapes. The tests share no state
 * and can run in any order. Several failure messages pass the input through py_repr, so ill-formed
 * bytes stay readable, and a broken py_repr therefore blurs those messages too.
 */
#include "tovik/util/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace text = tovik::util::text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

// Some literals are split in two, as in "bad\xff" "byte", because a hex escape takes every hex
// digit that follows it: unsplit, the b of "byte" would become part of the escape. Keep the split
// when editing such rows.
TEST(PyRepr, MatchesPythonQuotingAndEscapes) {
  const std::vector<TextCase> cases = {
      {"", "''"},
      {"plain", "'plain'"},
      {"a'b", "\"a'b\""},                       // ' only: switch to double quotes
      {"a\"b", "'a\"b'"},                       // " only: single quotes, no escape
      {"a\"b'c", "'a\"b\\'c'"},                 // both: single quotes, escape '
      {"back\\slash", "'back\\\\slash'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5", "'caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5'"},  // printable kept
      {"\xc2\x85\xc2\xa0", "'\\x85\\xa0'"},     // NEL and NBSP are not printable
      {"\xe2\x80\x8b\xe2\x80\xa8", "'\\u200b\\u2028'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // emoji printable
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},    // tag character (Cf)
      {"\xee\x80\x80", "'\\ue000'"},            // private use
      {"bad\xff" "byte", "'bad\xef\xbf\xbd" "byte'"},  // ill-formed byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(text::py_repr(c.input), c.expected) << c.input;
}

TEST(PyRepr, ListsAndTuples) {
  // An empty list still prints its brackets, and each element picks its own quotes: it's contains
  // an apostrophe and gets double quotes while its neighbour keeps single ones.
  EXPECT_EQ(text::py_list_repr(std::vector<std::string>{}), "[]");
  EXPECT_EQ(text::py_list_repr(std::vector<std::string>{"alpha", "it's"}), "['alpha', \"it's\"]");
  EXPECT_EQ(text::py_tuple_repr(std::vector<std::string>{"dev", "col", "pre", "prd"}),
            "('dev', 'col', 'pre', 'prd')");
  // A one-element tuple needs the trailing comma, since in Python ('one') is just a parenthesised
  // string.
  EXPECT_EQ(text::py_tuple_repr(std::vector<std::string>{"one"}), "('one',)");
}

// The form depends on magnitude: 0.0001 and 1e15 are written out, while 1e-05 and 1e16 switch to
// an exponent of at least two digits. 12345678901234567 lies above 2^53, where neighbouring
// doubles are 2 apart, so its shortest form ends in 8. Comparing text rather than numbers lets the
// table tell -0.0 from 0.0 and check NaN, which is unequal to itself.
TEST(FloatRepr, MatchesPythonShortestForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(text::float_repr(value), expected) << expected;
}

TEST(Utf8, ValidationFollowsPythonsStrictDecoder) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},             // overlong
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xe2\x82", false},             // truncated
      {"\x80", false},                 // stray continuation
      {"\xff", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(text::is_valid_utf8(bytes), valid) << text::py_repr(bytes);
}

// A maximal subpart is the longest run of bytes that could still begin a valid sequence, and each
// one yields a single U+FFFD. E2 82 could begin a three-byte character, so it gives one. After F0
// the second byte must be at least 90, so F0 80 80 gives three: F0 alone, then two stray
// continuation bytes.
TEST(Utf8, DecodeReplaceUsesOneReplacementPerMaximalSubpart) {
  const std::string r = "\xef\xbf\xbd";
  const std::vector<TextCase> cases = {
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"\xe2\x82", r},                          // truncated sequence: one
      {"\xe2\x82" "A", r + "A"},
      {"\xf0\x80\x80" "A", r + r + r + "A"},    // F0 80 is ill-formed at once
      {"\xed\xa0\x80", r + r + r},              // surrogate: ED then two strays
      {"\xf0\x9f\x98", r},                      // truncated 4-byte: one
      {"a\xffz", "a" + r + "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::decode_replace(c.input), c.expected) << text::py_repr(c.input);
}

// Uses the same kinds of bad input as the replacing decoder, but nothing stands in for the dropped
// bytes, so the text on both sides closes up. Input with no complete character gives an empty
// string, not an error.
TEST(Utf8, DecodeIgnoreDropsWhatDoesNotDecode) {
  const std::vector<TextCase> cases = {
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"US-\xff" "102", "US-102"},
      {"\xe2\x82" "A", "A"},
      {"\xed\xa0\x80z", "z"},
      {"\xf0\x9f\x98", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::decode_ignore(c.input), c.expected) << text::py_repr(c.input);
}

TEST(Utf8, CodePointsLengthAndTruncation) {
  const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  // The string holds 1 + 2 + 3 + 4 + 1 = 11 bytes but five code points, so a byte count would fail
  // here.
  EXPECT_EQ(text::cp_length(mixed), 5u);
  EXPECT_EQ(text::cp_length(""), 0u);
  EXPECT_EQ(text::truncate_cp(mixed, 0), "");
  // The limit counts code points, so two of them take three bytes and the cut cannot fall inside
  // é.
  EXPECT_EQ(text::truncate_cp(mixed, 2), "a\xc3\xa9");
  EXPECT_EQ(text::truncate_cp(mixed, 4), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // A limit beyond the end returns the whole text unpadded.
  EXPECT_EQ(text::truncate_cp(mixed, 99), mixed);
  EXPECT_EQ(text::to_code_points(mixed), (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600, U'z'}));
  EXPECT_EQ(text::from_code_points(text::to_code_points(mixed)), mixed);
  // A surrogate and a value above U+10FFFF have no UTF-8 form; each becomes one U+FFFD, so this
  // direction does not round-trip.
  EXPECT_EQ(text::from_code_points(std::u32string{0xD800, 0x110000}), "\xef\xbf\xbd\xef\xbf\xbd");
}

// UTF-16 with its byte-order mark, as exporters write it, in either byte order.
TEST(Utf16, TextWithAByteOrderMarkDecodesToUtf8) {
  using namespace std::string_literals;
  // The s suffix is essential: the text contains NUL bytes, and a plain char pointer would end at
  // the first one. In this byte order =\xd8 is the unit D83D and \x00\xde is DE00, a surrogate
  // pair that combines to U+1F600.
  const std::string le = "\xff\xfe" "{\0\xe9\0=\xd8\x00\xde}\0"s;  // {é😀}
  const std::string be = "\xfe\xff\0{\0\xe9\xd8=\xde\x00\0}"s;
  for (const auto& bytes : {le, be}) {
    EXPECT_TRUE(text::has_utf16_bom(bytes));
    EXPECT_EQ(text::decode_utf16_with_bom(bytes), "{\xc3\xa9\xf0\x9f\x98\x80}") << text::py_repr(bytes);
  }
  // No mark, UTF-8's mark, or UTF-32's: not this decoder's text.
  for (const auto& other : {"{}"s, "\xef\xbb\xbf{}"s, "\xff\xfe\0\0{\0\0\0"s, ""s}) {
    // UTF-32's little-endian mark FF FE 00 00 begins with UTF-16's FF FE, so looking at two bytes
    // is not enough to tell them apart.
    EXPECT_FALSE(text::has_utf16_bom(other)) << text::py_repr(other);
    EXPECT_EQ(text::decode_utf16_with_bom(other), std::nullopt);
  }
  // A mark with nothing after it is valid empty text, which differs from the nullopt given when
  // there is no mark.
  EXPECT_EQ(text::decode_utf16_with_bom("\xff\xfe"s), "");
  // In order: an odd byte left over, a low surrogate with no high one before it, a high surrogate
  // followed by an ordinary character, and a high surrogate at the end. Once a mark is present,
  // bad data throws instead of returning nullopt or a replacement character.
  for (const auto& broken : {"\xff\xfe{\0}"s, "\xff\xfe\x00\xdc"s, "\xff\xfe=\xd8{\0"s, "\xfe\xff\xd8="s}) {
    EXPECT_THROW(text::decode_utf16_with_bom(broken), text::Utf16Error) << text::py_repr(broken);
  }
}

TEST(PyStr, StripUsesPythonsWhitespaceSet) {
  const std::vector<TextCase> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r\x1c\x1d\x1e\x1f x \n", "x"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xc2\x85", "x"},  // NBSP, ideographic space, LS, NEL
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::strip(c.input), c.expected) << text::py_repr(c.input);
  // One-sided stripping must leave the spaces at the other end alone.
  EXPECT_EQ(text::lstrip("  a  "), "a  ");
  EXPECT_EQ(text::rstrip("  a  "), "  a");
}

TEST(PyStr, SplitlinesBreaksWherePythonDoes) {
  // Covers each separator once, with \r\n counting as a single break. The final \n closes the line
  // "k" and does not open an empty twelfth one.
  const std::string all = "a\x1c" "b\x1d" "c\x1e" "d\xc2\x85" "e\xe2\x80\xa8" "f\xe2\x80\xa9" "g\vh\fi\r\nj\rk\n";
  EXPECT_THAT(text::splitlines(all), ElementsAre("a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"));
  EXPECT_THAT(text::splitlines(""), IsEmpty());
  EXPECT_THAT(text::splitlines("\n"), ElementsAre(""));
  EXPECT_THAT(text::splitlines("a\n\nb"), ElementsAre("a", "", "b"));
  EXPECT_THAT(text::splitlines("x\x1fy"), ElementsAre("x\x1fy"));  // \x1f is no line break
  // With the second argument true every piece keeps its own terminator, so joining the pieces
  // gives the input back.
  EXPECT_THAT(text::splitlines("a\r\nb\r", true), ElementsAre("a\r\n", "b\r"));
}

TEST(PyStr, UniversalNewlines) {
  // The pair \r\n is taken first, so d\r\r\n holds two breaks: a lone \r, then one \r\n.
  EXPECT_EQ(text::universal_newlines("a\r\nb\rc\nd\r\r\n"), "a\nb\nc\nd\n\n");
  EXPECT_EQ(text::universal_newlines("\xe2\x80\xa8"), "\xe2\x80\xa8");  // only CR and CRLF change
}

TEST(PyStr, SplitAndJoin) {
  EXPECT_THAT(text::split("a,,b", ","), ElementsAre("a", "", "b"));
  // Splitting empty text on a separator gives one empty piece, whereas split_whitespace gives none
  // for blank text.
  EXPECT_THAT(text::split("", ","), ElementsAre(""));
  EXPECT_THAT(text::split("a--b--", "--"), ElementsAre("a", "b", ""));
  // An empty separator matches everywhere, so it is refused as a caller error.
  EXPECT_THROW(text::split("a", ""), std::invalid_argument);
  // Space, NBSP and space form one gap, so no empty piece appears between a and b.
  EXPECT_THAT(text::split_whitespace("  a \xc2\xa0 b\n"), ElementsAre("a", "b"));
  EXPECT_THAT(text::split_whitespace(" \t "), IsEmpty());
  EXPECT_EQ(text::join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(text::join(text::split("x.y", "."), "/"), "x/y");
  // Only A to Z may change; É stays as it is, byte for byte, unlike in py_lower.
  EXPECT_EQ(text::ascii_lower("MiXeD \xc3\x89"), "mixed \xc3\x89");
  EXPECT_EQ(text::ascii_upper("MiXeD"), "MIXED");
}

// Lowercasing can change the length and depends on context: İ grows into i plus a combining dot,
// and a sigma at the end of a word has its own form. A byte-wise or one-to-one mapping would fail
// these rows.
TEST(PyStr, LowerUsesTheFullUnicodeMapping) {
  const TextCase cases[] = {
      {"User Story", "user story"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"\xC4\xB0", "i\xCC\x87"},  // İ becomes two code points
      {"ΣΟΦΟΣ", "σοφος"},            // final sigma
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},  // ill-formed byte replaced
  };
  for (const auto& c : cases) EXPECT_EQ(text::py_lower(c.input), c.expected) << c.input;
}

// Surrounding white space and case are ignored, then the whole word must match. Unlike Python's
// bool() on a string, other non-empty text such as "2" or "enabled" counts as false.
TEST(PyStr, Truthiness) {
  for (const char* yes : {"1", "true", "TRUE", " Yes ", "on", "\tON\n"}) EXPECT_TRUE(text::is_truthy(yes)) << yes;
  for (const char* no : {"", "0", "false", "off", "no", "y", "enabled", "2"}) EXPECT_FALSE(text::is_truthy(no)) << no;
}

TEST(PyFormat, PercentConversionsMatchPython) {
  using text::py_format;
  // Expected texts produced with CPython's % operator.
  EXPECT_EQ(py_format("%5s|%-5s|%.2s|%r|%d|%i|%05.1f|%x|%s|%s|%e|%g", "ab", "ab", "abc", "x", 3.7, -2, 3.14159, -255,
                      true, std::vector<std::string>{"a", "b"}, 12345.678, 0.0001),
            "   ab|ab   |ab|'x'|3|-2|003.1|-ff|True|['a', 'b']|1.234568e+04|0.0001");
  EXPECT_EQ(py_format("Non-canonical lifecycle value %r; accepted: %s", "Done", "proposed, as-is"),
            "Non-canonical lifecycle value 'Done'; accepted: proposed, as-is");
  EXPECT_EQ(py_format("%s %r %s %s", 2.0, nullptr, 7u, std::filesystem::path("/tmp/x")), "2.0 None 7 /tmp/x");
  // %% prints a percent sign and uses up no argument, so the 5 goes to %d.
  EXPECT_EQ(py_format("100%% of %d", 5), "100% of 5");
  EXPECT_EQ(py_format("%.2f%%", 12.345), "12.35%");
  EXPECT_EQ(py_format("%03d", 7), "007");
}

TEST(PyFormat, MismatchesAreFormatErrors) {
  using text::py_format;
  // Too few and too many arguments both throw, so an argument is not silently dropped.
  EXPECT_THROW(py_format("%s %s", "one"), text::FormatError);
  EXPECT_THROW(py_format("%s", "one", "two"), text::FormatError);
  EXPECT_THROW(py_format("%d", "text"), text::FormatError);
  // Named conversions take a mapping in Python; here arguments are positional, so the form is
  // refused.
  EXPECT_THROW(py_format("%(name)s", "x"), text::FormatError);
  EXPECT_THROW(py_format("%y", 1), text::FormatError);
  EXPECT_THROW(py_format("trailing %", 1), text::FormatError);
}

// White space around the number and leading zeros are accepted, but not a gap after the sign. One
// past the largest long long gives nullopt rather than wrapping or clamping. Python's int() would
// take 1_000; this parser does not.
TEST(ParseInt, PlainDecimalFormsOnly) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"42", 42},        {" +007 ", 7},   {"-3", -3},       {"\t0\n", 0},
      {"9223372036854775807", 9223372036854775807LL},  {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},           {"", std::nullopt},
      {"+", std::nullopt}, {"1.5", std::nullopt}, {"1_000", std::nullopt}, {"0x10", std::nullopt},
      {"- 1", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text::parse_int(input), expected) << input;
}

}  // namespace

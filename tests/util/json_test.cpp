#include "tovik/util/json.h"

#include "tovik/util/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace json = tovik::util::json;
using nlohmann::ordered_json;

namespace {

// {"b": [...], "a": {...}, "é": -3} in this insertion order.
ordered_json sample() {
  ordered_json v = ordered_json::object();
  v["b"] = ordered_json::array({1, 2.0, 1e-05, 1e16, 0.5, true, nullptr});
  v["a"] = ordered_json::object();
  v["a"]["z"] = "Caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f \x01 \"q\" \\ \n";
  v["a"]["y"] = ordered_json::object();
  v["a"]["x"] = ordered_json::array();
  v["\xc3\xa9"] = -3;
  return v;
}

// Expected texts below were produced by CPython's json.dumps on the same value.
TEST(JsonDumps, MatchesPythonByteForByte) {
  struct Case {
    const char* name;
    json::DumpOptions options;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"defaults: one line, ', ' and ': ', ensure_ascii with surrogate pairs", {},
       R"({"b": [1, 2.0, 1e-05, 1e+16, 0.5, true, null], "a": {"z": "Caf\u00e9 \ud83d\ude00 \u007f \u0001 \"q\" \\ \n", "y": {}, "x": []}, "\u00e9": -3})"},
      {"state file layout: sort_keys and indent=2", {.indent = 2, .sort_keys = true},
       "{\n  \"a\": {\n    \"x\": [],\n    \"y\": {},\n    \"z\": \"Caf\\u00e9 \\ud83d\\ude00 \\u007f \\u0001 "
       "\\\"q\\\" \\\\ \\n\"\n  },\n  \"b\": [\n    1,\n    2.0,\n    1e-05,\n    1e+16,\n    0.5,\n    true,\n    "
       "null\n  ],\n  \"\\u00e9\": -3\n}"},
      {"compact separators without ensure_ascii", {.ensure_ascii = false, .item_separator = ",", .key_separator = ":"},
       "{\"b\":[1,2.0,1e-05,1e+16,0.5,true,null],\"a\":{\"z\":\"Caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f \\u0001 \\\"q\\\" "
       "\\\\ \\n\",\"y\":{},\"x\":[]},\"\xc3\xa9\":-3}"},
      {"indent=0 breaks lines without spaces", {.indent = 0},
       "{\n\"b\": [\n1,\n2.0,\n1e-05,\n1e+16,\n0.5,\ntrue,\nnull\n],\n\"a\": {\n\"z\": \"Caf\\u00e9 \\ud83d\\ude00 "
       "\\u007f \\u0001 \\\"q\\\" \\\\ \\n\",\n\"y\": {},\n\"x\": []\n},\n\"\\u00e9\": -3\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dumps(sample(), c.options), c.expected) << c.name;
}

TEST(JsonDumps, NumbersAndSeparatorsWithIndent) {
  const double inf = std::numeric_limits<double>::infinity();
  ordered_json numbers = ordered_json::array(
      {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 12345678901234567890ULL, -0.0, 100.0, -7});
  EXPECT_EQ(json::dumps(numbers), "[Infinity, -Infinity, NaN, 12345678901234567890, -0.0, 100.0, -7]");
  // Explicit separators are kept with an indent, trailing blank included.
  EXPECT_EQ(json::dumps(ordered_json{{"k", {1, 2}}}, {.indent = 2, .item_separator = ", ", .key_separator = ": "}),
            "{\n  \"k\": [\n    1, \n    2\n  ]\n}");
  EXPECT_EQ(json::dumps(nlohmann::json::object(), {.indent = 2}), "{}");
  EXPECT_EQ(json::dumps(nlohmann::json("bad\xff")), "\"bad\\ufffd\"");
}

TEST(JsonDumps, SortKeysUsesCodePointOrderOnOrderedJson) {
  ordered_json v = ordered_json::object();
  v["\xc3\xa9"] = 1;  // U+00E9
  v["z"] = 2;
  v["Z"] = 3;
  v["\xf0\x9f\x98\x80"] = 4;  // U+1F600
  EXPECT_EQ(json::dumps(v, {.sort_keys = true}), R"({"Z": 3, "z": 2, "\u00e9": 1, "\ud83d\ude00": 4})");
  EXPECT_EQ(json::dumps(v), R"({"\u00e9": 1, "z": 2, "Z": 3, "\ud83d\ude00": 4})");
}

// An object written from its members in place is the object written whole, for every layout.
TEST(JsonDumps, ObjectOfMembersIsTheWholeObject) {
  const ordered_json big = sample(), version = 2, empty = ordered_json::object();
  const std::vector<std::vector<std::pair<std::string_view, const ordered_json*>>> member_lists = {
      {{"files", &big}, {"version", &version}},
      {{"version", &version}, {"files", &big}, {"\xc3\xa9", &empty}},
      {{"only", &empty}},
      {},
  };
  const std::vector<json::DumpOptions> layouts = {
      {}, {.indent = 2, .sort_keys = true}, {.indent = 0}, {.ensure_ascii = false, .item_separator = ","}};
  for (const auto& members : member_lists) {
    ordered_json whole = ordered_json::object();
    for (const auto& [name, value] : members) whole[std::string(name)] = *value;
    for (const auto& layout : layouts) {
      EXPECT_EQ(json::dumps_object(members, layout), json::dumps(whole, layout)) << json::dumps(whole);
    }
  }
}

TEST(JsonLoads, StrictReaderWithOneLineErrors) {
  EXPECT_EQ(json::loads(" {\"a\": [1, 2.5, \"\\u00e9\"]} ")["a"][2], "\xc3\xa9");
  EXPECT_EQ(json::loads(R"({"a": 1, "a": 2})")["a"], 2);  // last wins, as in Python

  const std::vector<std::string> bad = {
      "", "{", "[1,]", "{\"a\":1,}", "NaN", "[Infinity]", "// c\n1", "1 2", "\"\xff\"", "{'a': 1}",
      "\"a\nb\"",
  };
  for (const auto& text : bad) {
    try {
      json::loads(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const json::JsonError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      EXPECT_NE(message.find("line"), std::string::npos) << message;
      EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
      EXPECT_TRUE(tovik::util::text::is_valid_utf8(message)) << message;
    }
  }
}

TEST(JsonLoads, ByteOrderMarkIsRefusedUnlessAsked) {
  const std::string with_bom = "\xEF\xBB\xBF{\"version\": 1}";
  try {
    json::loads(with_bom);
    ADD_FAILURE() << "BOM accepted";
  } catch (const json::JsonError& e) {
    EXPECT_STREQ(e.what(), "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  EXPECT_THROW(json::loads_ordered(with_bom), json::JsonError);
  EXPECT_EQ(json::loads(with_bom, {.refuse_bom = false})["version"], 1);
}

TEST(JsonLoads, DeepNestingIsRefusedNotACrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(json::loads(deep), json::JsonError);
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(json::loads(fine));
}

TEST(JsonLoads, OrderedKeepsKeyOrder) {
  auto v = json::loads_ordered(R"({"z": 1, "a": 2, "m": 3})");
  EXPECT_EQ(json::dumps(v), R"({"z": 1, "a": 2, "m": 3})");
  EXPECT_EQ(json::dumps(json::loads(R"({"z": 1, "a": 2, "m": 3})")), R"({"a": 2, "m": 3, "z": 1})");
}

TEST(JsonLoads, OrderedRepeatedKeysKeepTheirPlaceAndTakeTheLastValue) {
  EXPECT_EQ(json::dumps(json::loads_ordered(R"({"b": 1, "a": [{"x": 1, "x": 2}], "b": 3})")),
            R"({"b": 3, "a": [{"x": 2}]})");
  // A large object (indexed keys) behaves the same.
  std::string text = "{";
  std::string expected = "{";
  for (int i = 0; i < 50; ++i) {
    text += "\"k" + std::to_string(49 - i) + "\": " + std::to_string(i) + ", ";
    expected += "\"k" + std::to_string(49 - i) + "\": " + (i == 10 ? std::string("\"last\"") : std::to_string(i)) +
                (i == 49 ? "}" : ", ");
  }
  text += "\"k39\": \"last\"}";
  EXPECT_EQ(json::dumps(json::loads_ordered(text)), expected);
  EXPECT_THROW(json::loads_ordered(R"({"a": 1} x)"), json::JsonError);
  EXPECT_THROW(json::loads_ordered(R"({"a": NaN})"), json::JsonError);
  EXPECT_THROW(json::loads_ordered(std::string(600, '[') + std::string(600, ']')), json::JsonError);
}

TEST(JsonPyText, StrReprAndTruthinessAsPythonShowsLoadedValues) {
  struct Case {
    std::string json_text;
    std::string str;
    std::string repr;
    bool truthy;
  };
  const std::vector<Case> cases = {
      {"null", "None", "None", false},
      {"true", "True", "True", true},
      {"false", "False", "False", false},
      {"0", "0", "0", false},
      {"-12", "-12", "-12", true},
      {"1.0", "1.0", "1.0", true},
      {"0.0", "0.0", "0.0", false},
      {"1e16", "1e+16", "1e+16", true},
      {"\"\"", "", "''", false},
      {"\"1\"", "1", "'1'", true},
      {"[]", "[]", "[]", false},
      {"{}", "{}", "{}", false},
      {R"({"a": [1, 2.0, "x", true, null, {"k'": "it's"}], "b": 1.0})",
       R"({'a': [1, 2.0, 'x', True, None, {"k'": "it's"}], 'b': 1.0})",
       R"({'a': [1, 2.0, 'x', True, None, {"k'": "it's"}], 'b': 1.0})", true},
  };
  for (const auto& c : cases) {
    auto value = json::loads_ordered(c.json_text);
    EXPECT_EQ(json::py_str(value), c.str) << c.json_text;
    EXPECT_EQ(json::py_repr(value), c.repr) << c.json_text;
    EXPECT_EQ(json::py_truthy(value), c.truthy) << c.json_text;
    EXPECT_EQ(json::py_str(json::loads(c.json_text)), c.str) << c.json_text;  // sorted-key flavour agrees here
  }
}

}  // namespace

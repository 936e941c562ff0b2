/*
 * Checks how the YAML loader turns text into ordered JSON, following YAML 1.1 typing and Python's
 * spelling of values. Scalars run through one large table: each is loaded as the value of a key,
 * turned by describe() into a type and value label, and compared with the expected label. The
 * other tests cover structure: key order, merge keys, aliases, node limits and error text. Dates
 * and timestamps are a kind of their own, recognised through temporal_kind and read through
 * temporal_text.
 */
#include "tovik/util/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;
using tovik::util::yaml::safe_load;
using tovik::util::yaml::Temporal;
using tovik::util::yaml::temporal_kind;
using tovik::util::yaml::temporal_text;
using tovik::util::yaml::YamlError;

// "type:value" for one loaded scalar, so a table row reads like the value.
std::string describe(const ordered_json& v) {
  // Asked before the JSON type checks, so a date gets its own label whatever JSON type carries it.
  // This is how the table tells an unquoted 2024-01-05 from the quoted one, which stays text.
  if (const auto kind = temporal_kind(v))
    return (*kind == Temporal::date ? "date:" : "timestamp:") + temporal_text(v);
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "bool:true" : "bool:false";
  // Must come before the integer check, because is_number_integer() is also true for unsigned
  // values. A "uint" label thus means the value was stored as unsigned, as with
  // 9223372036854775808, one past the signed maximum.
  if (v.is_number_unsigned()) return "uint:" + v.dump();
  if (v.is_number_integer()) return "int:" + v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // JSON has no NaN or infinity and dump() writes null for them, so they need labels of their
    // own.
    if (std::isnan(d)) return "float:nan";
    if (std::isinf(d)) return d > 0 ? "float:inf" : "float:-inf";
    return "float:" + v.dump();
  }
  if (v.is_string()) return "str:" + v.get<std::string>();
  return "other:" + v.dump();
}

// Each row names one scalar and its expected label; the label carries the type, so 012 read as
// text and as the number 10 cannot be confused.
struct Row {
  const char* scalar;    // written after "v: "
  const char* expected;  // describe() of the value, or "error"
};

// The scalar typing of front matter values; the expectations are what a
// YAML 1.1 safe loader gives for the same text.
const Row kRows[] = {
    // booleans: three spellings only, no single letters
    {"yes", "bool:true"}, {"Yes", "bool:true"}, {"YES", "bool:true"}, {"yEs", "str:yEs"},
    {"no", "bool:false"}, {"On", "bool:true"}, {"off", "bool:false"}, {"OFF", "bool:false"},
    {"y", "str:y"}, {"n", "str:n"}, {"true", "bool:true"}, {"False", "bool:false"},
    {"TRUE", "bool:true"}, {"tRue", "str:tRue"},
    // integers
    {"0", "int:0"}, {"012", "int:10"}, {"0o17", "str:0o17"}, {"0x1F", "int:31"},
    {"0b101", "int:5"}, {"1_000", "int:1000"}, {"-0x_1f", "int:-31"}, {"+12", "int:12"},
    {"1:20", "int:80"}, {"-1:30:00", "int:-5400"}, {"190:20:30", "int:685230"},
    {"1:60", "str:1:60"}, {"08", "str:08"}, {"0b_", "error"}, {"0x", "str:0x"}, {"0_", "int:0"}, {"1__0", "int:10"},
    {"9223372036854775807", "int:9223372036854775807"},
    {"-9223372036854775808", "int:-9223372036854775808"},
    {"9223372036854775808", "uint:9223372036854775808"},
    {"18446744073709551616", "str:18446744073709551616"},
    {"-9223372036854775809", "str:-9223372036854775809"},
    // reals need a dot; an exponent needs its sign
    {"1.5", "float:1.5"}, {"1.", "float:1.0"}, {"1e3", "str:1e3"}, {"1.0e3", "str:1.0e3"},
    {"1.0e+3", "float:1000.0"}, {"-.inf", "float:-inf"}, {".Inf", "float:inf"},
    {"+.inf", "float:inf"}, {".NaN", "float:nan"}, {"inf", "str:inf"}, {"1_0.5", "float:10.5"},
    {".5", "float:0.5"}, {"-.5", "str:-.5"}, {"._5", "float:0.5"}, {"._", "error"}, {"1:30.5", "float:90.5"},
    {"1.0e+400", "float:inf"}, {"1e-5", "str:1e-5"},
    // nulls
    {"~", "null"}, {"null", "null"}, {"Null", "null"}, {"NULL", "null"}, {"nUll", "str:nUll"},
    {"", "null"},
    // dates and timestamps
    {"2024-01-05", "date:2024-01-05"}, {"2024-1-5", "str:2024-1-5"},
    {"2024-01-05T10:30:00Z", "timestamp:2024-01-05 10:30:00+00:00"},
    {"2024-01-05 10:30:00", "timestamp:2024-01-05 10:30:00"},
    {"2024-01-05t10:30:00.5+01:00", "timestamp:2024-01-05 10:30:00.500000+01:00"},
    {"2024-01-05 10:30:00 -05:30", "timestamp:2024-01-05 10:30:00-05:30"},
    {"2001-12-14 21:59:43.10 -5", "timestamp:2001-12-14 21:59:43.100000-05:00"},
    {"2024-02-29", "date:2024-02-29"}, {"2023-02-29", "error"}, {"2024-13-01", "error"},
    // quoted scalars stay text
    {"'quoted'", "str:quoted"}, {"\"1\"", "str:1"}, {"'yes'", "str:yes"},
    {"'2024-01-05'", "str:2024-01-05"}, {"\"~\"", "str:~"},
    // explicit standard tags
    {"!!str 12", "str:12"}, {"!!int '0x10'", "int:16"}, {"!!int abc", "error"},
    {"!!float 1", "float:1.0"}, {"!!float 1e3", "float:1000.0"}, {"!!bool yes", "bool:true"},
    {"!!bool maybe", "error"}, {"!!null x", "null"}, {"!!timestamp 2024-01-05", "date:2024-01-05"},
    {"! 12", "str:12"},
    // tags a safe loader refuses
    {"!!python/object/apply:os.system ['ls']", "error"}, {"!local x", "error"},
    {"!!binary aGVsbG8=", "error"}, {"!!set {a, b}", "error"},
    // plain "=" and "<<" only mean something as keys
    {"=", "error"}, {"<<", "error"},
};

// Colon-separated numbers are base 60: 190:20:30 is 190*3600 + 20*60 + 30 = 685230, while 1:60
// stays text because 60 is no valid digit there. A leading 0 means octal, so 012 is 10 and 08,
// having no octal reading, is text. Integers that fit neither 64-bit type also stay text.
TEST(Yaml, ScalarTypingFollowsYaml11) {
  for (const Row& row : kRows) {
    // An empty scalar leaves nothing after the colon, which is how the table tests the implicit
    // null.
    const std::string doc = std::string("v: ") + row.scalar;
    std::string got;
    try {
      got = describe(safe_load(doc).at("v"));
    } catch (const YamlError&) {
      // YamlError alone stands for a refused value; an exception of another type escapes the loop
      // and fails the test.
      got = "error";
    }
    EXPECT_EQ(got, row.expected) << "scalar: " << row.scalar;
  }
}

TEST(Yaml, MapsKeepKeyOrderAndLastDuplicateWins) {
  const auto v = safe_load("b: 1\na: 2\nb: 3\n");
  // A repeated key keeps its first position but takes the last value, so b stays ahead of a and
  // becomes 3.
  EXPECT_EQ(v.dump(), R"({"b":3,"a":2})");
}

TEST(Yaml, MergeKeysApplyEarlierMapsFirstAndOwnKeysWin) {
  const auto v = safe_load(
      "a: &a {x: 1, y: 2}\n"
      "b: &b {y: 3, z: 4}\n"
      "c:\n  w: 0\n  <<: [*a, *b]\n  x: 9\n"
      "d: {\"<<\": 5}\n");
  // Both values and order are checked. They match writing *b first (y, z), then *a, which
  // overwrites y with 2 and adds x, then the map's own w and x, where x becomes 9 in place. Among
  // merged maps the earlier one therefore wins.
  EXPECT_EQ(v.at("c").dump(), R"({"y":2,"z":4,"x":9,"w":0})");
  EXPECT_EQ(v.at("d").dump(), R"({"<<":5})");  // a quoted key is an ordinary key
  // A merge key needs a map or a list of maps; a plain number is an error, not an ordinary value.
  EXPECT_THROW(safe_load("a:\n  <<: 5\n"), YamlError);
}

TEST(Yaml, NonTextKeysBecomeTheirTextForm) {
  // JSON object keys are strings, so other scalars take Python's spelling: true becomes "True" and
  // ~ becomes "None".
  const auto v = safe_load("1: a\ntrue: b\n~: c\n2024-01-05: d\n1.5: e\n");
  EXPECT_EQ(v.dump(), R"({"1":"a","True":"b","None":"c","2024-01-05":"d","1.5":"e"})");
  // A list used as a key has no such form and is refused.
  EXPECT_THROW(safe_load("? [a]\n: 1\n"), YamlError);
}

TEST(Yaml, DocumentsOtherThanOneMap) {
  // Text without any content loads as null rather than as an empty map, so callers expecting a map
  // must check the type.
  EXPECT_TRUE(safe_load("").is_null());
  EXPECT_TRUE(safe_load("# only a comment\n").is_null());
  EXPECT_EQ(safe_load("- a\n- 2\n").dump(), R"(["a",2])");
  EXPECT_EQ(safe_load("just text").dump(), R"("just text")");
  // A second document is an error; it is not ignored in favour of the first.
  EXPECT_THROW(safe_load("a: 1\n--- b\n"), YamlError);
  EXPECT_THROW(safe_load("a: [1, 2\n"), YamlError);
  EXPECT_THROW(safe_load("a: b: c\n"), YamlError);
}

TEST(Yaml, AliasesAreCopiedAndTheirExpansionIsBounded) {
  EXPECT_EQ(safe_load("a: &x [1, 2]\nb: *x\n").dump(), R"({"a":[1,2],"b":[1,2]})");

  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each level refers ten times to the one before. The source text stays tiny, and only copying
  // the aliases makes it grow, so the limit has to count expanded nodes.
  for (char level = 'b'; level <= 'i'; ++level) {
    const char prev = static_cast<char>(level - 1);
    // The sum starts with a std::string so that the char is appended; adding a char to a bare
    // literal would move the pointer instead.
    laughs += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? "," : "") + "*" + prev;
    laughs += "]\n";
  }
  EXPECT_THROW(safe_load(laughs), YamlError);
  // Three numbers plus the containers around them exceed a limit of three, so the limit applies
  // without aliases too.
  EXPECT_THROW(safe_load("a: [1, 2, 3]\n", {.max_nodes = 3}), YamlError);
}

TEST(Yaml, TextFormsFollowPythonStrAndRepr) {
  using tovik::util::yaml::repr_form;
  using tovik::util::yaml::text_form;
  const auto v = safe_load(
      "s: text\nb: yes\nn: ~\ni: 0x10\nf: 1.\ng: 1.0e-5\nd: 2024-01-05\n"
      "t: 2024-01-05 10:30:00\nz: 2024-01-05T10:30:00.25Z\no: 2024-01-05 10:30:07 -05:30\n"
      "l: [a, 1, 2024-01-05, [x]]\nm: {k: ~, d: 2024-01-05 10:30:00+01:00}\n");
  // The two text forms differ for top-level strings and dates. Inside a list or map both use the
  // repr of the elements, as Python does, so the last two rows repeat the same text. The offset
  // -05:30 is -19800 seconds, which Python normalises to minus one day plus 86400 - 19800 = 66600
  // seconds. Seconds appear in the repr when they or the microseconds are non-zero.
  const struct {
    const char* key;
    const char* str;
    const char* repr;
  } rows[] = {
      {"s", "text", "'text'"},
      {"b", "True", "True"},
      {"n", "None", "None"},
      {"i", "16", "16"},
      {"f", "1.0", "1.0"},
      {"g", "1e-05", "1e-05"},
      {"d", "2024-01-05", "datetime.date(2024, 1, 5)"},
      {"t", "2024-01-05 10:30:00", "datetime.datetime(2024, 1, 5, 10, 30)"},
      {"z", "2024-01-05 10:30:00.250000+00:00",
       "datetime.datetime(2024, 1, 5, 10, 30, 0, 250000, tzinfo=datetime.timezone.utc)"},
      {"o", "2024-01-05 10:30:07-05:30",
       "datetime.datetime(2024, 1, 5, 10, 30, 7, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
       "seconds=66600)))"},
      {"l", "['a', 1, datetime.date(2024, 1, 5), ['x']]", "['a', 1, datetime.date(2024, 1, 5), ['x']]"},
      {"m",
       "{'k': None, 'd': datetime.datetime(2024, 1, 5, 10, 30, "
       "tzinfo=datetime.timezone(datetime.timedelta(seconds=3600)))}",
       "{'k': None, 'd': datetime.datetime(2024, 1, 5, 10, 30, "
       "tzinfo=datetime.timezone(datetime.timedelta(seconds=3600)))}"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(text_form(v.at(row.key)), row.str) << row.key;
    EXPECT_EQ(repr_form(v.at(row.key)), row.repr) << row.key;
  }
}

TEST(Yaml, ErrorsAreOneLineWithoutTheLibraryPrefix) {
  try {
    safe_load("a: [1, 2\n");
    // Reached if the load succeeds; without it the test would pass with no message checked.
    FAIL() << "expected an error";
  } catch (const YamlError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find("yaml-cpp"), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

}  // namespace

/*
 * Checks how a Tool's parameter list becomes a JSON schema and how a call's arguments become
 * values of the declared types. input_schema and convert_arguments read the same Param list, so a
 * rule such as a minimum has to show in both. validate_tool is tested on definitions it must
 * refuse, and ToolRegistry on keeping tools in order and finding them by name. Single conversions
 * are rows of a table, each run as its own test through ArgumentConversion; the other tests stand
 * alone and build their tools mostly with tool_with.
 */
#include "tovik/mcp/tool.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "tovik/mcp/tool_registry.h"

namespace tovik::mcp {
namespace {

Json no_op(const Json&, const RequestContext&) { return Json::object(); }

// Integer and float apart; signed and unsigned alike.
std::string kind(const Json& value) {
  // type_name() says "number" for integers and floats alike, so the two are told apart first.
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "float";
  return value.type_name();
}

Tool tool_with(std::vector<Param> params) { return Tool{.name = "t", .params = std::move(params), .handler = no_op}; }

TEST(InputSchema, ListsParametersInOrderWithTypesDefaultsAndRequired) {
  // A parameter without a default is required, here question and config. A default of null is
  // still a default: k is optional and lists "default": null, and because it is nullable its type
  // becomes a choice of integer or null.
  const Tool tool = tool_with({{.name = "question", .type = ParamType::String, .description = "What to ask."},
                               {.name = "k", .type = ParamType::Integer, .nullable = true, .default_value = nullptr},
                               {.name = "expand", .type = ParamType::Boolean, .default_value = false},
                               {.name = "ratio", .type = ParamType::Number, .default_value = 0.25},
                               {.name = "tags", .type = ParamType::Array, .default_value = Json::array()},
                               {.name = "config", .type = ParamType::Object}});
  const Json expected = Json::parse(R"({
    "type": "object",
    "properties": {
      "question": {"type": "string", "description": "What to ask."},
      "k": {"anyOf": [{"type": "integer"}, {"type": "null"}], "default": null},
      "expand": {"type": "boolean", "default": false},
      "ratio": {"type": "number", "default": 0.25},
      "tags": {"type": "array", "default": []},
      "config": {"type": "object"}
    },
    "required": ["question", "config"]
  })");
  const Json schema = input_schema(tool);
  EXPECT_EQ(schema, expected);
  EXPECT_EQ(schema.dump(), expected.dump()) << "key order differs";
}

TEST(InputSchema, ToolWithoutParametersHasNoRequiredList) {
  EXPECT_EQ(input_schema(tool_with({})), Json::parse(R"({"type": "object", "properties": {}})"));
}

struct ConversionCase {
  ParamType type;
  bool nullable;
  const char* given;     // JSON text of the argument
  const char* expected;  // JSON text of the converted value; null pointer when refused
};

const char* type_name(ParamType type) {
  switch (type) {
    case ParamType::String: return "String";
    case ParamType::Integer: return "Integer";
    case ParamType::Number: return "Number";
    case ParamType::Boolean: return "Boolean";
    case ParamType::Array: return "Array";
    case ParamType::Object: return "Object";
  }
  return "Unknown";
}

// How a case reads in test names and failure messages: type, argument, outcome.
void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << type_name(c.type) << (c.nullable ? " or null" : "") << " given " << c.given << " -> "
      << (c.expected ? c.expected : "refused");
}

std::string case_name(const ::testing::TestParamInfo<ConversionCase>& info) {
  // GoogleTest wants these names unique and made of letters, digits and underscores. The row
  // number in front keeps rows apart whose arguments turn into the same underscores, as {} and []
  // do. Row 2, an Integer given 5.0, becomes 2_Integer_5_0_converted.
  std::string name = std::to_string(info.index) + "_" + type_name(info.param.type) + "_" + info.param.given +
                     (info.param.expected ? "_converted" : "_refused");
  for (char& ch : name) {
    // isalnum is undefined for negative values other than EOF, and a plain char can be negative,
    // hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class ArgumentConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ArgumentConversion, ConvertsOrRefuses) {
  const ConversionCase& c = GetParam();
  const Tool tool = tool_with({{.name = "x", .type = c.type, .nullable = c.nullable}});
  const Json arguments = {{"x", Json::parse(c.given)}};
  if (c.expected == nullptr) {
    EXPECT_THROW(convert_arguments(tool, arguments), ArgumentError) << c.given;
  } else {
    const Json converted = convert_arguments(tool, arguments);
    EXPECT_EQ(converted["x"], Json::parse(c.expected)) << c.given;
    // 5 and 5.0 compare equal as Json, so the kind is checked too: an Integer given 5.0 must come
    // out as the integer 5, while a Number given 2 stays an integer.
    EXPECT_EQ(kind(converted["x"]), kind(Json::parse(c.expected))) << c.given;
  }
}

// Integer takes a whole-valued float and text with spaces around it or a plus sign, but no
// fraction, no empty text and nothing beyond signed 64 bits: 1e300 is whole and still refused.
// Number takes numeric text if the value is finite, so nan and 1e999 fail. Boolean takes the text
// False but not yes or 1, and String does not take 12. Array and Object also take JSON text that
// parses to the declared type, so the text {} is refused for an Array. A null needs a nullable
// parameter.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentConversion,
    ::testing::Values(
        ConversionCase{ParamType::Integer, false, "5", "5"},
        ConversionCase{ParamType::Integer, false, "-3", "-3"},
        ConversionCase{ParamType::Integer, false, "5.0", "5"},
        ConversionCase{ParamType::Integer, false, "\" 42 \"", "42"},
        ConversionCase{ParamType::Integer, false, "\"+7\"", "7"},
        ConversionCase{ParamType::Integer, false, "5.5", nullptr},
        ConversionCase{ParamType::Integer, false, "1e300", nullptr},
        ConversionCase{ParamType::Integer, false, "9223372036854775808", nullptr},
        ConversionCase{ParamType::Integer, false, "\"4.2\"", nullptr},
        ConversionCase{ParamType::Integer, false, "\"abc\"", nullptr},
        ConversionCase{ParamType::Integer, false, "\"\"", nullptr},
        ConversionCase{ParamType::Integer, false, "true", nullptr},
        ConversionCase{ParamType::Integer, false, "null", nullptr},
        ConversionCase{ParamType::Integer, true, "null", "null"},
        ConversionCase{ParamType::Number, false, "2", "2"},
        ConversionCase{ParamType::Number, false, "2.5", "2.5"},
        ConversionCase{ParamType::Number, false, "\"2.5e1\"", "25.0"},
        ConversionCase{ParamType::Number, false, "\"nan\"", nullptr},
        ConversionCase{ParamType::Number, false, "\"1e999\"", nullptr},
        ConversionCase{ParamType::Boolean, false, "true", "true"},
        ConversionCase{ParamType::Boolean, false, "\"False\"", "false"},
        ConversionCase{ParamType::Boolean, false, "\"yes\"", nullptr},
        ConversionCase{ParamType::Boolean, false, "1", nullptr},
        ConversionCase{ParamType::String, false, "\"text\"", "\"text\""},
        ConversionCase{ParamType::String, false, "\"\"", "\"\""},
        ConversionCase{ParamType::String, false, "12", nullptr},
        ConversionCase{ParamType::String, false, "null", nullptr},
        ConversionCase{ParamType::Array, false, "[1, \"a\"]", "[1, \"a\"]"},
        ConversionCase{ParamType::Array, false, "\"[1, 2]\"", "[1, 2]"},
        ConversionCase{ParamType::Array, false, "\"{}\"", nullptr},
        ConversionCase{ParamType::Array, false, "{}", nullptr},
        ConversionCase{ParamType::Object, false, "{\"a\": 1}", "{\"a\": 1}"},
        ConversionCase{ParamType::Object, false, "\"{\\\"a\\\": 1}\"", "{\"a\": 1}"},
        ConversionCase{ParamType::Object, false, "\"not json\"", nullptr},
        ConversionCase{ParamType::Object, false, "[]", nullptr},
        ConversionCase{ParamType::Object, true, "null", "null"}),
    case_name);

TEST(ConvertArguments, FillsDefaultsInDeclarationOrderAndIgnoresUndeclared) {
  const Tool tool = tool_with({{.name = "question", .type = ParamType::String},
                               {.name = "k", .type = ParamType::Integer, .nullable = true, .default_value = nullptr},
                               {.name = "depth", .type = ParamType::Integer, .default_value = 2}});
  // Sent as depth, other, question; returned as question, k, depth. The text 3 becomes a number, k
  // gets its null default and other is dropped.
  const Json converted = convert_arguments(tool, Json{{"depth", "3"}, {"other", 1}, {"question", "q"}});
  EXPECT_EQ(converted.dump(), R"({"question":"q","k":null,"depth":3})");
}

TEST(ConvertArguments, NoArgumentsIsFineForAToolWithoutRequiredParameters) {
  const Tool tool = tool_with({{.name = "limit", .type = ParamType::Integer, .default_value = 50}});
  // A null in place of the arguments is treated like an empty object.
  EXPECT_EQ(convert_arguments(tool, nullptr), Json({{"limit", 50}}));
  EXPECT_EQ(convert_arguments(tool, Json::object()), Json({{"limit", 50}}));
  EXPECT_EQ(convert_arguments(tool_with({}), nullptr), Json::object());
}

TEST(ConvertArguments, MessagesNameTheArgument) {
  const Tool tool = tool_with({{.name = "k", .type = ParamType::Integer, .nullable = true},
                               {.name = "q", .type = ParamType::String}});
  try {
    // q is supplied so that k alone is at fault. The expected type ends in "or null" because k is
    // nullable.
    convert_arguments(tool, Json{{"k", "many"}, {"q", "x"}});
    FAIL() << "no error";
  } catch (const ArgumentError& error) {
    EXPECT_STREQ(error.what(), "argument 'k' must be an integer or null, not string");
  }
  try {
    convert_arguments(tool, Json{{"k", 1}});
    FAIL() << "no error";
  } catch (const ArgumentError& error) {
    EXPECT_STREQ(error.what(), "missing required argument 'q'");
  }
  // The arguments as a whole must be an object or null; an array or a bare text is refused before
  // any name is looked at in it.
  EXPECT_THROW(convert_arguments(tool, Json::array({1})), ArgumentError);
  EXPECT_THROW(convert_arguments(tool, "k=1"), ArgumentError);
}

// A minimum is stated in the schema, where a client sees it, and kept by the conversion.
TEST(ConvertArguments, NumbersBelowTheirMinimumAreRefused) {
  const Tool tool = tool_with({{.name = "limit", .type = ParamType::Integer, .default_value = 50, .minimum = 1},
                               {.name = "k", .type = ParamType::Integer, .nullable = true, .default_value = nullptr,
                                .minimum = 0},
                               {.name = "ratio", .type = ParamType::Number, .default_value = 1, .minimum = 1}});
  // For the nullable k the minimum sits inside the integer branch, so null still satisfies the
  // schema.
  EXPECT_EQ(input_schema(tool)["properties"].dump(),
            R"({"limit":{"type":"integer","minimum":1,"default":50},)"
            R"("k":{"anyOf":[{"type":"integer","minimum":0},{"type":"null"}],"default":null},)"
            R"("ratio":{"type":"number","minimum":1,"default":1}})");
  struct Case {
    const char* given;
    const char* refusal;  // null pointer when accepted
  };
  // The minimum is checked after conversion: the text -5 is refused as the number -5, without
  // quotes. A null is not held against it. 18446744073709551615 is 2^64-1 and must be compared at
  // its full size; read as a signed 64-bit number it would be -1 and fall below 1.
  const Case cases[] = {
      {R"({"limit": 1})", nullptr},
      {R"({"limit": 0})", "argument 'limit' must be at least 1, not 0"},
      {R"({"limit": "-5"})", "argument 'limit' must be at least 1, not -5"},
      {R"({"k": null})", nullptr},
      {R"({"k": -1})", "argument 'k' must be at least 0, not -1"},
      {R"({"ratio": 0.5})", "argument 'ratio' must be at least 1, not 0.5"},
      {R"({"ratio": 18446744073709551615})", nullptr},
  };
  for (const auto& c : cases) {
    try {
      convert_arguments(tool, Json::parse(c.given));
      EXPECT_EQ(c.refusal, nullptr) << c.given;
    } catch (const ArgumentError& error) {
      // A row that should pass but throws is compared with "(accepted)", so the failure prints the
      // message that came.
      EXPECT_STREQ(error.what(), c.refusal ? c.refusal : "(accepted)") << c.given;
    }
  }
}

TEST(ValidateTool, RefusesDefinitionsTheLayerCannotServe) {
  // The first six entries have a bad tool name, no handler, or a repeated or empty parameter name;
  // the rest are about defaults and bounds. A default must already have the declared type, so the
  // text 5 is refused here though a call may send it. A null default needs a nullable parameter, a
  // default of 0 may not lie below a minimum of 1, and a String takes no minimum.
  const std::vector<Tool> bad = {
      Tool{.name = "", .handler = no_op},
      Tool{.name = "has space", .handler = no_op},
      Tool{.name = std::string(129, 'a'), .handler = no_op},
      Tool{.name = "no_handler"},
      tool_with({{.name = "a"}, {.name = "a"}}),
      tool_with({{.name = ""}}),
      tool_with({{.name = "k", .type = ParamType::Integer, .default_value = "5"}}),
      tool_with({{.name = "k", .type = ParamType::Integer, .default_value = nullptr}}),
      tool_with({{.name = "k", .type = ParamType::Integer, .default_value = 0, .minimum = 1}}),
      tool_with({{.name = "q", .type = ParamType::String, .minimum = 1}}),
  };
  for (const Tool& tool : bad) EXPECT_THROW(validate_tool(tool), std::invalid_argument) << tool.name;
  EXPECT_NO_THROW(validate_tool(tool_with({{.name = "k", .type = ParamType::Number, .default_value = 1}})));
}

TEST(ToolRegistry, KeepsRegistrationOrderAndRefusesRepeatedNames) {
  ToolRegistry registry;
  // The names are not in alphabetical order, so a registry that sorted them would fail the
  // comparison below.
  for (const char* name : {"query_specs", "tovik_docs", "get_spec", "answer"}) {
    registry.add(Tool{.name = name, .description = std::string("about ") + name, .handler = no_op});
  }
  // The repeated name must neither replace the first tool nor be listed: four entries remain, and
  // the third keeps its description.
  EXPECT_THROW(registry.add(Tool{.name = "get_spec", .handler = no_op}), std::invalid_argument);
  std::vector<std::string> listed;
  for (const Json& entry : registry.listing()) listed.push_back(entry["name"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"query_specs", "tovik_docs", "get_spec", "answer"}));
  EXPECT_EQ(registry.listing()[2]["description"], "about get_spec");
  ASSERT_NE(registry.find("answer"), nullptr);
  EXPECT_EQ(registry.find("answer")->name, "answer");
  // Names are matched with their case, so Answer does not find answer.
  EXPECT_EQ(registry.find("Answer"), nullptr);
}

}  // namespace
}  // namespace tovik::mcp

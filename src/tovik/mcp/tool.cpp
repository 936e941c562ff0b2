/*
 * Builds the schema that describes a tool's parameters, converts a call's arguments to the
 * declared types and checks the declarations themselves. convert_arguments walks the declared
 * parameters and passes given values through convert_value, whose converters answer with an empty
 * optional when a value does not fit; convert_arguments turns that into an ArgumentError naming
 * the parameter. Defaults skip conversion, so validate_tool demands that they already have the
 * exact type. Nothing here keeps state between calls.
 */
#include "tovik/mcp/tool.h"

#include "tovik/mcp/protocol.h"
#include "tovik/util/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string_view>

namespace tovik::mcp {
namespace {

const char* type_name(ParamType type) {
  switch (type) {
    case ParamType::String: return "string";
    case ParamType::Integer: return "integer";
    case ParamType::Number: return "number";
    case ParamType::Boolean: return "boolean";
    case ParamType::Array: return "array";
    case ParamType::Object: return "object";
  }
  return "string";
}

const char* article(ParamType type) {
  return type == ParamType::Integer || type == ParamType::Array || type == ParamType::Object ? "an"
                                                                                              : "a";
}

// Names a value's kind for error messages. The integer test comes before is_number, which is true
// for integers too; an integer too large for the JSON number types still counts as "integer",
// while 1.0 is a "number".
const char* json_kind(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer() || oversized_integer_text(value)) return "integer";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

// The result is a view into `text`, so it lives only as long as the caller's string.
std::string_view trim_ascii(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// from_chars skips no blanks and takes no plus sign, so both are stripped first. The whole text
// must be used up: " +42 " gives 42, while "42x", "4.0" and anything beyond 64 bits give nothing.
std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_number_text(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                            std::chars_format::general);
  // from_chars also reads "inf" and "nan", which JSON cannot carry, hence the isfinite test;
  // "1e999" already fails as out of range.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<Json> integer_from(const Json& value) {
  // Must come before is_number_integer, which is true for unsigned values too: there 2^63 would be
  // read as a negative number.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return Json(static_cast<std::int64_t>(number));
  }
  if (value.is_number_integer()) return Json(value.get<std::int64_t>());
  // A float passes only when it is whole: 3.0 becomes 3, 3.5 gives nothing. The bounds come before
  // the cast below because casting a double outside the range is undefined.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return Json(static_cast<std::int64_t>(number));
  }
  if (value.is_string()) {
    if (auto parsed = parse_integer_text(value.get_ref<const std::string&>())) return Json(*parsed);
  }
  return std::nullopt;
}

// The number as its caller wrote it, when it cannot be an integer argument for its size alone:
// an integer beyond the 64-bit range, or one written with a fraction or exponent beyond it.
std::optional<std::string> out_of_integer_range(const Json& value) {
  if (auto text = oversized_integer_text(value)) return text;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // dump() keeps the quotes, so the message shows that the caller sent a text and not a number.
    if (util::text::is_whole_number_text(text) && !parse_integer_text(text)) return value.dump();
  }
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return value.dump();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Only whole floats count as out of range: 1e30 is reported here, while 1.5 is left to fail as
    // the wrong type.
    if (std::isfinite(number) && std::trunc(number) == number &&
        (number < -9223372036854775808.0 || number >= 9223372036854775808.0)) {
      return value.dump();
    }
  }
  return std::nullopt;
}

// A JSON number passes unchanged, so 5 stays an integer and a handler may meet either form. An
// integer too large for the JSON number types becomes the nearest double and loses its last
// digits.
std::optional<Json> number_from(const Json& value) {
  if (value.is_number()) return value;
  if (auto text = oversized_integer_text(value)) {
    if (auto parsed = parse_number_text(*text)) return Json(*parsed);
  }
  if (value.is_string()) {
    if (auto parsed = parse_number_text(value.get_ref<const std::string&>())) return Json(*parsed);
  }
  return std::nullopt;
}

// Case and surrounding blanks do not matter, so " TRUE " is true; numbers and other words such as
// 1 or "yes" are not taken.
std::optional<Json> boolean_from(const Json& value) {
  if (value.is_boolean()) return value;
  if (value.is_string()) {
    const std::string text = lower_ascii(trim_ascii(value.get_ref<const std::string&>()));
    if (text == "true") return Json(true);
    if (text == "false") return Json(false);
  }
  return std::nullopt;
}

// Some clients send a structured argument as its JSON text.
std::optional<Json> structure_from(const Json& value, bool want_array) {
  const auto fits = [want_array](const Json& v) { return want_array ? v.is_array() : v.is_object(); };
  if (fits(value)) return value;
  if (value.is_string()) {
    std::optional<Json> parsed = parse_bounded(value.get_ref<const std::string&>());
    // The text must hold the wanted kind: "[1]" serves an array parameter but not an object one.
    if (parsed && fits(*parsed)) return parsed;
  }
  return std::nullopt;
}

// Strings are the one strict type: a number sent for a text parameter is refused, not written out
// as text.
std::optional<Json> convert_value(ParamType type, const Json& value) {
  switch (type) {
    case ParamType::String:
      if (value.is_string()) return value;
      return std::nullopt;
    case ParamType::Integer: return integer_from(value);
    case ParamType::Number: return number_from(value);
    case ParamType::Boolean: return boolean_from(value);
    case ParamType::Array: return structure_from(value, true);
    case ParamType::Object: return structure_from(value, false);
  }
  return std::nullopt;
}

// The strict counterpart of convert_value, used for defaults: 3.0 is no integer here, and "3" is
// no number, though an integer does match Number.
bool matches_exactly(ParamType type, const Json& value) {
  switch (type) {
    case ParamType::String: return value.is_string();
    case ParamType::Integer: return value.is_number_integer();
    case ParamType::Number: return value.is_number();
    case ParamType::Boolean: return value.is_boolean();
    case ParamType::Array: return value.is_array();
    case ParamType::Object: return value.is_object();
  }
  return false;
}

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_numeric(ParamType type) { return type == ParamType::Integer || type == ParamType::Number; }

// The integers an integer parameter takes: from its own minimum when it has one.
std::string integer_range_of(const Param& param) {
  return param.minimum ? util::text::integer_range_from(*param.minimum) : std::string(util::text::INTEGER_RANGE);
}

// Whether `value` (of the parameter's type) lies below the parameter's minimum.
bool below_minimum(const Param& param, const Json& value) {
  // Anything but a number counts as not below, so texts and a null default pass.
  if (!param.minimum || !value.is_number()) return false;
  if (value.is_number_float()) return value.get<double>() < static_cast<double>(*param.minimum);
  if (value.is_number_unsigned()) {
    // An unsigned value cannot lie below a minimum of zero or less. Without the first test, a
    // minimum of -5 would turn into a huge unsigned number and refuse every ordinary value.
    return *param.minimum > 0 && value.get<std::uint64_t>() < static_cast<std::uint64_t>(*param.minimum);
  }
  return value.get<std::int64_t>() < *param.minimum;
}

}  // namespace

Json input_schema(const Tool& tool) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Param& param : tool.params) {
    Json property = Json::object();
    Json type = {{"type", type_name(param.type)}};
    if (param.minimum) type["minimum"] = *param.minimum;
    // The minimum stays inside the typed branch: a nullable integer from 0 gives anyOf [{"type":
    // "integer", "minimum": 0}, {"type": "null"}].
    if (param.nullable) {
      property["anyOf"] = Json::array({std::move(type), Json{{"type", "null"}}});
    } else {
      property.update(type);
    }
    if (!param.description.empty()) property["description"] = param.description;
    // Tests whether a default is set, not its value: a default of null is still listed, and keeps
    // the parameter out of "required".
    if (param.default_value) {
      property["default"] = *param.default_value;
    } else {
      required.push_back(param.name);
    }
    properties[param.name] = std::move(property);
  }
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

Json convert_arguments(const Tool& tool, const Json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) {
    throw ArgumentError("arguments must be an object, not " + std::string(json_kind(arguments)));
  }
  Json converted = Json::object();
  for (const Param& param : tool.params) {
    const auto given = arguments.is_object() ? arguments.find(param.name) : arguments.end();
    // With null arguments each parameter counts as left out, so the call succeeds only when all of
    // them have defaults.
    if (!arguments.is_object() || given == arguments.end()) {
      if (!param.default_value) throw ArgumentError("missing required argument '" + param.name + "'");
      converted[param.name] = *param.default_value;
      continue;
    }
    // A null for a parameter that is not nullable goes on to the conversion and fails there with
    // "not null".
    if (given->is_null() && param.nullable) {
      converted[param.name] = nullptr;
      continue;
    }
    // Comes before the conversion, which also yields nothing for an integer that is too large; the
    // error would then read "must be an integer, not integer".
    if (param.type == ParamType::Integer) {
      if (const auto sent = out_of_integer_range(*given)) {
        throw ArgumentError("argument '" + param.name + "' is out of range: " + *sent + " (an integer " +
                            integer_range_of(param) + ")");
      }
    }
    std::optional<Json> value = convert_value(param.type, *given);
    if (!value) {
      throw ArgumentError("argument '" + param.name + "' must be " + article(param.type) + " " +
                          type_name(param.type) + (param.nullable ? " or null" : "") + ", not " +
                          json_kind(*given));
    }
    // Measures the converted value, so an array or object sent as JSON text is not held to this
    // limit.
    if (param.max_bytes && value->is_string() && value->get_ref<const std::string&>().size() > *param.max_bytes) {
      throw ArgumentError("argument '" + param.name + "' is too long: " +
                          std::to_string(value->get_ref<const std::string&>().size()) + " bytes, at most " +
                          std::to_string(*param.max_bytes));
    }
    // Runs on the converted value, so the text "-1" is compared as a number: with a minimum of 0
    // it is refused as -1.
    if (below_minimum(param, *value)) {
      throw ArgumentError("argument '" + param.name + "' must be at least " + std::to_string(*param.minimum) +
                          ", not " + value->dump());
    }
    converted[param.name] = std::move(*value);
  }
  return converted;
}

// ToolRegistry::add calls this before it stores anything. The name is checked first because the
// later messages quote it.
void validate_tool(const Tool& tool) {
  if (!valid_tool_name(tool.name)) {
    throw std::invalid_argument("tool name must be 1 to 128 of A-Z a-z 0-9 _ - . : '" + tool.name + "'");
  }
  if (!tool.handler) throw std::invalid_argument("tool '" + tool.name + "' has no handler");
  std::set<std::string> seen;
  for (const Param& param : tool.params) {
    if (param.name.empty() || !seen.insert(param.name).second) {
      throw std::invalid_argument("tool '" + tool.name + "' has an empty or repeated parameter name '" +
                                  param.name + "'");
    }
    if (param.minimum && !is_numeric(param.type)) {
      throw std::invalid_argument("tool '" + tool.name + "': '" + param.name + "' has a minimum but is no number");
    }
    if (param.default_value) {
      const Json& value = *param.default_value;
      // A null default needs a nullable parameter whatever its type; any other default must match
      // exactly, since convert_arguments hands it to the handler as it stands.
      const bool ok = value.is_null() ? param.nullable : matches_exactly(param.type, value);
      if (!ok) {
        throw std::invalid_argument("tool '" + tool.name + "': default of '" + param.name +
                                    "' does not match its type");
      }
      if (below_minimum(param, value)) {
        throw std::invalid_argument("tool '" + tool.name + "': default of '" + param.name + "' is below its minimum");
      }
    }
  }
}

}  // namespace tovik::mcp

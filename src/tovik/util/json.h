#pragma once

// JSON as Python's json module writes and reads it, over nlohmann-json.
// The writer reproduces json.dumps byte for byte; the reader is strict like
// json.loads. Use nlohmann::ordered_json where key order is part of the
// output, nlohmann::json (keys sorted by code point) elsewhere.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::util::json {

// A text that is not JSON (or a value that cannot be written). The message is
// one line, at most a few hundred characters.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DumpOptions {
  // nullopt: one line. N >= 0: N spaces per level and a line per item, as
  // Python's indent=N (0 still breaks lines).
  std::optional<int> indent{};
  bool sort_keys = false;
  // Escape everything outside printable ASCII (\u007f included) as \uXXXX,
  // lower-case hex, surrogate pairs above U+FFFF.
  bool ensure_ascii = true;
  // Python's separators=(item, key). Empty means Python's default: ", " on one
  // line and "," with an indent between items, ": " between key and value.
  std::string item_separator{};
  std::string key_separator{};
};

// Python's json.dumps(value, ...) for the given options: ints as ints, floats
// as Python's repr ("1.0", "1e-05", "1e+16"), non-finite floats as Infinity,
// -Infinity and NaN, empty containers as [] and {}, no final newline.
// Ill-formed UTF-8 in strings is written as U+FFFD. Throws JsonError for
// binary values and nesting deeper than 512 levels.
std::string dumps(const nlohmann::json& value, const DumpOptions& options = {});
std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options = {});
// Appends `raw` as dumps() writes a string, quotes included: for a writer that lays out a large
// file of its own without building a JSON value for each of its strings.
void append_string(std::string& out, std::string_view raw, bool ensure_ascii = true);
// dumps() of an object of `members` (name, value), without copying the values into one: for a
// file whose content is one large member and a few small ones.
std::string dumps_object(const std::vector<std::pair<std::string_view, const nlohmann::json*>>& members,
                         const DumpOptions& options = {});
std::string dumps_object(const std::vector<std::pair<std::string_view, const nlohmann::ordered_json*>>& members,
                         const DumpOptions& options = {});

struct LoadOptions {
  // Python's json.loads refuses a text that starts with a UTF-8 byte order
  // mark; with false the mark is skipped.
  bool refuse_bom = true;
};

// Parses one JSON text. Strict: ill-formed UTF-8, NaN/Infinity literals,
// comments, trailing commas and trailing content are refused, as is nesting
// deeper than 512 levels. A repeated key keeps its last value. Throws
// JsonError with a one-line message naming line and column.
nlohmann::json loads(std::string_view text, const LoadOptions& options = {});
nlohmann::ordered_json loads_ordered(std::string_view text, const LoadOptions& options = {});

// What Python's str() gives for a value loaded by json.loads: strings as they
// are, True/False/None, floats as repr ("1.0"), lists and dicts with their
// members in repr form ("['a', 1]", "{'k': None}").
std::string py_str(const nlohmann::json& value);
std::string py_str(const nlohmann::ordered_json& value);

// Python's repr() of such a value: as py_str, except that a string is quoted
// ("'1'").
std::string py_repr(const nlohmann::json& value);
std::string py_repr(const nlohmann::ordered_json& value);

// The Python form of a value JSON has no type for (a binary value, such as a
// date a YAML loader produced): called with the value and whether its repr
// (true) or its str (false) is wanted.
using ExtraForm = std::function<std::string(const nlohmann::ordered_json&, bool repr)>;

// py_str and py_repr that show binary values through `extra` at any depth.
std::string py_str(const nlohmann::ordered_json& value, const ExtraForm& extra);
std::string py_repr(const nlohmann::ordered_json& value, const ExtraForm& extra);

// Python truthiness: null, false, 0, 0.0, "", [] and {} are false (a binary
// value is true unless empty, like bytes).
bool py_truthy(const nlohmann::json& value);
bool py_truthy(const nlohmann::ordered_json& value);

}  // namespace tovik::util::json

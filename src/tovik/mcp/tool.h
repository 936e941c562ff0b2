#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovik/mcp/call_lane.h"
#include "tovik/mcp/context.h"

namespace tovik::mcp {

// Key order of results is part of the tools' contract, so every JSON value here keeps it.
using Json = nlohmann::ordered_json;

enum class ParamType { String, Integer, Number, Boolean, Array, Object };

// One declared parameter of a tool. A parameter without a default is required.
struct Param {
  std::string name{};
  ParamType type = ParamType::String;
  std::string description{};
  // Also accepts null.
  bool nullable = false;
  // Used when the caller leaves the argument out; `nullptr` here means "defaults to null".
  std::optional<Json> default_value{};
  // A text argument longer than this many bytes is refused (its text is not echoed).
  std::optional<std::size_t> max_bytes{};
  // A number below this is refused; the input schema states it as "minimum".
  std::optional<std::int64_t> minimum{};
};

// Receives one value per declared parameter, in declaration order, already converted to the
// declared type (defaults filled in). Returns the tool's result; an object whose first key is
// "error" is answered as a failed call that keeps the object. An exception becomes a failed
// tool call carrying its what() text.
using ToolHandler = std::function<Json(const Json& arguments, const RequestContext& context)>;

// Members default-initialised so designated initialisers may leave any of them out.
struct Tool {
  std::string name{};
  std::string description{};
  std::vector<Param> params{};
  ToolHandler handler{};
  // Which of its session's earlier calls a call waits for, and which later ones wait for it.
  CallEffect effect = CallEffect::Read;
};

// Thrown by a handler that refuses the call yet answers in its result's shape (an object with
// "error"): the caller gets that object, marked as a failed call.
class ToolRefusal : public std::runtime_error {
 public:
  explicit ToolRefusal(Json result)
      : std::runtime_error(result.value("error", std::string("refused"))), result_(std::move(result)) {}
  const Json& result() const { return result_; }

 private:
  Json result_;
};

// Arguments that do not fit the declared parameters; the message names the parameter.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON Schema of a tool's arguments: properties in declaration order, "required" for the
// parameters without a default.
Json input_schema(const Tool& tool);

// Checks `arguments` (an object, or null for none) against the declared parameters and converts
// each value to its declared type; texts must fit their parameter's max_bytes, numbers must reach
// their parameter's minimum. Lenient where the intent is clear: integral numbers and
// numeric strings for integers, "true"/"false" for booleans, a JSON text for an array or object.
// Arguments nobody declared are ignored. Throws ArgumentError.
Json convert_arguments(const Tool& tool, const Json& arguments);

// Throws std::invalid_argument for a definition the layer cannot serve (empty or ill-formed
// name, duplicate parameter, default of the wrong type or below the minimum, a minimum on a
// parameter that is no number, missing handler).
void validate_tool(const Tool& tool);

}  // namespace tovik::mcp

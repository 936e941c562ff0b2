/*
 * Folds free-form lifecycle text to one spelling and tests it against the fixed vocabulary. Both
 * normalize overloads end in the same folding, which lets unknown values through with a warning,
 * while assert_canonical throws on them. No state is kept between calls.
 */
#include "tovik/config/lifecycle.h"

#include "tovik/util/yaml.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace tovik::config::lifecycle {
namespace text = util::text;

namespace {

std::string vocabulary() { return text::join(LIFECYCLE_VALUES, ", "); }

}  // namespace

std::string normalize(const std::optional<std::string>& raw) {
  if (!raw) return "";
  std::string value = text::py_lower(text::strip(*raw));
  // Runs before the check, so " In_Progress " becomes "in-progress" and passes without a warning.
  // Inner spaces stay: "in progress" is stored as it is and warned about.
  std::replace(value.begin(), value.end(), '_', '-');
  if (!value.empty() && !is_canonical(value)) {
    util::log::get_logger("tovik.lifecycle")
        .warning("Non-canonical lifecycle value %r; accepted: %s. Storing as-is; this value won't match strict filters.",
                 value, vocabulary());
  }
  return value;
}

std::string normalize(const nlohmann::ordered_json& raw) {
  // Null must not reach text_form, so that it counts as absent and gives "".
  if (raw.is_null()) return normalize(std::optional<std::string>());
  return normalize(std::optional<std::string>(util::yaml::text_form(raw)));
}

bool is_canonical(std::string_view value) {
  return std::find(LIFECYCLE_VALUES.begin(), LIFECYCLE_VALUES.end(), value) != LIFECYCLE_VALUES.end();
}

std::string assert_canonical(std::string_view value) {
  if (is_canonical(value)) return std::string(value);
  throw std::invalid_argument("Invalid lifecycle filter " + text::py_repr(value) + ": must be one of " + vocabulary() +
                              ".");
}

}  // namespace tovik::config::lifecycle

/*
 * Folds a stated lifecycle value to one spelling for storage, and checks filter values against the
 * same list: normalize lets an unknown value through with a warning, where assert_canonical
 * throws.
 */
#include "tovik/lifecycle.h"

#include <algorithm>
#include <stdexcept>

#include "tovik/util/log.h"
#include "tovik/util/text.h"
#include "tovik/util/yaml.h"

namespace tovik::lifecycle {

namespace {

std::string accepted_values() { return util::text::join(LIFECYCLE_VALUES, ", "); }

}  // namespace

std::string normalize(const core::Value& raw) {
  if (raw.is_null()) return "";
  std::string value = util::text::py_lower(util::text::strip(util::yaml::text_form(raw)));
  // Must come before the check: " In_Progress " passes only once it is "in-progress". A blank
  // value returns below without a warning.
  std::replace(value.begin(), value.end(), '_', '-');
  if (value.empty() || is_canonical(value)) return value;
  util::log::get_logger("tovik.lifecycle")
      .warning("Non-canonical lifecycle value %r; accepted: %s. Storing as-is; this value won't match strict filters.",
               value, accepted_values());
  return value;
}

bool is_canonical(std::string_view value) {
  return std::find(LIFECYCLE_VALUES.begin(), LIFECYCLE_VALUES.end(), value) != LIFECYCLE_VALUES.end();
}

std::string assert_canonical(std::string_view value) {
  // The value is compared unfolded, so "in_progress" and "" are refused here although normalize
  // takes both.
  if (!is_canonical(value))
    throw std::invalid_argument("Invalid lifecycle filter " + util::text::py_repr(value) + ": must be one of " +
                                accepted_values() + ".");
  return std::string(value);
}

}  // namespace tovik::lifecycle

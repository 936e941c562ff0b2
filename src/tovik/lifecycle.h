#pragma once
// The spec lifecycle vocabulary: ingestion normalises what a spec states and
// keeps a non-canonical value (with a warning); filters must be canonical.

#include <array>
#include <string>
#include <string_view>

#include "tovik/core/models.h"

namespace tovik::lifecycle {

inline constexpr std::array<std::string_view, 5> LIFECYCLE_VALUES = {"proposed", "in-progress", "implemented",
                                                                     "superseded", "as-is"};

// The text form of `raw` trimmed, lower-cased and with "_" folded to "-"; ""
// for null or a blank value. A non-empty result outside LIFECYCLE_VALUES is
// returned as it is after a warning on "tovik.lifecycle". Never throws.
std::string normalize(const core::Value& raw);

// True when `value` is exactly one of LIFECYCLE_VALUES.
bool is_canonical(std::string_view value);

// `value` when canonical; otherwise std::invalid_argument naming the accepted
// values.
std::string assert_canonical(std::string_view value);

}  // namespace tovik::lifecycle

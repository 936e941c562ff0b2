#pragma once

// The four axes as the answer and write tools name them ("bugs" for the bug memory).

#include <string>
#include <string_view>

#include "tovik/config/axes.h"
#include "tovik/util/text.h"

namespace tovik::server {

inline bool is_tool_axis(std::string_view axis) { return config::find_axis(axis) != nullptr; }

inline std::string unknown_axis_message(std::string_view axis) {
  return "unknown axis " + util::text::py_repr(axis) + "; use " + util::text::join(config::names_of(config::AXES), "|");
}

}  // namespace tovik::server

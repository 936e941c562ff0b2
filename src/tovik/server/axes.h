#pragma once

// The four axes as the answer and write tools name them ("bugs" for the bug memory), and the
// pipeline of each in a system.

#include <memory>
#include <string>
#include <string_view>

#include "tovik/config/axes.h"
#include "tovik/factory/factory.h"
#include "tovik/util/text.h"

namespace tovik::server {

inline bool is_tool_axis(std::string_view axis) { return config::find_axis(axis) != nullptr; }

// The pipeline of `axis`; null for a name outside is_tool_axis.
inline std::shared_ptr<core::RagPipeline> pipeline_for_axis(const factory::TovikSystem& system, std::string_view axis) {
  return system.pipeline(axis);
}

inline std::string unknown_axis_message(std::string_view axis) {
  std::string names;
  for (const auto& known : config::AXES) names += (names.empty() ? "" : "|") + std::string(known.name);
  return "unknown axis " + util::text::py_repr(axis) + "; use " + names;
}

}  // namespace tovik::server

#pragma once

// The four axes as the answer and write tools name them ("bugs" for the bug memory), and the
// pipeline of each in a system.

#include <memory>
#include <string>
#include <string_view>

#include "tovik/factory/factory.h"
#include "tovik/util/text.h"

namespace tovik::server {

inline bool is_tool_axis(std::string_view axis) {
  return axis == "specs" || axis == "bugs" || axis == "devops" || axis == "code";
}

// The pipeline of `axis`; null for a name outside is_tool_axis.
inline std::shared_ptr<core::RagPipeline> pipeline_for_axis(const factory::TovikSystem& system, std::string_view axis) {
  if (axis == "specs") return system.specs;
  if (axis == "bugs") return system.bugs;
  if (axis == "devops") return system.devops;
  if (axis == "code") return system.code;
  return nullptr;
}

inline std::string unknown_axis_message(std::string_view axis) {
  return "unknown axis " + util::text::py_repr(axis) + "; use specs|bugs|devops|code";
}

}  // namespace tovik::server

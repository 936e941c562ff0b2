#pragma once
// The four knowledge axes of a (project, environment) pair, in their fixed
// order, with every name each goes by and the collection name of each.
// Commands, server, write-back and factory read this one table instead of
// spelling the axes out again.

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/settings.h"

namespace tovik::config {

struct Axis {
  std::string_view name;   // as commands, tools and zones name it: "specs", "bugs", "devops", "code"
  std::string_view tool_name;  // as retrieval results and write-back records name it: "bug_memory" for bugs
  std::string_view label;  // for people: "Specs", "Bugs", "DevOps", "Code"
  std::string Settings::*collection;             // the axis part of the collection name
  std::filesystem::path Settings::*source_dir;   // the folder an ingest reads by default
  std::string_view source_setting;               // the variable of source_dir
};

inline constexpr std::array<Axis, 4> AXES = {{
    {"specs", "specs", "Specs", &Settings::specs_collection, &Settings::specs_source_dir, "TOVIK_SPECS_SOURCE_DIR"},
    {"bugs", "bug_memory", "Bugs", &Settings::bugs_collection, &Settings::bugs_source_dir, "TOVIK_BUGS_SOURCE_DIR"},
    {"devops", "devops", "DevOps", &Settings::devops_collection, &Settings::devops_source_dir,
     "TOVIK_DEVOPS_SOURCE_DIR"},
    {"code", "code", "Code", &Settings::code_collection, &Settings::code_source_dir, "TOVIK_CODE_SOURCE_DIR"},
}};

// specs, bugs and devops: the prose axes, read from staged sources.
inline constexpr std::span<const Axis> PROSE_AXES{AXES.data(), 3};
// The axes agents propose memory for (by tool name), in promotion order: the prose axes.
inline constexpr std::span<const Axis> WRITEBACK_AXES = PROSE_AXES;

// The axis called `name`, or null.
const Axis* find_axis(std::string_view name);
// The axis whose tool name is `tool_name` ("bug_memory" is the bugs axis), or null.
const Axis* find_axis_by_tool_name(std::string_view tool_name);
// The write-back axis whose tool name is `tool_name`, or null.
const Axis* find_writeback_axis(std::string_view tool_name);
// The names, or the tool names, of `axes` in table order.
std::vector<std::string> names_of(std::span<const Axis> axes);
std::vector<std::string> tool_names_of(std::span<const Axis> axes);
// The axis called `name`; std::invalid_argument for any other name.
const Axis& axis_named(std::string_view name);

// "<project_id>_<environment>_<axis part>" ("001_dev_bug_memory") through
// collection_name, which refuses a malformed part.
std::string axis_collection(const Settings& settings, const Axis& axis, std::string_view project_id,
                            std::string_view environment);
// The embedding model the axis' collection is written with: the code axis has
// its own when code_embed_model is set and not empty (under the default
// pipeline); every other axis, and the code axis otherwise, uses embed_model.
const std::string& embed_model_of(const Settings& settings, const Axis& axis);
// "<effective_prefix>_<axis part>" for a built system, whose names were
// checked when it was built; nothing is checked again.
std::string axis_collection(const Settings& settings, const Axis& axis, std::string_view effective_prefix);

}  // namespace tovik::config

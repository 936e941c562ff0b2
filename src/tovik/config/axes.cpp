/*
 * Looks up rows of the constant axis tables by command name or tool name, and derives collection
 * names and the embedding model from a row plus a Settings object. Lookup results point into those
 * tables, so they stay valid for the whole run and must not be freed.
 */
#include "tovik/config/axes.h"

#include <stdexcept>

#include "tovik/config/registry.h"

namespace tovik::config {

const Axis* find_axis(std::string_view name) {
  for (const Axis& axis : AXES) {
    if (axis.name == name) return &axis;
  }
  return nullptr;
}

const Axis* find_axis_by_tool_name(std::string_view tool_name) {
  for (const Axis& axis : AXES) {
    if (axis.tool_name == tool_name) return &axis;
  }
  return nullptr;
}

// Searches the prose rows only, so "code" gives null here although find_axis_by_tool_name finds
// it.
const Axis* find_writeback_axis(std::string_view tool_name) {
  for (const Axis& axis : WRITEBACK_AXES) {
    if (axis.tool_name == tool_name) return &axis;
  }
  return nullptr;
}

std::vector<std::string> names_of(std::span<const Axis> axes) {
  std::vector<std::string> names;
  for (const Axis& axis : axes) names.emplace_back(axis.name);
  return names;
}

std::vector<std::string> tool_names_of(std::span<const Axis> axes) {
  std::vector<std::string> names;
  for (const Axis& axis : axes) names.emplace_back(axis.tool_name);
  return names;
}

const Axis& axis_named(std::string_view name) {
  if (const Axis* axis = find_axis(name)) return *axis;
  throw std::invalid_argument("unknown axis '" + std::string(name) + "'");
}

std::string axis_collection(const Settings& settings, const Axis& axis, std::string_view project_id,
                            std::string_view environment) {
  // The row stores a pointer to a Settings member, so the bugs row reads settings.bugs_collection
  // from whichever object was passed.
  return collection_name(project_id, environment, settings.*axis.collection);
}

const std::string& embed_model_of(const Settings& settings, const Axis& axis) {
  // The alternative pipeline embeds every axis with the prose model.
  const auto& own = settings.code_embed_model;
  // An unset or empty code model falls back to embed_model. The returned reference points into
  // `settings`, which must outlive its use.
  const bool own_model = axis.name == "code" && own && !own->empty() && settings.pipeline != "llamaindex";
  return own_model ? *own : settings.embed_model;
}

std::string axis_collection(const Settings& settings, const Axis& axis, std::string_view effective_prefix) {
  return std::string(effective_prefix) + "_" + settings.*axis.collection;
}

}  // namespace tovik::config

/*
 * Keeps tools in a vector with an index by name, and rewrites the ready-made tools/list text at
 * each registration.
 */
#include "tovik/mcp/tool_registry.h"

#include "tovik/mcp/protocol.h"

namespace tovik::mcp {

void ToolRegistry::add(Tool tool) {
  validate_tool(tool);
  if (index_.count(tool.name) != 0) throw std::invalid_argument("tool '" + tool.name + "' is already registered");
  listing_.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", input_schema(tool)}});
  // Runs before the push_back, while the size is still the new tool's position.
  index_.emplace(tool.name, tools_.size());
  tools_.push_back(std::move(tool));
  *listing_text_ = to_wire(Json{{"tools", listing_}});
  listing_result_ = shared_result(*listing_text_);
}

const Tool* ToolRegistry::find(std::string_view name) const {
  const auto found = index_.find(std::string(name));
  // A later add may reallocate tools_ and leave this pointer dangling.
  return found == index_.end() ? nullptr : &tools_[found->second];
}

}  // namespace tovik::mcp

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovik/mcp/tool.h"

namespace tovik::mcp {

// Tools in registration order, which is the order clients see them in.
class ToolRegistry {
 public:
  // Throws std::invalid_argument for an ill-formed definition or a name already registered.
  void add(Tool tool);
  // Null when no tool has this name.
  const Tool* find(std::string_view name) const;
  const std::vector<Tool>& tools() const { return tools_; }
  // The "tools" array of a tools/list reply, built once per registration.
  const Json& listing() const { return listing_; }
  // The result of a tools/list reply, written once per registration and named by every reply
  // (shared_result), so that listing the tools costs a copy of its text on the wire only. The
  // registry must outlive the replies.
  const Json& listing_result() const { return listing_result_; }

 private:
  std::vector<Tool> tools_;
  std::unordered_map<std::string, std::size_t> index_;
  Json listing_ = Json::array();
  // Its own allocation: the replies name it, wherever the registry moves.
  std::unique_ptr<std::string> listing_text_ = std::make_unique<std::string>();
  Json listing_result_;
};

}  // namespace tovik::mcp

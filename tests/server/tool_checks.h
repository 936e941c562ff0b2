#pragma once
// Small checks shared by the tool tests: the key order of a result, and the message of a call
// that fails.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "tovik/mcp/tool.h"

namespace tovik::server::testing {

inline std::vector<std::string> keys_of(const mcp::Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The what() of the exception `call` throws, or "no failure".
inline std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

// What the agent receives from a tool call: its result, or the object of a refused call.
inline mcp::Json answer_of(const std::function<mcp::Json()>& call) {
  try {
    return call();
  } catch (const mcp::ToolRefusal& refusal) {
    return refusal.result();
  }
}

// The object of the refused call that `call` ends in; null when it was not refused.
inline mcp::Json refusal_of(const std::function<mcp::Json()>& call) {
  try {
    call();
  } catch (const mcp::ToolRefusal& refusal) {
    return refusal.result();
  }
  return nullptr;
}

}  // namespace tovik::server::testing

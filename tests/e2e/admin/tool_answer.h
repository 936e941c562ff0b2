#pragma once
// What an MCP tool call answered, read from its result the same way over stdio and HTTP.

#include <string>

#include <nlohmann/json.hpp>

namespace replicas_e2e {

// The tool's structured result; else the JSON object its text holds; else its text as
// {"error": text} (a failure raised in the tool reaches the caller as text alone).
inline nlohmann::json tool_answer(const nlohmann::json& result) {
  if (result.contains("structuredContent")) return result["structuredContent"];
  const auto parts = result.value("content", nlohmann::json::array());
  const std::string text = parts.empty() || !parts[0].is_object() ? "" : parts[0].value("text", "");
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object()) return parsed;
  return nlohmann::json{{"error", text}};
}

}  // namespace replicas_e2e

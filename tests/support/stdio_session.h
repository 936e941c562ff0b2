#pragma once
// One stdio session of an MCP server as its client writes it: the opening
// handshake, then tool calls with the ids 1 to n; and each call's result read
// back from what the server wrote.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovik/util/text.h"

namespace tovik::testing {

using ToolCall = std::pair<std::string, nlohmann::json>;  // tool name, arguments

// The lines a client writes for `calls`, each call with the id of its place (from 1).
inline std::string stdio_session_input(const std::vector<ToolCall>& calls) {
  using nlohmann::json;
  std::string input = json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                           {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                                       {"clientInfo", {{"name", "tovik-e2e"}, {"version", "1"}}}}}}
                          .dump() +
                      "\n" + json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    input += json{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"},
                  {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}}
                 .dump() +
             "\n";
  }
  return input;
}

// The structured result of each of `calls` calls in the server's output
// `out`, in order; the whole reply of a call the server refused as a request.
inline std::vector<nlohmann::json> stdio_session_results(const std::string& out, std::size_t calls) {
  std::vector<nlohmann::json> results(calls);
  for (const auto line : util::text::splitlines(out)) {
    const nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
    const auto id = reply.is_object() ? reply.value("id", 0) : 0;
    if (id < 1 || static_cast<std::size_t>(id) > calls) continue;
    results[id - 1] = reply.contains("result") ? reply["result"].value("structuredContent", nlohmann::json()) : reply;
  }
  return results;
}

}  // namespace tovik::testing

#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovik/mcp/tool.h"

namespace tovik::mcp {

// Protocol revisions this layer speaks, oldest first; the last one is preferred.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26",
                                                                     "2025-06-18", "2025-11-25"};

bool is_supported_version(std::string_view version);

// The client's revision when supported, else the newest one.
std::string negotiate_version(std::string_view requested);

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A failure answered with a JSON-RPC error object.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// {"jsonrpc": "2.0", "id": id, "result": result}
Json make_result(const Json& id, Json result);
// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}; id null when unknown.
Json make_error(const Json& id, int code, std::string_view message);

// Parses one message from wire text; none when the text is not JSON.
std::optional<Json> parse_message(std::string_view text);
// The reply to a message that is not JSON.
Json parse_error_reply();

// Serialises one message on one line; invalid UTF-8 from tool output is replaced, never fatal.
std::string to_wire(const Json& message);

}  // namespace tovik::mcp

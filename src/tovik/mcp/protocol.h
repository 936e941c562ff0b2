#pragma once

#include <array>
#include <cstdint>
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
// From the range JSON-RPC leaves to servers: a request that was not acted on, for a reason its
// message gives (the scope change sent before it did not take effect).
inline constexpr int kNotRun = -32001;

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
// The result of a tool call that failed: {"content": [{"type": "text", "text": message}], "isError": true}.
Json make_tool_error(std::string_view message);

// Arrays and objects nested deeper than this are refused when read: values are copied and written
// recursively, and a deep enough value would overflow a thread's stack.
inline constexpr std::size_t kMaxNestingDepth = 256;
// Elements of one JSON-RPC batch; each may cost a tool call and a reply.
inline constexpr std::size_t kMaxBatchLength = 100;

// Parses one JSON value from outside text; none when it is not JSON, holds a NUL byte (the parser
// would stop there and ignore the rest) or nests deeper than kMaxNestingDepth.
std::optional<Json> parse_bounded(std::string_view text);

// An integer that a tool call's arguments write beyond 64 bits (params.arguments.<name>) is read
// as the text it was written with, in a binary value of this subtype: the floating-point number
// the JSON reader would make of it names another number. JSON text gives no binary values.
inline constexpr std::uint8_t kOversizedIntegerSubtype = 0x49;
// The text of such a value; none for any other value.
std::optional<std::string> oversized_integer_text(const Json& value);

// One message read from wire text, or the error to answer when it cannot be read.
struct ParsedMessage {
  std::optional<Json> message{};
  Json error_reply{};
};
ParsedMessage parse_message(std::string_view text);

// A reply's "result" given as JSON text already written, which to_wire() copies as it is instead
// of writing the value anew: a result the server gives over and over (the tool listing) costs a
// copy of its text. Only to_wire() reads it, and only as the "result" of a reply, alone or in a batch.
inline constexpr std::uint8_t kWrittenResultSubtype = 0x4a;
Json written_result(std::string_view text);
// As written_result(), naming `text` rather than holding a copy: a batch of such replies holds the
// one text, copied only into the wire text. `text` must outlive every reply naming it.
inline constexpr std::uint8_t kSharedResultSubtype = 0x4b;
Json shared_result(const std::string& text);

// Serialises one message on one line; invalid UTF-8 from tool output is replaced, never fatal.
std::string to_wire(const Json& message);

}  // namespace tovik::mcp

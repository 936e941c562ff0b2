#pragma once

#include <cstddef>
#include <iosfwd>

#include "tovik/mcp/server.h"

namespace tovik::mcp {

struct StdioOptions {
  // Threads running tool calls, so a long call does not hold up pings or other calls.
  std::size_t workers = 8;
  // A longer line is refused with an Invalid Request error and skipped.
  std::size_t max_message_bytes = 4 * 1024 * 1024;
};

// Serves one session over newline-delimited JSON-RPC: one message per line on `in`, one reply
// per line on `out` and nothing else (logs belong on stderr). Returns when `in` ends, after the
// replies of every call already received have been written. Tool calls take effect in the order
// they were received (each waits for the earlier ones its tool's CallEffect must follow) while
// reads run together; replies to concurrent calls may come in any order, each with its request's id.
void serve_stdio(const Server& server, std::istream& in, std::ostream& out, const StdioOptions& options = {});

}  // namespace tovik::mcp

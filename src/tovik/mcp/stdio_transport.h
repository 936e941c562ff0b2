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

// Serves one session over newline-delimited JSON-RPC: one message per line read from the file
// descriptor `input`, one reply per line on `out` and nothing else (logs belong on stderr). Returns
// when `input` ends, after the replies of every call already received have been written. Tool calls
// take effect in the order they were received (each waits for the earlier ones its tool's CallEffect
// must follow) while reads run together; replies to concurrent calls may come in any order, each
// with its request's id. A line whose first byte reached the server before the answer of a scope
// change that did not take effect is held back (CallTurns), however long its reader took to get to it.
void serve_stdio(const Server& server, int input, std::ostream& out, const StdioOptions& options = {});
// As above, reading an in-memory stream, which must never wait for more bytes: all it holds counts
// as arrived.
void serve_stdio(const Server& server, std::istream& in, std::ostream& out, const StdioOptions& options = {});

}  // namespace tovik::mcp

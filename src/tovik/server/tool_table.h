#pragma once

// Registration of the memory server's tools on the MCP layer, in the order clients list them.

#include "tovik/mcp/server.h"
#include "tovik/server/state.h"

namespace tovik::server {

// Registers every tool of the server, each bound to `state`, which must outlive `server`.
// Does nothing else: no settings are read, no store is opened, no thread is started.
void register_tools(mcp::Server& server, ServerState& state);

// The MCP server object with its name, version and instructions, tools registered.
mcp::ServerInfo server_info();

}  // namespace tovik::server

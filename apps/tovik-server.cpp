// tovik-server: the MCP memory server for IDE coding agents (stdio by default, --http for a
// network service).

#include <signal.h>

#include <string>
#include <vector>

#include "tovik/commands/server/server_main.h"

int main(int argc, char** argv) {
  // A client that goes away must not kill the server mid-write.
  signal(SIGPIPE, SIG_IGN);
  return tovik::server::server_main(std::vector<std::string>(argv + 1, argv + argc));
}

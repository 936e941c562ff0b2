#pragma once

// The `tovik-server` command: options, the terminal guard, start-up of the settings and the
// start-up system, then the MCP loop over stdio or Streamable HTTP until it ends.

#include <string>
#include <vector>

namespace tovik::server {

// Runs the command with the arguments after the program name; returns the exit status
// (0 served and stopped, or the terminal hint; 2 usage or a refused start; 1 other failures).
int server_main(const std::vector<std::string>& args);

}  // namespace tovik::server

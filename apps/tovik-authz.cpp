// tovik-authz: list and edit the grant map, make API keys, show a caller's
// effective permissions, and serve the local key-administration page.

#include <string>
#include <vector>

#include "tovik/commands/authz/cli.h"

int main(int argc, char** argv) { return tovik::authz::cli::main(std::vector<std::string>(argv + 1, argv + argc)); }

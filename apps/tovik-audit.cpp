// tovik-audit: audits the specs of one project and environment against a working tree of code.

#include <string>
#include <vector>

#include "tovik/commands/audit/cli.h"

int main(int argc, char** argv) { return tovik::audit::main(std::vector<std::string>(argv + 1, argv + argc)); }

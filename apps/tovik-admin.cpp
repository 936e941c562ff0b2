// tovik-admin: looks after one installation — the project registry, memory
// zones, the graph, re-embedding, staged memory and the bundled user guide.

#include <string>
#include <vector>

#include "tovik/commands/admin/frame.h"

int main(int argc, char** argv) { return tovik::admin::main(std::vector<std::string>(argv + 1, argv + argc)); }

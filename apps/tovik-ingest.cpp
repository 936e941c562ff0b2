// tovik-ingest: feeds the knowledge axes of one project and environment from
// folders, and manages the project's source bindings.

#include <string>
#include <vector>

#include "tovik/commands/ingest/frame.h"

int main(int argc, char** argv) { return tovik::cli::main(std::vector<std::string>(argv + 1, argv + argc)); }

// tovik-eval: measures retrieval quality against golden sets and compares stored reports.

#include <string>
#include <vector>

#include "tovik/commands/eval/cli.h"

int main(int argc, char** argv) { return tovik::eval::main(std::vector<std::string>(argv + 1, argv + argc)); }

// tovik-scheduler: keeps bound sources fresh, forever or one tick at a time.

#include <string>
#include <vector>

#include "tovik/commands/scheduler/command.h"

int main(int argc, char** argv) {
  return tovik::scheduler::main(std::vector<std::string>(argv + 1, argv + argc));
}

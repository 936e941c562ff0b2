#pragma once
// tovik-scheduler: runs the binding scheduler of one location, forever or for
// one tick (for an operating system's scheduled task).

#include <string>
#include <vector>

namespace tovik::scheduler {

// Exit status: 0 after a run (whatever the syncs gave) or when another local
// scheduler holds the lock; 2 for a usage error; 1 for any other error.
int main(const std::vector<std::string>& argv);

}  // namespace tovik::scheduler

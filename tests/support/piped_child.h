#pragma once
// A child process whose standard output the test reads, for tests that act
// at a moment the child announces (a kill in the middle of its work).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovik::testing {

// Starts `args` (args[0] the program) with its standard output on a pipe
// whose read end goes to `out_fd`, in the folder `cwd` (default: this
// process's); returns the pid, or -1.
pid_t spawn_piped(const std::vector<std::string>& args, int& out_fd, const std::filesystem::path& cwd = {});

// Reads `fd` until the child printed the line `word`; false when the output
// ended first.
bool wait_for_line(int fd, const std::string& word);

}  // namespace tovik::testing

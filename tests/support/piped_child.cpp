/*
 * Starts a child with its standard output on a pipe, then blocks on that pipe until an expected
 * line has come.
 */
#include "support/piped_child.h"

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace tovik::testing {

pid_t spawn_piped(const std::vector<std::string>& args, int& out_fd, const std::filesystem::path& cwd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end left open, wait_for_line would block forever after the child
  // exits, since read() would never report the end.
  close(fds[1]);
  out_fd = fds[0];
  return pid;
}

bool wait_for_line(int fd, const std::string& word) {
  std::string said;
  char buffer[64];
  // Searches all output so far, because a line can arrive split: "rea" and then "dy\n" still match
  // "ready".
  while (said.find(word + "\n") == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tovik::testing

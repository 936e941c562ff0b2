#include "support/at_once.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace tovik::testing {

int failures_at_once(int processes, const std::function<void()>& body) {
  int go[2];
  if (::pipe(go) != 0) return processes;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  // One byte per child: they all wake as the bytes arrive together (a child
  // left without its byte reads end-of-file and counts as failed).
  const std::string start(children.size(), 'x');
  [[maybe_unused]] const ssize_t written = ::write(go[1], start.data(), start.size());
  ::close(go[1]);
  int failures = processes - static_cast<int>(children.size());
  for (const pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures;
}

}  // namespace tovik::testing

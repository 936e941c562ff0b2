#pragma once
// Times one in-process run of a command line with its standard output and
// standard error sent to /dev/null; a non-zero status ends the benchmark.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

namespace tovik::bench {

inline double timed_silently(const std::string& what, const std::function<int()>& command) {
  std::cout << std::flush;
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_err = ::dup(STDERR_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDERR_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  const int status = command();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << std::flush;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_err, STDERR_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(null_fd);
  ::close(saved_err);
  ::close(saved_out);
  if (status != 0) {
    std::cerr << what << " failed with status " << status << "\n";
    std::exit(1);
  }
  return seconds;
}

}  // namespace tovik::bench

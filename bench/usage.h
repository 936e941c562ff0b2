#pragma once

// `--help` (or `-h`) anywhere on a benchmark's command line prints its usage on standard output, and
// the benchmark does not run.

#include <cstdio>
#include <string_view>

namespace tovik::bench {

inline bool asked_for_help(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s\n", usage);
      return true;
    }
  }
  return false;
}

}  // namespace tovik::bench

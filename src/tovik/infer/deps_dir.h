#pragma once
// Where the pinned third-party data that scripts/setup installs lives.

#include <filesystem>

namespace tovik::infer {

// The environment variable TOVIK_DEPS_DIR when set and non-empty, else the
// folder chosen at build time (by default ~/.cache/tovik-deps).
std::filesystem::path deps_dir();

}  // namespace tovik::infer

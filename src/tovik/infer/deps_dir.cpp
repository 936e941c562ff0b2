#include "tovik/infer/deps_dir.h"

namespace tovik::infer {

std::filesystem::path deps_dir() {
  return std::filesystem::path(TOVIK_DEPS_DIR);
}

}  // namespace tovik::infer

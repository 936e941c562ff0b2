/*
 * Asks the environment on each call and falls back to a compile-time macro path.
 */
#include "tovik/infer/deps_dir.h"

#include "tovik/util/env.h"

namespace tovik::infer {

std::filesystem::path deps_dir() {
  const auto from_env = util::env::get("TOVIK_DEPS_DIR");
  if (from_env && !from_env->empty()) return *from_env;
  return TOVIK_DEPS_DIR;
}

}  // namespace tovik::infer

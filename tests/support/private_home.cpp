// Every test process runs with HOME and TOVIK_HOME in a temporary folder of its own, so no test
// (nor a program it starts) reads or writes the real home folder: no model cache, dotenv file or
// store there. Linked into every test program; the folder goes when the process ends.

#include <filesystem>

#include "support/temp_dir.h"
#include "tovik/util/env.h"

namespace {

struct PrivateHome {
  tovik::testing::TempDir folder;

  PrivateHome() {
    const std::filesystem::path home = folder / "home";
    std::filesystem::create_directories(home);
    tovik::util::env::set("HOME", home.string());
    tovik::util::env::set("TOVIK_HOME", (home / ".tovik").string());
  }
};

const PrivateHome private_home;

}  // namespace

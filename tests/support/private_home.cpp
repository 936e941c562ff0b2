// Every test process runs with HOME, TOVIK_HOME and TMPDIR in a temporary folder of its own, so no
// test (nor a program it starts) reads or writes the real home folder (no model cache, dotenv file
// or store there), and what the test, a program it starts or a library leaves in the temporary
// folder (a killed child's files, a runtime's log) goes too. Linked into every test program; the
// folder goes when the process ends. A runtime's cache (ONNX Runtime keeps one, once per process,
// under XDG_CACHE_HOME or ~/.cache) goes beside the home, not in it: a test that checks or empties
// the home finds there only what the code under test wrote, whichever test happened to start the
// runtime first.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "tovik/util/env.h"

namespace {

// A death test's child is this program run again by the test. It ends without
// running destructors, so it keeps the folder its parent made (inherited
// through HOME, TOVIK_HOME and TMPDIR) instead of leaving one of its own behind.
bool is_death_test_child() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return args.find("--gtest_internal_run_death_test") != std::string::npos;
}

struct PrivateHome {
  std::optional<tovik::testing::TempDir> folder;

  PrivateHome() {
    if (is_death_test_child()) return;
    const std::filesystem::path home = folder.emplace() / "home";
    std::filesystem::create_directories(home);
    tovik::util::env::set("HOME", home.string());
    tovik::util::env::set("TOVIK_HOME", (home / ".tovik").string());
    const std::filesystem::path temporary = folder->path() / "tmp";
    std::filesystem::create_directories(temporary);
    // Others may pass through the folder and use its temporary folder as they
    // would /tmp, so a test that drops to another user still works there.
    using std::filesystem::perms;
    std::filesystem::permissions(folder->path(), perms::owner_all | perms::group_exec | perms::others_exec);
    std::filesystem::permissions(temporary, perms::all | perms::sticky_bit);
    tovik::util::env::set("TMPDIR", temporary.string());
    const std::filesystem::path cache = folder->path() / "cache";
    std::filesystem::create_directories(cache);
    tovik::util::env::set("XDG_CACHE_HOME", cache.string());
  }
};

const PrivateHome private_home;

}  // namespace

#pragma once

// A clean configuration environment for tests: every TOVIK_ variable removed,
// HOME and TOVIK_HOME pointed into a private folder, and the working directory
// moved to an empty folder, all restored afterwards (also what the code under
// test set in the environment meanwhile).

#include "support/kept_environment.h"
#include "support/scoped_cwd.h"
#include "support/temp_dir.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tovik::testing {

class ConfigEnv {
 public:
  ConfigEnv() {
    for (const auto& [name, value] : util::env::snapshot()) {
      if (util::text::ascii_lower(name).starts_with("tovik_")) unset(name);
    }
    std::filesystem::create_directories(user_home());
    std::filesystem::create_directories(work());
    set("HOME", user_home().string());
    set("TOVIK_HOME", home().string());
    cwd_ = std::make_unique<ScopedCwd>(work());
  }
  ~ConfigEnv() {
    cwd_.reset();
    kept_.put_back();
  }
  ConfigEnv(const ConfigEnv&) = delete;
  ConfigEnv& operator=(const ConfigEnv&) = delete;

  // The user's home folder, the Tovik home and the working directory.
  std::filesystem::path user_home() const { return dir_ / "user"; }
  std::filesystem::path home() const { return dir_ / "tovik-home"; }
  std::filesystem::path work() const { return dir_ / "work"; }
  const TempDir& dir() const { return dir_; }

  void set(const std::string& name, const std::string& value) { util::env::set(name, value); }
  void unset(const std::string& name) { util::env::unset(name); }

  static void write(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    util::fs::atomic_write(path, content);
  }

 private:
  KeptEnvironment kept_;
  TempDir dir_;
  std::unique_ptr<ScopedCwd> cwd_;
};

}  // namespace tovik::testing

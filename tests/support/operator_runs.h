#pragma once
// Command runs by an operator who is not root, for tests of what file permissions deny: root
// reads every file whatever its mode says. Under root the runs are made as the user `nobody`
// (setpriv), after the test's folder is handed to that user and the programs, the libraries they
// load and the pinned data they read are copied where it can reach them when it cannot reach them
// where they lie (a build below a private home). Under any other user the runs are made as that user, who is denied
// already. Denied takes a file's or folder's permissions away for such runs.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/infer/deps_dir.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"
#include "support/operator_run.h"
#include "support/time_bounds.h"

namespace tovik::testing {

class OperatorRuns {
 public:
  static constexpr uid_t kNobody = 65534;

  // `root`: the test's folder, where every file the runs read or write lies; `programs`: the
  // programs to run, which find one another in their folder, so they stay together.
  OperatorRuns(const std::filesystem::path& root, const std::vector<std::filesystem::path>& programs) {
    for (const auto& program : programs) programs_.emplace_back(program, program);
    if (::geteuid() != 0) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"}) {
      if (fs::exists(candidate, ec)) launcher_ = {candidate, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    if (launcher_.empty()) {
      unavailable_ = "setpriv (util-linux) is not installed, and root reads every file";
      return;
    }
    if (!std::all_of(programs.begin(), programs.end(), [](const fs::path& p) { return reachable(p); })) {
      fs::create_directories(root / "operator-bin");
      for (auto& [original, used] : programs_) {
        used = root / "operator-bin" / original.filename();
        fs::copy_file(original, used, fs::copy_options::overwrite_existing);
      }
    }
    // Libraries the runtime linker would look for where the operator cannot go.
    std::string library_path;
    for (const auto& [original, used] : programs_) {
      const auto ldd = util::process::run({"ldd", used.string()}, {});
      for (const auto line : util::text::splitlines(ldd.out)) {
        const auto arrow = line.find("=> ");
        if (arrow == std::string_view::npos) continue;
        std::string_view rest = line.substr(arrow + 3);
        rest = rest.substr(0, rest.find(" ("));
        const fs::path library(rest);
        if (!library.is_absolute() || reachable(library)) continue;
        fs::create_directories(root / "operator-lib");
        fs::copy_file(library, root / "operator-lib" / library.filename(), fs::copy_options::overwrite_existing);
        library_path = (root / "operator-lib").string();
      }
    }
    if (!library_path.empty()) env_.emplace_back("LD_LIBRARY_PATH", library_path);
    // The pinned data the programs read (the tokenizer's ranks), where the operator can read it.
    const fs::path deps = infer::deps_dir();
    if (fs::exists(deps / "tokenizer", ec) && !reachable(deps / "tokenizer")) {
      fs::create_directories(root / "operator-deps");
      fs::copy(deps / "tokenizer", root / "operator-deps" / "tokenizer", fs::copy_options::recursive);
      env_.emplace_back("TOVIK_DEPS_DIR", (root / "operator-deps").string());
    }
    hand_over(root);
    const auto check = run(programs_.front().first, {"--help"}, root);
    if (check.status != 0) {
      unavailable_ = "cannot run " + programs_.front().second.string() + " as nobody: " + check.err;
    }
  }

  // Why the runs cannot be arranged here; empty when they can.
  const std::string& unavailable() const { return unavailable_; }

  // Gives `path` and everything below it to the operator (under root; nothing otherwise).
  void hand_over(const std::filesystem::path& path) const {
    if (launcher_.empty()) return;
    ::lchown(path.c_str(), kNobody, kNobody);
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
      ::lchown(entry.path().c_str(), kNobody, kNobody);
    }
  }

  // Where the runs take `program` (one of those given) from: a program that runs another finds it
  // in this folder.
  std::filesystem::path used(const std::filesystem::path& program) const {
    for (const auto& [original, copy] : programs_) {
      if (original == program) return copy;
    }
    return program;
  }

  // Runs `program` (one of those given) with `args` in `cwd` as the operator.
  util::process::RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd) const {
    std::vector<std::string> words = launcher_;
    words.push_back(used(program).string());
    words.insert(words.end(), args.begin(), args.end());
    util::process::RunOptions options;
    options.cwd = cwd;
    options.timeout = scaled(std::chrono::minutes(5));
    options.env = env_;
    return tovik::testing::operator_run(words, options);
  }

 private:
  // Whether others may pass every folder above `path` and read it.
  static bool reachable(const std::filesystem::path& path) {
    std::filesystem::path at = std::filesystem::absolute(path);
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || !(info.st_mode & S_IROTH)) return false;
    for (at = at.parent_path(); !at.empty(); at = at.parent_path()) {
      if (::stat(at.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
      if (at == at.root_path()) break;
    }
    return true;
  }

  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> programs_;
  std::vector<std::string> launcher_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  std::string unavailable_;
};

// Takes the permissions of `path` away but `left` for as long as it lives: a folder left only
// `owner_read` can be listed, but none of its entries reached.
class Denied {
 public:
  explicit Denied(std::filesystem::path path, std::filesystem::perms left = std::filesystem::perms::none)
      : path_(std::move(path)), mode_(std::filesystem::status(path_).permissions()) {
    std::filesystem::permissions(path_, left);
  }
  ~Denied() { restore(); }
  Denied(const Denied&) = delete;
  Denied& operator=(const Denied&) = delete;

  void restore() {
    std::error_code ignored;
    std::filesystem::permissions(path_, mode_, ignored);
  }

 private:
  std::filesystem::path path_;
  std::filesystem::perms mode_;
};

}  // namespace tovik::testing

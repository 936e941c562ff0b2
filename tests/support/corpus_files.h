#pragma once
// Small helpers for tests that lay out source folders.

#include <filesystem>
#include "support/build_paths.h"
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::testing {

// Writes `bytes` to `path` as they are, creating missing parent folders; a
// failed write throws, so a fixture never silently lacks a file.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The checked-in sample corpus (specs, bugs, devops, code).
inline std::filesystem::path corpus_fixture(std::string_view axis) {
  return fixtures_dir() / "corpus" / axis;
}

// The paths relative to `root`, in forward-slash form.
inline std::vector<std::string> relative_names(const std::vector<std::filesystem::path>& paths,
                                              const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).generic_string());
  return out;
}

// The message of the exception of type E that `action` throws, or "" when it
// throws none.
template <class E, class Action>
std::string message_of(Action&& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace tovik::testing

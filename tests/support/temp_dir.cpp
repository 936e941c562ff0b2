/*
 * Makes a uniquely named folder for a test and deletes its whole tree when the object ends; writes
 * go through a lexical check that keeps them under that folder.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "support/corpus_files.h"

namespace tovik::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovik-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every folder writable again so a test that removed permissions still cleans up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are passed over because permissions() would follow them and change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& file, std::string_view bytes) const {
  const std::filesystem::path target = (path_ / file).lexically_normal();
  const std::filesystem::path inside = target.lexically_relative(path_.lexically_normal());
  // With the folder /tmp/t, a/../../escaped normalises to /tmp/escaped, which is ../escaped from
  // the folder and so refused.
  if (inside.empty() || *inside.begin() == "..") {
    throw std::invalid_argument(target.string() + " is not inside " + path_.string());
  }
  write_file(target, bytes);
  return target;
}

}  // namespace tovik::testing

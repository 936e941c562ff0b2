#pragma once

// The code an audit may read: one or more folders. A spec's declared files are looked up only
// inside them, and only they are scanned for the spec's id, so a spec's text can never make the
// audit examine a file elsewhere.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/util/fs.h"

namespace tovik::audit {

class CodeFolders {
 public:
  // Each folder made absolute and normalised, links resolved as far as it exists; repeats
  // dropped. A folder need not exist.
  explicit CodeFolders(const std::vector<std::filesystem::path>& folders);
  // One folder (the command line's code root).
  explicit CodeFolders(const std::filesystem::path& folder) : CodeFolders(std::vector{folder}) {}

  const std::vector<std::filesystem::path>& folders() const { return folders_; }

  // The existing regular file that a declared entry names inside a folder, the first folder
  // first. None for an absolute entry or one with a ".." component (never looked up), for one
  // that leads out of its folder through a link, and for a missing file or a directory. Other
  // errors while examining it (a denied permission on the way) throw filesystem_error.
  std::optional<std::filesystem::path> find(const std::string& entry) const;

  // The (path, id) pairs of the scanned files that mention each id, each path "/"-separated and
  // relative to the folder it lies in, folder by folder.
  std::vector<std::pair<std::string, std::string>> scan(const std::vector<std::string>& ids) const;

 private:
  std::vector<std::filesystem::path> folders_;
  // Each folder held open as it was when given (none where it could not be opened): what the audit
  // reads of it, it reads beneath the folder opened, never by its name again.
  std::vector<std::shared_ptr<const util::fs::OpenFolder>> held_;
};

// `path` made absolute, normalised, with links resolved as far as the path exists.
std::filesystem::path resolve_root(const std::filesystem::path& path);

}  // namespace tovik::audit

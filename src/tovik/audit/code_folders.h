#pragma once

// The code an audit may read: one or more folders. A spec's declared files are looked up only
// inside them, and only they are scanned for the spec's id, so a spec's text can never make the
// audit examine a file elsewhere.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"

namespace tovik::audit {

// A declared file found in a code folder: a path through the folder held open, and the file it
// led to then, which a read of it checks (read_text_blocks), so that a file or folder exchanged
// since is not read in its place.
struct FoundFile {
  std::filesystem::path path;
  util::fs::FileIdentity identity;
};

// Whether a code folder, as opened (a path through it), may be read as the project's code.
using AdmitsFolder = std::function<bool(const std::filesystem::path& opened)>;

class CodeFolders {
 public:
  // Each folder made absolute and normalised, links resolved as far as it exists; repeats
  // dropped. A folder need not exist. Each is opened once, following no link, and read only when
  // `admits` (when given) admits the folder opened. Nothing in the `fenced` folders (another
  // project's pinned code folders), wherever they are met below one, is looked up or scanned.
  explicit CodeFolders(const std::vector<std::filesystem::path>& folders, const AdmitsFolder& admits = {},
                       std::vector<util::fs::FolderIdentity> fenced = {});
  // One folder (the command line's code root).
  explicit CodeFolders(const std::filesystem::path& folder) : CodeFolders(std::vector{folder}) {}

  const std::vector<std::filesystem::path>& folders() const { return folders_; }

  // The existing regular file that a declared entry names inside a folder, the first folder
  // first. None for an absolute entry or one with a ".." component (never looked up), for one
  // that leads out of its folder through a link or through a fenced folder, and for a missing
  // file or a directory. Other errors while examining it (a denied permission on the way) throw
  // filesystem_error.
  std::optional<FoundFile> find(const std::string& entry) const;

  // The (path, id) pairs of the scanned files that mention each id, each path "/"-separated and
  // relative to the folder it lies in, folder by folder.
  std::vector<std::pair<std::string, std::string>> scan(const std::vector<std::string>& ids) const;

 private:
  std::vector<std::filesystem::path> folders_;
  // Each folder held open as it was when given (none where it could not be opened): what the audit
  // reads of it, it reads beneath the folder opened, never by its name again.
  std::vector<std::shared_ptr<const util::fs::OpenFolder>> held_;
  std::vector<util::fs::FolderIdentity> fenced_;
};

// `path` made absolute, normalised, with links resolved as far as the path exists.
std::filesystem::path resolve_root(const std::filesystem::path& path);

}  // namespace tovik::audit

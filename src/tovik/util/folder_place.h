#pragma once
// Where a folder lies, told apart from how it is named. Two names lead to one folder when they
// resolve to one path (a symbolic link, ".." forms) or when the folders they reach have one
// identity (util/folder_identity: a bind mount, a second mount of one file system); one folder lies inside
// another when the other is among the folders above it, by either test, or when a folder mounted
// inside the other, or the folder itself where it lies on a mount of a folder inside its file
// system, is, holds or lies above it under the name it has elsewhere.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/util/folder_identity.h"

namespace tovik::util::fs {

// How one folder stands to another.
enum class Overlap { Same, Holds, LiesIn };

struct FoundOverlap {
  Overlap relation;
  bool by_name = true;  // the paths tell it; otherwise only the identities of the folders do
};

class FolderPlace {
 public:
  // `folder` made absolute and normal with links resolved as far as it exists, the device and
  // inode of it and of each folder above it, the folders mounted inside it, and its names
  // elsewhere when it lies on a bind mount, as far as they can be read now.
  explicit FolderPlace(const std::filesystem::path& folder);

  // Absolute, links resolved.
  const std::filesystem::path& path() const { return path_; }

  // FolderIdentity::text() of the folder; empty when it cannot be read.
  std::string identity_text() const;

 private:
  friend std::optional<FoundOverlap> overlap(const FolderPlace& folder, const FolderPlace& other);

  FolderPlace(const std::filesystem::path& folder, bool with_mounts);

  std::filesystem::path path_;
  std::optional<FolderIdentity> self_{};  // none when the folder cannot be read
  std::vector<FolderIdentity> above_{};   // the folders above it, nearest first
  std::vector<FolderPlace> mounted_{};  // folders mounted inside it, under the names they have elsewhere
  // The folder itself under the names it has elsewhere, where it lies on a mount of a folder inside
  // its file system: the folders above such a name are not above this one.
  std::vector<FolderPlace> elsewhere_{};
};

// How `folder` stands to `other`: the same folder, one that holds it, or one that lies in it;
// none when they are apart.
std::optional<FoundOverlap> overlap(const FolderPlace& folder, const FolderPlace& other);

}  // namespace tovik::util::fs

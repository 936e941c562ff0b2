#include "tovik/util/folder_place.h"

#include <algorithm>
#include <string>

#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"

namespace tovik::util::fs {
namespace {

namespace stdfs = std::filesystem;

// The name under which the folder mounted at `inner` can be reached elsewhere: through another
// mount of its file system, outside `folder`, whose folder holds it.
std::optional<stdfs::path> other_name(const Mount& inner, const std::vector<Mount>& all, const stdfs::path& folder) {
  for (const auto& mount : all) {
    if (mount.device != inner.device || is_within(folder, mount.point) || !is_within(mount.root, inner.root)) continue;
    return mount.point / inner.root.lexically_relative(mount.root);
  }
  return std::nullopt;
}

}  // namespace

FolderPlace::FolderPlace(const stdfs::path& folder) : FolderPlace(folder, true) {}

FolderPlace::FolderPlace(const stdfs::path& folder, bool with_mounts) : path_(real_folder_path(folder)) {
  self_ = folder_identity(path_);
  for (stdfs::path up = path_; up.has_relative_path();) {
    up = up.parent_path();
    if (auto identity = folder_identity(up)) above_.push_back(std::move(*identity));
  }
  if (!with_mounts || !self_) return;
  const std::vector<Mount> all = mounts();
  for (const auto& mount : all) {
    if (mount.point == path_ || !is_within(path_, mount.point)) continue;
    if (const auto name = other_name(mount, all, path_)) mounted_.push_back(FolderPlace(*name, false));
  }
  for (const auto& name : other_names(path_, all)) {
    FolderPlace there(name, false);
    // Only a name that leads to this very folder: a mount over it there shows another one.
    if (there.self_ && there.self_->same_folder(*self_)) elsewhere_.push_back(std::move(there));
  }
}

std::string FolderPlace::identity_text() const { return self_ ? self_->text() : std::string(); }

std::optional<FoundOverlap> overlap(const FolderPlace& folder, const FolderPlace& other) {
  if (folder.path_ == other.path_) return FoundOverlap{Overlap::Same};
  if (is_within(folder.path_, other.path_)) return FoundOverlap{Overlap::Holds};
  if (is_within(other.path_, folder.path_)) return FoundOverlap{Overlap::LiesIn};
  const auto among = [](const std::vector<FolderIdentity>& above, const FolderIdentity& one) {
    return std::any_of(above.begin(), above.end(), [&](const FolderIdentity& up) { return up.same_folder(one); });
  };
  if (folder.self_ && other.self_) {
    if (folder.self_->same_folder(*other.self_)) return FoundOverlap{Overlap::Same, false};
    if (among(other.above_, *folder.self_)) return FoundOverlap{Overlap::Holds, false};
    if (among(folder.above_, *other.self_)) return FoundOverlap{Overlap::LiesIn, false};
  }
  // Either of them under a name it has elsewhere, where the folders above it are others.
  for (const auto& name : folder.elsewhere_) {
    if (const auto found = overlap(name, other)) return FoundOverlap{found->relation, false};
  }
  for (const auto& name : other.elsewhere_) {
    if (const auto found = overlap(folder, name)) return FoundOverlap{found->relation, false};
  }
  // A folder mounted inside one of them that reaches the other under its own name.
  for (const auto& inside : folder.mounted_) {
    if (overlap(inside, other)) return FoundOverlap{Overlap::Holds, false};
  }
  for (const auto& inside : other.mounted_) {
    if (overlap(folder, inside)) return FoundOverlap{Overlap::LiesIn, false};
  }
  return std::nullopt;
}

}  // namespace tovik::util::fs

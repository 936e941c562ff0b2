#include "tovik/util/folder_place.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"

namespace tovik::util::fs {
namespace {

namespace stdfs = std::filesystem;

stdfs::path resolved(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(stdfs::absolute(folder, ec), ec);
  if (ec || out.empty()) out = stdfs::absolute(folder, ec).lexically_normal();
  // "a/b/" names the folder "a/b".
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The name under which the folder mounted at `inner` can be reached elsewhere: through another
// mount of its file system, outside `folder`, whose folder holds it.
std::optional<stdfs::path> other_name(const Mount& inner, const std::vector<Mount>& all, const stdfs::path& folder) {
  for (const auto& mount : all) {
    if (mount.device != inner.device || is_within(folder, mount.point) || !is_within(mount.root, inner.root)) continue;
    return mount.point / inner.root.lexically_relative(mount.root);
  }
  return std::nullopt;
}

// Whether the folder of device and inode `wanted` lies below `root`, reached through folder names
// alone, as a walk of `root` reaches it: no link is followed and no other file system entered.
bool holds_below(const stdfs::path& root, dev_t device, ino_t inode) {
  std::vector<std::string> pending{root.string()};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) continue;
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
      std::string below = folder + "/";
      below += name;
      struct ::stat info {};
      if (::lstat(below.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_dev != device) continue;
      if (info.st_ino == inode) {
        found = true;
        break;
      }
      pending.push_back(std::move(below));
    }
    ::closedir(listing);
    if (found) return true;
  }
  return false;
}

// The names, through other mounts of its file system, of `folder`, which lies on the last mount
// of `all` at or above it: none unless that mount shows a folder inside its file system (a bind
// mount), whose folders above are then not above `folder`.
std::vector<stdfs::path> names_elsewhere(const stdfs::path& folder, const std::vector<Mount>& all) {
  const Mount* on = nullptr;
  for (const auto& mount : all) {
    if (!is_within(mount.point, folder)) continue;
    if (!on || std::distance(mount.point.begin(), mount.point.end()) >= std::distance(on->point.begin(), on->point.end())) {
      on = &mount;
    }
  }
  if (!on || !on->root.has_relative_path()) return {};
  const stdfs::path in_file_system = (on->root / folder.lexically_relative(on->point)).lexically_normal();
  std::vector<stdfs::path> names;
  for (const auto& mount : all) {
    if (&mount == on || mount.device != on->device || is_within(folder, mount.point) ||
        !is_within(mount.root, in_file_system)) {
      continue;
    }
    stdfs::path name = (mount.point / in_file_system.lexically_relative(mount.root)).lexically_normal();
    if (!name.has_filename() && name.has_relative_path()) name = name.parent_path();  // "a/b/." reads "a/b/"
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

FolderPlace::FolderPlace(const stdfs::path& folder) : FolderPlace(folder, true) {}

FolderPlace::FolderPlace(const stdfs::path& folder, bool with_mounts) : path_(resolved(folder)) {
  struct ::stat info {};
  if (::stat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) self_ = Identity{info.st_dev, info.st_ino};
  for (stdfs::path up = path_; up.has_relative_path();) {
    up = up.parent_path();
    if (::stat(up.c_str(), &info) == 0) above_.emplace_back(info.st_dev, info.st_ino);
  }
  if (!with_mounts || !self_) return;
  const std::vector<Mount> all = mounts();
  for (const auto& mount : all) {
    if (mount.point == path_ || !is_within(path_, mount.point)) continue;
    if (const auto name = other_name(mount, all, path_)) mounted_.push_back(FolderPlace(*name, false));
  }
  for (const auto& name : names_elsewhere(path_, all)) {
    FolderPlace there(name, false);
    // Only a name that leads to this very folder: a mount over it there shows another one.
    if (there.self_ == self_) elsewhere_.push_back(std::move(there));
  }
}

FolderPlace FolderPlace::recorded(const stdfs::path& folder, const std::string& identity) {
  FolderPlace now(folder);
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (std::sscanf(identity.c_str(), "%llu:%llu%c", &device, &inode, &end) != 2) return now;
  const Identity was{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
  if (now.path_ == folder && now.self_ == was) return now;
  FolderPlace then(folder.parent_path(), false);  // the folders above its name, as they are now
  if (then.self_) then.above_.insert(then.above_.begin(), *then.self_);
  then.path_ = folder;
  then.self_ = was;
  // Looked for below other folders only when nothing is left at its name: a folder there now
  // (made again, or a replica's own) is far likelier than a move.
  then.away_ = !now.self_;
  return then;
}

std::string FolderPlace::identity_text() const {
  if (!self_) return "";
  return std::to_string(static_cast<unsigned long long>(self_->first)) + ":" +
         std::to_string(static_cast<unsigned long long>(self_->second));
}

std::optional<FoundOverlap> overlap(const FolderPlace& folder, const FolderPlace& other) {
  if (folder.path_ == other.path_) return FoundOverlap{Overlap::Same};
  if (is_within(folder.path_, other.path_)) return FoundOverlap{Overlap::Holds};
  if (is_within(other.path_, folder.path_)) return FoundOverlap{Overlap::LiesIn};
  const auto among = [](const std::vector<FolderPlace::Identity>& above, const FolderPlace::Identity& one) {
    return std::find(above.begin(), above.end(), one) != above.end();
  };
  if (folder.self_ && other.self_) {
    if (*folder.self_ == *other.self_) return FoundOverlap{Overlap::Same, false};
    if (among(other.above_, *folder.self_)) return FoundOverlap{Overlap::Holds, false};
    if (among(folder.above_, *other.self_)) return FoundOverlap{Overlap::LiesIn, false};
  }
  // A folder moved away from the name a record gives it, now below the other.
  if (folder.self_ && other.self_) {
    if (other.away_ && holds_below(folder.path_, other.self_->first, other.self_->second)) {
      return FoundOverlap{Overlap::Holds, false};
    }
    if (folder.away_ && holds_below(other.path_, folder.self_->first, folder.self_->second)) {
      return FoundOverlap{Overlap::LiesIn, false};
    }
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

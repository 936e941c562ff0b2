/*
 * Reads, stores and compares identities of folders, and derives further names of a folder from the
 * mount table. folder_identity() opens a path and hands the descriptor to folder_identity_of(),
 * which gathers the parts; text() and parse() carry them to and from storage. folders_below()
 * walks a tree to find stored identities again, and file_system_here() probes the points that
 * mounts() lists. Nothing is cached between calls, so two calls may see different mounts.
 */
#include "tovik/util/folder_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tovik/util/fs.h"

namespace tovik::util::fs {
namespace {

namespace stdfs = std::filesystem;

// "\040" and its kin, as the kernel writes blanks and backslashes of a path.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs three octal digits after the backslash; anything else is copied as it stands. "\040"
    // is read in base 8 as 32, a blank, and the index skips its digits.
    const bool octal = text[i] == '\\' && i + 3 < text.size() &&
                       std::all_of(text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(i) + 4,
                                   [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

template <typename T>
std::string part(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("-");
}

}  // namespace

std::string FolderIdentity::text() const {
  const std::string key = older_form() ? std::to_string(static_cast<unsigned long long>(device)) : "fs" + file_system;
  return key + ":" + std::to_string(static_cast<unsigned long long>(inode)) + ":" + part(birth_ns) + ":" +
         part(generation);
}

std::optional<FolderIdentity> FolderIdentity::parse(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string one; std::getline(in, one, ':');) parts.push_back(one);
  // The first part is the key that tells the two forms apart, so it may not be empty.
  if (parts.size() != 4 || parts[0].empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    FolderIdentity out;
    if (parts[0].starts_with("fs")) {
      // This form carries no device number, so device stays 0 in what is returned.
      out.file_system = parts[0].substr(2);
      const bool hex = !out.file_system.empty() &&
                       std::all_of(out.file_system.begin(), out.file_system.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
      // "dev2049" fails the hex test because of its 'v', so the fallback key needs a test of its
      // own.
      const bool device = out.file_system.starts_with("dev") && out.file_system.size() > 3 &&
                          std::all_of(out.file_system.begin() + 3, out.file_system.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!hex && !device) return std::nullopt;
    } else {
      out.device = static_cast<dev_t>(std::stoull(parts[0], &used));
      // stoull stops at the first character that is no digit, so "12x" would pass as 12 without
      // this check. Text with no number at all throws and ends in the catch below.
      if (used != parts[0].size()) return std::nullopt;
    }
    out.inode = static_cast<ino_t>(std::stoull(parts[1], &used));
    if (used != parts[1].size()) return std::nullopt;
    if (parts[2] != "-") {
      out.birth_ns = std::stoll(parts[2], &used);
      if (used != parts[2].size()) return std::nullopt;
    }
    if (parts[3] != "-") {
      out.generation = static_cast<std::uint32_t>(std::stoul(parts[3], &used));
      if (used != parts[3].size()) return std::nullopt;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool FolderIdentity::same_inode(const FolderIdentity& other) const {
  // With an id on both sides the device numbers are ignored, so a disk that comes back under
  // another number still matches.
  const bool same_file_system = !older_form() && !other.older_form() ? file_system == other.file_system
                                                                     : device == other.device;
  return same_file_system && inode == other.inode;
}

bool FolderIdentity::same_folder(const FolderIdentity& other) const {
  if (!same_inode(other)) return false;
  // A part missing on either side does not count against a match. When neither birth nor
  // generation is known on both sides, same_inode() alone decides.
  if (birth_ns && other.birth_ns && *birth_ns != *other.birth_ns) return false;
  if (generation && other.generation && *generation != *other.generation) return false;
  return true;
}

std::optional<FolderIdentity> folder_identity_of(int fd) {
  struct ::statx info {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a rename meanwhile
  // cannot change the answer.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 || !S_ISDIR(info.stx_mode)) {
    return std::nullopt;
  }
  FolderIdentity out;
  out.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  out.inode = static_cast<ino_t>(info.stx_ino);
  struct ::statfs file_system {};
  unsigned long long fsid = 0;
  if (::fstatfs(fd, &file_system) == 0) {
    // Each half goes through unsigned first: a negative second half would otherwise be
    // sign-extended over the first. Halves 1 and 2 give "0000000100000002".
    fsid = (static_cast<unsigned long long>(static_cast<unsigned>(file_system.f_fsid.__val[0])) << 32) |
           static_cast<unsigned>(file_system.f_fsid.__val[1]);
  }
  if (fsid != 0) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", fsid);
    out.file_system = hex;
  } else {
    // The prefix keeps file_system non-empty, so older_form() stays false. A failed fstatfs ends
    // here as well, since fsid is still 0.
    out.file_system = "dev" + std::to_string(static_cast<unsigned long long>(out.device));
  }
  // A birth time of zero is one the file system never recorded (inodes too small to hold it).
  if ((info.stx_mask & STATX_BTIME) != 0 && (info.stx_btime.tv_sec != 0 || info.stx_btime.tv_nsec != 0)) {
    out.birth_ns = static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1000000000 + info.stx_btime.tv_nsec;
  }
  int generation = 0;
  // The generation needs a descriptor opened for reading; one opened only as a path (O_PATH) has none.
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) out.generation = static_cast<std::uint32_t>(generation);
  return out;
}

std::optional<FolderIdentity> folder_identity(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be passed but not listed: its identity but for the generation.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Everything is read from this one descriptor, so the parts belong to the same folder even if
  // the path is exchanged meanwhile.
  auto out = folder_identity_of(fd);
  ::close(fd);
  return out;
}

bool file_system_here(const FolderIdentity& identity) {
  const std::vector<Mount> all = mounts();
  if (identity.older_form()) {
    // Built as mountinfo writes it, for example "8:1".
    const std::string device = std::to_string(major(identity.device)) + ":" + std::to_string(minor(identity.device));
    return std::any_of(all.begin(), all.end(), [&](const Mount& mount) { return mount.device == device; });
  }
  std::vector<std::string> asked;  // one question to each file system
  for (const auto& mount : all) {
    if (std::find(asked.begin(), asked.end(), mount.device) != asked.end()) continue;
    asked.push_back(mount.device);
    const auto here = folder_identity(mount.point);
    // Only the file system is compared; the inode read here is that of the mounted folder, not the
    // one asked about.
    if (here && here->file_system == identity.file_system) return true;
  }
  return false;
}

std::map<std::size_t, stdfs::path> folders_below(const stdfs::path& root, const std::vector<FolderIdentity>& wanted) {
  std::map<std::size_t, stdfs::path> found;
  if (wanted.empty()) return found;
  // Called by walk_files for each folder below the root, not for the root itself, and under its
  // lock, so `found` needs none. True means the folder is not entered.
  const auto look = [&](const stdfs::path& relative) {
    if (found.size() == wanted.size()) return true;  // nothing left to find: no need to go deeper
    stdfs::path below = root / relative;
    struct ::stat info {};
    if (::lstat(below.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // The inode from lstat rules out most folders before folder_identity() has to open one.
      // Indexes are tracked separately, so two equal wanted identities are both filled in.
      if (found.contains(i) || wanted[i].inode != info.st_ino) continue;
      const auto identity = folder_identity(below);
      if (identity && identity->same_folder(wanted[i])) found.emplace(i, below);
    }
    // A folder that matched is still entered, because another wanted one may lie inside it.
    return false;
  };
  try {
    walk_files(root, {.skip_dir = look, .folders_only = true});
  } catch (const FsError&) {
    // A root that cannot be listed holds no folder found.
  }
  return found;
}

stdfs::path real_folder_path(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
  // When links cannot be resolved, the path is only tidied as text.
  if (ec || out.empty()) out = stdfs::absolute(path, ec).lexically_normal();
  // "/a/b/" has an empty last component, which parent_path() removes; "/" has no relative part and
  // is left alone.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

std::string host_name() {
  char name[256] = {};
  // The last byte stays zero, so the name is terminated even if the call fills all the others.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::vector<Mount> mounts() {
  std::vector<Mount> found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // Splitting at blanks works because the kernel escapes those within a path, so unescaping has
    // to come after. "41 30 8:1 /src/a /m rw" gives device 8:1, root /src/a and point /m.
    if (fields >> id >> parent >> device >> root >> point) {
      found.push_back({device, unescaped(root), unescaped(point)});
    }
  }
  return found;
}

// Works on the paths as text only. Another mount may cover a resulting name, so the FolderPlace
// constructor checks each one by identity.
std::vector<stdfs::path> other_names(const stdfs::path& path, const std::vector<Mount>& all) {
  // The mount `path` lies in: the one with the longest mount point, the last of equal ones.
  const Mount* inner = nullptr;
  for (const auto& mount : all) {
    if (!is_within(mount.point, path)) continue;
    if (inner == nullptr || mount.point.native().size() >= inner->point.native().size()) inner = &mount;
  }
  std::vector<stdfs::path> names;
  // A file system mounted whole is reached here under its own names.
  if (inner == nullptr || inner->root == "/") return names;
  // `inside` is the path within the file system. For the mount point itself the relative part is
  // ".", which leaves a trailing slash for the next line to remove.
  stdfs::path inside = (inner->root / path.lexically_relative(inner->point)).lexically_normal();
  if (!inside.has_filename() && inside.has_relative_path()) inside = inside.parent_path();
  // A folder of it mounted here: named where a mount of more of the same file system shows it.
  for (const auto& mount : all) {
    // A mount with the same root shows no more of the file system, so it gives no wider name.
    if (mount.device != inner->device || mount.root == inner->root || !is_within(mount.root, inner->root)) continue;
    // With `inside` as /src/a/x, a mount of "/" at /disk gives /disk/src/a/x.
    stdfs::path name = (mount.point / inside.lexically_relative(mount.root)).lexically_normal();
    if (!name.has_filename() && name.has_relative_path()) name = name.parent_path();
    if (name != path && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace tovik::util::fs

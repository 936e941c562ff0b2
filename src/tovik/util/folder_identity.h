#pragma once
// Which folder a path leads to, as the file system tells folders apart: its device and inode, and
// what a reused inode number cannot repeat, its birth time (statx) and the file system's generation
// number of the inode, each where the file system keeps it. Two identities name the same folder
// only while every part both have is equal; a folder deleted and made again, even under the freed
// inode number, has another. Identities belong to one host: its devices and inodes.
//
// Also the mounts this process sees, for the names under which a mounted folder is reached.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovik::util::fs {

struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<std::int64_t> birth_ns{};   // nanoseconds since the epoch; none where not kept
  std::optional<std::uint32_t> generation{};  // none where the file system gives none

  // "<device>:<inode>:<birth>:<generation>", "-" for a part that is not kept.
  std::string text() const;
  // The identity text() wrote; none for any other text.
  static std::optional<FolderIdentity> parse(const std::string& text);

  // The same device and inode, and each of birth and generation equal where both have it.
  bool same_folder(const FolderIdentity& other) const;
  // The same device and inode: maybe the same folder, maybe one made under its freed number.
  bool same_inode(const FolderIdentity& other) const { return device == other.device && inode == other.inode; }
};

// The identity of the folder `path` leads to (links followed); none when it is no folder or
// cannot be read.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// `path` made absolute and normal, links resolved as far as it exists; "a/b/" names "a/b".
std::filesystem::path real_folder_path(const std::filesystem::path& path);

// This host's name, which the identities read here belong to.
std::string host_name();

// One mount this process sees (/proc/self/mountinfo): the folder of its file system that is
// mounted (`root`, within that file system), where (`point`), and which file system (`device`).
struct Mount {
  std::string device;
  std::filesystem::path root;
  std::filesystem::path point;
};
std::vector<Mount> mounts();

// Where the folder at `path` (real, absolute) lies when it is reached through a bind mount of a
// folder: its names through the mounts of more of the same file system (for a folder bound from
// /src/a to /m, /m/x is /src/a/x). None for a folder of a file system mounted whole.
std::vector<std::filesystem::path> other_names(const std::filesystem::path& path, const std::vector<Mount>& all);

}  // namespace tovik::util::fs

#pragma once
// Which folder a path leads to, as the file system tells folders apart: the file system's own id
// (statfs's f_fsid, which file systems that have a UUID derive from it, so that a restart, a
// re-attached disk and a renamed host keep it), the inode, and what a reused inode number cannot
// repeat, its birth time (statx) and the file system's generation number of the inode, each where
// the file system keeps it. Two identities name the same folder only while every part both have
// is equal; a folder deleted and made again, even under the freed inode number, has another. No
// host name is part of it. An identity of the older form names the device number in place of the
// file system's id; it is still read, and counts only on the host and device it was made on.
//
// Also the mounts this process sees, for the names under which a mounted folder is reached.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovik::util::fs {

struct FolderIdentity {
  std::string file_system{};  // f_fsid in hex, or "dev<n>" where the file system gives none; empty in the older form
  dev_t device = 0;           // the device number: read with every identity, the only key of the older form
  ino_t inode = 0;
  std::optional<std::int64_t> birth_ns{};   // nanoseconds since the epoch; none where not kept
  std::optional<std::uint32_t> generation{};  // none where the file system gives none

  // "fs<file system>:<inode>:<birth>:<generation>", "-" for a part that is not kept; the older
  // form "<device>:<inode>:<birth>:<generation>" for an identity read in that form.
  std::string text() const;
  // The identity text() wrote, in either form; none for any other text.
  static std::optional<FolderIdentity> parse(const std::string& text);

  // Read in the older form, keyed by the device number.
  bool older_form() const { return file_system.empty(); }
  // The same file system (by its id where both have it, else by device) and inode, and each of
  // birth and generation equal where both have it.
  bool same_folder(const FolderIdentity& other) const;
  // The same file system and inode: maybe the same folder, maybe one made under its freed number.
  bool same_inode(const FolderIdentity& other) const;
};

// The identity of the folder `path` leads to (links followed); none when it is no folder or
// cannot be read.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);
// The identity of the folder open as `fd`: of what was opened, whatever its path leads to now.
std::optional<FolderIdentity> folder_identity_of(int fd);

// Whether the file system of `identity` is mounted here: for the older form, its device number
// among the mounts' (and this the host it was read on). An identity whose file system is not here
// (a store restored from another machine) cannot tell this host's folders apart.
bool file_system_here(const FolderIdentity& identity);

// The folders below `root` (no link followed, every file system entered) whose identity is one of
// `wanted`: each wanted index with where it was found.
std::map<std::size_t, std::filesystem::path> folders_below(const std::filesystem::path& root,
                                                           const std::vector<FolderIdentity>& wanted);

// `path` made absolute and normal, links resolved as far as it exists; "a/b/" names "a/b".
std::filesystem::path real_folder_path(const std::filesystem::path& path);

// This host's name: recorded beside a pin for people; identities of the older form belong to it.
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

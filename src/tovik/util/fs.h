#pragma once

// File-system building blocks: atomic replacement of a file, whole-file
// reads, an advisory lock between processes, and a walk of a source tree that
// never leaves its root.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tovik/util/folder_identity.h"

namespace tovik::util::fs {

// A failed file-system operation. The message is one line naming the path.
class FsError : public std::runtime_error {
 public:
  FsError(const std::string& message, std::filesystem::path path, std::error_code code = {});
  const std::filesystem::path& path() const { return path_; }
  std::error_code code() const { return code_; }
  bool not_found() const { return code_ == std::errc::no_such_file_or_directory; }

 private:
  std::filesystem::path path_;
  std::error_code code_;
};

// A file a walk found was replaced before it was read: the file opened by its path is another one
// (FileIdentity differs). Nothing of it is read.
class FileReplaced : public FsError {
 public:
  using FsError::FsError;
};

// FileLock could not be taken within its time-out.
class LockTimeout : public FsError {
 public:
  using FsError::FsError;
};

struct AtomicWriteOptions {
  // Mode of a file that does not exist yet; nullopt gives 0666 less the umask.
  // An existing target always keeps its own mode.
  std::optional<unsigned> new_file_mode{};
  // Write through the fixed sibling "<target>.tmp" instead of a unique temp
  // name, for files whose temp name is part of their contract. Callers must
  // hold a FileLock on the target, since two writers would share that name.
  bool fixed_temp_name = false;
};

// Replaces `target` with `bytes` so that readers and crashes see either the
// old or the new content, never a mix: temp file "<target>.tmp.<pid>-<random>"
// in the same folder (see temp_file_writer), fsync,
// rename over the target, fsync of the folder. On failure the target is
// untouched, the temp file removed, and FsError thrown.
void atomic_write(const std::filesystem::path& target, std::string_view bytes, const AtomicWriteOptions& options = {});

// As atomic_write, with the content produced piecewise: `produce` is called
// once with a sink that appends to the temp file. When `produce` throws, the
// target is untouched, the temp file removed and the exception passed on.
using ChunkSink = std::function<void(std::string_view)>;
void atomic_write_with(const std::filesystem::path& target, const std::function<void(const ChunkSink&)>& produce,
                       const AtomicWriteOptions& options = {});

// The process that writes (or wrote, when killed) the temp file of atomic_write named
// `name`: the pid in "<target>.tmp.<pid>-<random>"; nullopt for any other name.
std::optional<long long> temp_file_writer(std::string_view name);

// Which file a walk found, as the file system tells files apart. A read given it checks the file it
// opened (fstat) against it, so that a file or folder exchanged between the walk and the read is
// never read in the walked file's place: no name is trusted twice.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  static FileIdentity of(const struct ::stat& status) { return {status.st_dev, status.st_ino}; }
  bool operator==(const FileIdentity&) const = default;
};

// The whole content of `path`. Throws FsError (not_found() for a missing
// file) when it cannot be read, and FileReplaced when `walked` is given and the file opened is
// not that one.
std::string read_file(const std::filesystem::path& path, const std::optional<FileIdentity>& walked = std::nullopt);

// Creates `path` or truncates it, then writes `bytes` in place (no temporary file, so a reader
// may see it half written; for reports, not state). The folder must exist. Throws FsError.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the folder `root` and all below it, as std::filesystem::remove_all, with the files of
// its folders unlinked on every usable core: a tree of a hundred thousand files takes a single
// thread the better part of a second. Links are removed, never followed. Errors go to `ec`.
void remove_tree(const std::filesystem::path& root, std::error_code& ec);

// Whether `candidate` lies at or below `root`, comparing the components of both paths as given
// (callers normalise them first).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// At most the first `max_bytes` bytes of `path`; errors as read_file.
std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// The bytes the file system holding `path` (or its nearest existing parent) has free for this
// user: the most a download into it can hold. Unknown space counts as unbounded.
std::uint64_t free_bytes(const std::filesystem::path& path);

// "<target>.lock", the file a FileLock on `target` locks.
std::filesystem::path lock_path_for(const std::filesystem::path& target);

// Whether a FileLock excludes every other holder, or only exclusive ones.
enum class LockMode { Exclusive, Shared };

// An advisory lock (flock) on "<target>.lock", held for the object's
// lifetime: exclusive unless asked shared. It excludes other processes and
// other FileLocks in this process alike. The lock file is created when
// missing and never removed (removing it would let two holders lock
// different files).
class FileLock {
 public:
  // Blocks until the lock is taken, or throws LockTimeout after `timeout`.
  // Throws FsError when the lock file cannot be opened.
  explicit FileLock(const std::filesystem::path& target,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                    LockMode mode = LockMode::Exclusive);
  // The lock if it is free now, else nullopt.
  static std::optional<FileLock> try_lock(const std::filesystem::path& target);
  // Blocks until the folder `folder` itself (which must exist) is locked. No
  // lock file is made, so the folder holds nothing but its own content.
  static FileLock on_folder(const std::filesystem::path& folder);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  FileLock(std::filesystem::path lock_path, int fd) : lock_path_(std::move(lock_path)), fd_(fd) {}
  std::filesystem::path lock_path_;
  int fd_ = -1;
};

// A folder held open (close-on-exec) for the object's lifetime. What is read through it is the
// folder that was opened, whatever becomes of its path afterwards.
class OpenFolder {
 public:
  // Opens the absolute, normalised `folder` one component at a time from "/", following no
  // symbolic link on any component. Throws FsError: ELOOP when a component is a symbolic link,
  // ENOTDIR when one is not a folder, ENOENT when one is missing, EINVAL for a relative path or
  // one holding "." or "..".
  static OpenFolder open_without_links(const std::filesystem::path& folder);
  // The folder open as `fd` (which stays open), held by a descriptor of its own. Throws FsError.
  static OpenFolder duplicate(int fd);
  // The folder `below` (relative; "" or "." for the root itself) opened beneath the folder `root_fd`
  // by open_beneath, following no link and never out of it; the mounts inside it are entered.
  // Throws FsError: ELOOP when a component is a symbolic link, EXDEV when the path leaves it.
  static OpenFolder beneath(int root_fd, const std::string& below);

  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

  int fd() const { return fd_; }
  // The device and inode of the opened folder.
  struct ::stat status() const;
  // "/proc/self/fd/<fd>": the opened folder as a path, in this process and in a child that keeps
  // the descriptor open under the same number. A walk and the reads by it stay off the other
  // mounts inside the folder.
  std::filesystem::path through() const;
  // "/dev/fd/<fd>": the same, but a walk and the reads by it enter the mounts inside the folder
  // (a staged source's folders bound inside it are its own).
  std::filesystem::path through_with_mounts() const;

 private:
  explicit OpenFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A path that leads through a folder held open (OpenFolder::through() or through_with_mounts(),
// or a path below either): the folder's descriptor and the relative path below it ("" for the
// folder itself). None for any other path. What is read by such a path is resolved beneath the
// held folder by the kernel (open_beneath): never by the folder's name again, never out of it.
struct ThroughHeld {
  int fd = -1;
  std::string below;
  bool other_mounts = false;  // by through_with_mounts(): the mounts inside it are entered
};
std::optional<ThroughHeld> through_held(const std::filesystem::path& path);

// Opens the relative path `below` beneath the folder `root_fd` so that its resolution never leaves
// that folder: not by "..", not through a link that leads out of it (an absolute link is followed
// only to a target within the folder's own path), and unless `other_mounts`, not into another
// mount. With `links` false no component may be a link. Returns the descriptor, or -1 with errno
// set (EXDEV, ELOOP, ...).
int open_beneath(int root_fd, const std::string& below, int flags, bool links, bool other_mounts = false);

// `path` opened for reading (O_RDONLY | O_CLOEXEC | `flags`); through a held folder, beneath it
// and only as a regular file (EINVAL otherwise). -1 with errno when it cannot be.
int open_to_read(const std::filesystem::path& path, int flags = 0);

// The status of what `below` leads to beneath the folder `root_fd` (links followed as open_beneath
// follows them). None, with errno set, when there is none.
std::optional<struct ::stat> status_beneath(int root_fd, const std::string& below, bool other_mounts = false);

// The status of the file `path` leads to (links followed); through a held folder, of what it
// leads to beneath it (status_beneath). None, with errno set, when there is none.
std::optional<struct ::stat> file_status(const std::filesystem::path& path);

// `path` as a person knows it: one that leads through an opened folder (through(), or a path
// below it) by the name the folder has now; any other path as it is, and this one too when
// the descriptor is not open.
std::filesystem::path shown_path(const std::filesystem::path& path);

// Whether the mode bits of a file's status let this process read it, from its user and groups
// taken once at construction (no call per file). Access lists may grant more, so a "no" is a
// reason to try reading the file, not a verdict.
class ReadByMode {
 public:
  ReadByMode();
  bool permits(const struct ::stat& status) const;

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

// Whether the folder open as `fd` is one of `folders`, by the identity of what was opened (the
// folders a walk does not enter, WalkOptions::fenced). False when it cannot be examined.
bool is_one_of(int fd, const std::vector<FolderIdentity>& folders);

// What a folder entry is: from the type its listing gives (readdir's d_type) where the file
// system reports one, else from a status call on the entry in folder `dir_fd`, links not followed.
// Other also when that call fails.
enum class EntryKind { File, Directory, Link, Other };
EntryKind entry_kind(int dir_fd, const char* name, unsigned char listed_type);

// One file a walk found.
struct WalkedFile {
  std::string relative;  // to the root, "/" between components
  // The file's status (links followed), taken during the walk when the options ask for it;
  // nullopt otherwise and when the call failed.
  std::optional<struct ::stat> status{};
};

struct WalkEntry {
  std::filesystem::path path;  // root / relative
  std::string relative;        // to the root, "/" between components
  std::optional<struct ::stat> status{};  // as WalkedFile::status
};

// An entry a walk passes over that a reader may miss: a special file, or a link to a folder
// outside the root (a link to a folder inside it adds nothing: its files are walked where they lie).
// A walk of a held folder (through_held) also passes over the folders on which another file
// system, or another mount of one, is mounted (OtherMount): a code folder's files are its own.
// A walk given `fenced` folders also passes over each folder below the root that is one of them
// (FencedFolder), by the identity of the folder it opened: another project's pinned code folder
// moved or exchanged into the tree is not the tree's.
enum class PassedOver { Fifo, Socket, Device, FolderLinkOutside, OtherMount, FencedFolder };

struct WalkOptions {
  // Called with a directory's path relative to the root; true skips it.
  std::function<bool(const std::filesystem::path&)> skip_dir{};
  // Called with the relative path of each symbolic link to a regular file
  // that the walk refuses because the file lies outside the root.
  std::function<void(const std::filesystem::path&)> on_refused_link{};
  // Called with the relative path of each folder below the root that cannot
  // be listed (no permission, a path too long), and why.
  std::function<void(const std::filesystem::path&, const std::error_code&)> on_unreadable_dir{};
  // Called with the relative path of each entry of the kinds of PassedOver, and its kind.
  std::function<void(const std::filesystem::path&, PassedOver)> on_passed_over{};
  // Take each file's status as it is listed: a call relative to the open folder costs far
  // less than one that looks up the whole path again.
  bool with_status = false;
  // List no file, follow no link: a walk for what skip_dir sees of the folders.
  bool folders_only = false;
  // Folders not entered wherever the walk meets them (PassedOver::FencedFolder).
  std::vector<FolderIdentity> fenced{};
};

// The regular files under `root`, sorted by their relative POSIX path (byte
// order). Never leaves the root: a symbolic link is taken only when it points
// to a regular file inside the root, and directories are never entered
// through a link. Broken links, special files and unreadable folders (those
// that cannot be listed or searched) are skipped. Throws FsError when the root
// itself is not a readable directory.
std::vector<WalkEntry> walk(const std::filesystem::path& root, const WalkOptions& options = {});
// The same files without path objects, which cost more than the listing where a tree holds
// many thousand files.
std::vector<WalkedFile> walk_files(const std::filesystem::path& root, const WalkOptions& options = {});

}  // namespace tovik::util::fs

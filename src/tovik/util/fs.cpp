#include "tovik/util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "tovik/util/env.h"
#include "tovik/util/parallel.h"
#include "tovik/util/process.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"

namespace stdfs = std::filesystem;

namespace tovik::util::fs {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

[[noreturn]] void fail(const std::string& what, const stdfs::path& path, std::error_code code) {
  // The message names the path a person knows, not the held folder's descriptor path.
  throw FsError(what + " " + text::py_repr(shown_path(path).native()) + ": " + code.message(), path, code);
}

// Closes the descriptor and removes the temp file unless released.
class TempFile {
 public:
  TempFile(stdfs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const stdfs::path& path() const { return path_; }
  void close_checked(const stdfs::path& target) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot write", target, last_error());
  }
  void mark_renamed() { renamed_ = true; }

 private:
  stdfs::path path_;
  int fd_;
  bool renamed_ = false;
};

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(8, 'x');
  for (char& c : out) c = kChars[rng() % (sizeof kChars - 1)];
  return out;
}

TempFile create_temp(const stdfs::path& target, bool fixed_name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (fixed_name) {
    stdfs::path tmp = target;
    tmp += ".tmp";
    ::unlink(tmp.c_str());  // a stale temp (or a planted link) is replaced, never followed
    const int fd = ::open(tmp.c_str(), kFlags, 0666);
    if (fd < 0) fail("cannot write", target, last_error());
    return TempFile(tmp, fd);
  }
  for (int attempt = 0;; ++attempt) {
    stdfs::path tmp = target;
    // The writer's pid in the name tells a killed writer's leftover from a live one's file.
    tmp += ".tmp." + std::to_string(::getpid()) + "-" + random_suffix();
    const int fd = ::open(tmp.c_str(), kFlags, 0666);  // 0666 less the umask, as a plain open would
    if (fd >= 0) return TempFile(tmp, fd);
    if (errno != EEXIST || attempt > 100) fail("cannot write", target, last_error());
  }
}

void write_all(int fd, std::string_view data, const stdfs::path& target) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", target, last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_folder(const stdfs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename happened; a folder we cannot open cannot be synced
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool is_within(const stdfs::path& root, const stdfs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

std::optional<long long> temp_file_writer(std::string_view name) {
  const auto at = name.rfind(".tmp.");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view tag = name.substr(at + 5);
  const auto dash = tag.find('-');
  if (dash == std::string_view::npos || dash == 0 || tag.size() - dash - 1 != 8) return std::nullopt;
  const std::string_view pid = tag.substr(0, dash), random = tag.substr(dash + 1);
  if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (!std::all_of(random.begin(), random.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
    return std::nullopt;
  }
  return text::parse_int(pid);
}

void write_file(const stdfs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot write", path, last_error());
  try {
    write_all(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("cannot write", path, last_error());
}

FsError::FsError(const std::string& message, stdfs::path path, std::error_code code)
    : std::runtime_error(message), path_(std::move(path)), code_(code) {}

void atomic_write_with(const stdfs::path& target, const std::function<void(const ChunkSink&)>& produce,
                       const AtomicWriteOptions& options) {
  std::optional<unsigned> mode = options.new_file_mode;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  TempFile temp = create_temp(target, options.fixed_temp_name);
  if (mode && ::fchmod(temp.fd(), static_cast<mode_t>(*mode)) != 0) fail("cannot write", target, last_error());
  produce([&](std::string_view chunk) { write_all(temp.fd(), chunk, target); });
  if (::fsync(temp.fd()) != 0) fail("cannot write", target, last_error());
  temp.close_checked(target);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) fail("cannot replace", target, last_error());
  temp.mark_renamed();
  stdfs::path folder = target.parent_path();
  sync_folder(folder.empty() ? stdfs::path(".") : folder);
}

void atomic_write(const stdfs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  atomic_write_with(target, [&](const ChunkSink& sink) { sink(bytes); }, options);
}

int open_to_read(const stdfs::path& path, int flags) {
  const auto held = through_held(path);
  if (!held) return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  // The test seam of reads beneath a held folder (util/test_pause.h).
  pause_at("TOVIK_TEST_READ_PAUSE", held->below);
  const int fd = open_beneath(held->fd, held->below, O_RDONLY | O_CLOEXEC | O_NOCTTY | flags, true, held->other_mounts);
  if (fd < 0) return fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

namespace {

std::string read_up_to(const stdfs::path& path, std::size_t max_bytes, const std::optional<FileIdentity>& walked) {
  const int fd = open_to_read(path);
  if (fd < 0) fail("cannot read", path, last_error());
  std::string content;
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  if (walked && (!known || FileIdentity::of(info) != *walked)) {
    ::close(fd);
    throw FileReplaced("not read " + text::py_repr(shown_path(path).native()) +
                           ": it was replaced after its folder was walked",
                       path, {ESTALE, std::generic_category()});
  }
  // Sized from the file's own length up front: a large file read in chunks would be copied again
  // at each growth of the text. A file that grows meanwhile is still read to its end.
  if (known && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), max_bytes));
  }
  char buffer[65536];
  while (content.size() < max_bytes) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - content.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code code = last_error();
      ::close(fd);
      fail("cannot read", path, code);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::string read_file(const stdfs::path& path, const std::optional<FileIdentity>& walked) {
  return read_up_to(path, std::string::npos, walked);
}

std::string read_file_prefix(const stdfs::path& path, std::size_t max_bytes) {
  return read_up_to(path, max_bytes, std::nullopt);
}

stdfs::path lock_path_for(const stdfs::path& target) {
  stdfs::path lock = target;
  lock += ".lock";
  return lock;
}

namespace {

int open_lock_file(const stdfs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot open lock file", lock, last_error());
  return fd;
}

// flock once; true when taken, false when another holder has it.
bool flock_now(int fd, bool wait, const stdfs::path& lock, LockMode mode = LockMode::Exclusive) {
  const int kind = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, kind | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    const std::error_code code = last_error();
    ::close(fd);
    fail("cannot lock", lock, code);
  }
  return true;
}

}  // namespace

FileLock::FileLock(const stdfs::path& target, std::optional<std::chrono::milliseconds> timeout, LockMode mode)
    : lock_path_(lock_path_for(target)), fd_(open_lock_file(lock_path_)) {
  if (!timeout) {
    flock_now(fd_, true, lock_path_, mode);
    return;
  }
  // flock has no timed wait: poll with a short, growing pause.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(2);
  while (!flock_now(fd_, false, lock_path_, mode)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd_);
      fd_ = -1;
      throw LockTimeout("timed out waiting for lock " + text::py_repr(lock_path_.native()), lock_path_,
                        std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::optional<FileLock> FileLock::try_lock(const stdfs::path& target) {
  stdfs::path lock = lock_path_for(target);
  const int fd = open_lock_file(lock);
  if (!flock_now(fd, false, lock)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(std::move(lock), fd);
}

FileLock FileLock::on_folder(const stdfs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open folder", folder, last_error());
  flock_now(fd, true, folder);
  return FileLock(folder, fd);
}

FileLock::FileLock(FileLock&& other) noexcept : lock_path_(std::move(other.lock_path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    lock_path_ = std::move(other.lock_path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

bool is_one_of(int fd, const std::vector<FolderIdentity>& folders) {
  if (folders.empty()) return false;
  // The inode first: most folders are none of them, and a status call costs less than an identity.
  struct ::stat info {};
  if (::fstat(fd, &info) != 0) return false;
  const bool maybe = std::any_of(folders.begin(), folders.end(),
                                 [&](const FolderIdentity& one) { return one.inode == info.st_ino; });
  if (!maybe) return false;
  const auto identity = folder_identity_of(fd);
  return identity && std::any_of(folders.begin(), folders.end(),
                                 [&](const FolderIdentity& one) { return identity->same_folder(one); });
}

EntryKind entry_kind(int dir_fd, const char* name, unsigned char listed_type) {
  switch (listed_type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Directory;
    case DT_LNK: return EntryKind::Link;
    case DT_UNKNOWN: break;
    default: return EntryKind::Other;
  }
  struct stat info {};
  if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
  if (S_ISREG(info.st_mode)) return EntryKind::File;
  if (S_ISDIR(info.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(info.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

namespace {

// What the special entry `name` of the folder `dir_fd` is; nullopt for any other kind.
std::optional<PassedOver> special_kind(int dir_fd, const char* name, unsigned char listed_type) {
  mode_t type = 0;
  switch (listed_type) {
    case DT_FIFO: return PassedOver::Fifo;
    case DT_SOCK: return PassedOver::Socket;
    case DT_CHR:
    case DT_BLK: return PassedOver::Device;
    case DT_UNKNOWN: {
      struct stat info {};
      if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      type = info.st_mode;
      break;
    }
    default: return std::nullopt;
  }
  if (S_ISFIFO(type)) return PassedOver::Fifo;
  if (S_ISSOCK(type)) return PassedOver::Socket;
  if (S_ISCHR(type) || S_ISBLK(type)) return PassedOver::Device;
  return std::nullopt;
}

// The folder `path` opened for listing, never through a link; nullptr when it cannot be.
DIR* open_folder_here(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

}  // namespace

void remove_tree(const stdfs::path& root, std::error_code& ec) {
  ec.clear();
  // Every folder of the tree, parents before their children.
  std::vector<std::string> folders{root.native()};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    DIR* dir = open_folder_here(folders[i]);
    if (dir == nullptr) continue;  // a link, or unreadable: left to the final pass
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry_kind(::dirfd(dir), entry->d_name, entry->d_type) == EntryKind::Directory) {
        folders.push_back(folders[i] + '/' + entry->d_name);
      }
    }
    ::closedir(dir);
  }
  parallel::for_each_slice(
      folders.size(),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          DIR* dir = open_folder_here(folders[i]);
          if (dir == nullptr) continue;
          while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (entry_kind(::dirfd(dir), entry->d_name, entry->d_type) != EntryKind::Directory) {
              ::unlinkat(::dirfd(dir), entry->d_name, 0);
            }
          }
          ::closedir(dir);
        }
      },
      8, 16);
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) ::rmdir(folder->c_str());
  // Whatever is left (a file that appeared meanwhile, a folder that could not be read) and the
  // error, if any, as remove_all gives them.
  stdfs::remove_all(root, ec);
}

ReadByMode::ReadByMode() : uid_(::geteuid()), gid_(::getegid()) {
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    groups_.resize(static_cast<std::size_t>(count));
    groups_.resize(static_cast<std::size_t>(std::max(::getgroups(count, groups_.data()), 0)));
  }
}

bool ReadByMode::permits(const struct ::stat& status) const {
  if (uid_ == 0) return true;
  if (status.st_uid == uid_) return (status.st_mode & S_IRUSR) != 0;
  if (status.st_gid == gid_ || std::find(groups_.begin(), groups_.end(), status.st_gid) != groups_.end()) {
    return (status.st_mode & S_IRGRP) != 0;
  }
  return (status.st_mode & S_IROTH) != 0;
}

OpenFolder OpenFolder::open_without_links(const stdfs::path& folder) {
  const auto refuse = [&](int code) { fail("cannot open folder", folder, {code, std::generic_category()}); };
  if (!folder.is_absolute()) refuse(EINVAL);
  // O_PATH needs no read permission on the folders on the way, only the right to pass them.
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open("/", kFlags);
  if (fd < 0) refuse(errno);
  OpenFolder held(fd);
  for (const auto& component : folder.relative_path()) {
    const std::string& name = component.native();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") refuse(EINVAL);
    fd = ::openat(held.fd_, name.c_str(), kFlags);
    if (fd < 0) {
      const int error = errno;
      struct stat info {};
      // With O_PATH a link fails as "not a folder"; say what it is.
      if (error == ENOTDIR && ::fstatat(held.fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        refuse(ELOOP);
      }
      refuse(error);
    }
    held = OpenFolder(fd);
  }
  return held;
}

OpenFolder OpenFolder::duplicate(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) fail("cannot open folder", "/proc/self/fd/" + std::to_string(fd), last_error());
  OpenFolder held(own);
  struct stat info {};
  if (::fstat(own, &info) != 0 || !S_ISDIR(info.st_mode)) {
    fail("cannot open folder", held.through(), {ENOTDIR, std::generic_category()});
  }
  return held;
}

OpenFolder OpenFolder::beneath(int root_fd, const std::string& below) {
  const int fd = open_beneath(root_fd, below, O_PATH | O_DIRECTORY | O_CLOEXEC, false, true);
  if (fd < 0) fail("cannot open folder", below, last_error());
  return OpenFolder(fd);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

struct ::stat OpenFolder::status() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) fail("cannot examine folder", through(), last_error());
  return info;
}

stdfs::path OpenFolder::through() const { return "/proc/self/fd/" + std::to_string(fd_); }

stdfs::path OpenFolder::through_with_mounts() const { return "/dev/fd/" + std::to_string(fd_); }

std::optional<ThroughHeld> through_held(const stdfs::path& path) {
  // "/proc/self/fd/<digits>" or "/dev/fd/<digits>", then the path below the folder.
  const std::string& text = path.native();
  ThroughHeld held;
  std::size_t start = 0;
  for (const auto& [prefix, other_mounts] : {std::pair<std::string_view, bool>{"/proc/self/fd/", false},
                                            std::pair<std::string_view, bool>{"/dev/fd/", true}}) {
    if (!text.starts_with(prefix)) continue;
    start = prefix.size();
    held.other_mounts = other_mounts;
  }
  if (start == 0) return std::nullopt;
  std::size_t end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == start || end - start > 9 || (end < text.size() && text[end] != '/')) return std::nullopt;
  held.fd = std::stoi(text.substr(start, end - start));
  std::size_t below = end;
  while (below < text.size() && text[below] == '/') ++below;
  held.below = text.substr(below);
  while (!held.below.empty() && held.below.back() == '/') held.below.pop_back();
  return held;
}

int open_beneath(int root_fd, const std::string& below, int flags, bool links, bool other_mounts) {
  struct ::open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links ? 0 : RESOLVE_NO_SYMLINKS) |
                (other_mounts ? 0 : RESOLVE_NO_XDEV);
  const char* name = below.empty() ? "." : below.c_str();
  const int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, name, &how, sizeof how));
  if (fd >= 0 || errno != EXDEV || !links) return fd;
  // An absolute link: followed only where its target lies within the folder's own path, then
  // resolved beneath the folder again, with no further link.
  const int error = errno;
  const stdfs::path relative(below);
  const stdfs::path parent = relative.parent_path();
  const int parent_fd =
      open_beneath(root_fd, parent.native(), O_PATH | O_DIRECTORY | O_CLOEXEC, false, other_mounts);
  std::string target(4096, '\0');
  const ssize_t length = parent_fd < 0 ? -1
                                       : ::readlinkat(parent_fd, relative.filename().c_str(), target.data(),
                                                      target.size());
  if (parent_fd >= 0) ::close(parent_fd);
  std::error_code ec;
  const stdfs::path root = stdfs::read_symlink("/proc/self/fd/" + std::to_string(root_fd), ec);
  if (length <= 0 || ec || target[0] != '/') {
    errno = error;
    return -1;
  }
  target.resize(static_cast<std::size_t>(length));
  const stdfs::path inside = stdfs::path(target).lexically_normal();
  if (!is_within(root, inside) || inside == root) {
    errno = error;
    return -1;
  }
  return open_beneath(root_fd, inside.lexically_relative(root).native(), flags, false, other_mounts);
}

std::optional<struct ::stat> status_beneath(int root_fd, const std::string& below, bool other_mounts) {
  const int fd = open_beneath(root_fd, below, O_PATH | O_CLOEXEC, true, other_mounts);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  const int error = errno;
  ::close(fd);
  if (!known) {
    errno = error;
    return std::nullopt;
  }
  return info;
}

std::optional<struct ::stat> file_status(const stdfs::path& path) {
  const auto held = through_held(path);
  if (held) return status_beneath(held->fd, held->below, held->other_mounts);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

stdfs::path shown_path(const stdfs::path& path) {
  const auto held = through_held(path);
  if (!held) return path;
  std::error_code ec;
  stdfs::path shown = stdfs::read_symlink("/proc/self/fd/" + std::to_string(held->fd), ec);
  if (ec || shown.empty()) return path;
  if (!held->below.empty()) shown /= held->below;
  return shown;
}

std::vector<WalkedFile> walk_files(const stdfs::path& root, const WalkOptions& options) {
  // A held folder is walked by its descriptor alone: no name of it, or below it, is resolved but
  // beneath it by the kernel.
  const auto held = through_held(root);
  std::error_code ec;
  const stdfs::path real_root = held ? stdfs::path() : stdfs::canonical(root, ec);
  if (ec) fail("cannot walk", root, ec);
  if (!held && !stdfs::is_directory(real_root, ec)) {
    fail("cannot walk", root, std::make_error_code(std::errc::not_a_directory));
  }

  // Relative paths are kept as plain '/'-joined text until the end: a path object per step of a
  // walk over many thousand files costs more than the listing itself.
  std::string prefix = root.native();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  const auto full = [&prefix](const std::string& relative) { return prefix + relative; };

  using Found = WalkedFile;
  // The status of the file `name` in the open folder `dir_fd`, when the options ask for it.
  const auto status_of = [&options](int dir_fd, const char* name) -> std::optional<struct ::stat> {
    struct ::stat info {};
    if (!options.with_status || ::fstatat(dir_fd, name, &info, 0) != 0) return std::nullopt;
    return info;
  };

  // Every folder is opened beneath the root, opened once here, never through a link. A walk of a
  // held folder enters no other mount either, unless held with its mounts: what is mounted there
  // is another file system's.
  const bool stays = held && !held->other_mounts;
  const int root_fd = held ? open_beneath(held->fd, held->below, O_RDONLY | O_DIRECTORY | O_CLOEXEC, false, !stays)
                           : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) fail("cannot walk", root, last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const root_closer{root_fd};
  const auto open_listing = [&](const std::string& relative_dir) -> DIR* {
    const int fd = relative_dir.empty()
                       ? ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : open_beneath(root_fd, relative_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, false, !stays);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return dir;
  };

  // Folders still to list; each thread lists one at a time. Status calls are most of the cost
  // of a walk that takes them, so such a walk lists on every usable core; a plain listing is
  // cheap enough for one.
  std::mutex mutex;  // guards pending, listing, failure and the callbacks
  std::condition_variable changed;
  // A folder to list, with the folder it was listed in (device and inode; none for the root).
  struct Pending {
    std::string relative;
    dev_t parent_device = 0;
    ino_t parent_inode = 0;
  };
  std::vector<Pending> pending{Pending{}};
  std::size_t listing = 0;
  std::exception_ptr failure;
  const auto locked = [&mutex](auto&& call) {
    std::lock_guard lock(mutex);
    return call();
  };

  // A link below a held folder: taken when the kernel resolves it beneath the folder to a regular
  // file; one that leads out is told as the walk of a named folder tells it.
  const auto link_beneath = [&](int dir_fd, const char* name, std::string& relative, std::vector<Found>& files) {
    if (const auto target = status_beneath(root_fd, relative, !stays)) {
      // A link to a folder inside adds nothing: its files are walked where they lie.
      if (S_ISREG(target->st_mode)) {
        files.push_back({std::move(relative), options.with_status ? target : std::nullopt});
      }
      return;
    }
    struct ::stat info {};
    if (::fstatat(dir_fd, name, &info, 0) != 0) return;  // broken
    if (options.on_refused_link && S_ISREG(info.st_mode)) {
      locked([&] { options.on_refused_link(relative); });
    } else if (options.on_passed_over && S_ISDIR(info.st_mode)) {
      locked([&] { options.on_passed_over(relative, PassedOver::FolderLinkOutside); });
    }
  };

  // Whether the folder open as `fd` is one the walk does not enter, by the identity of what was
  // opened: whatever name it is found by, or was checked under before.
  const auto fenced = [&options](int fd) { return is_one_of(fd, options.fenced); };

  // Lists one folder into `files`, its subfolders into `folders`.
  const auto list = [&](const Pending& at, std::vector<Found>& files, std::vector<Pending>& folders) {
    const std::string& relative_dir = at.relative;
    // The test seam of reads beneath a held folder stops a walk too, just before it lists a folder.
    if (held && !relative_dir.empty()) pause_at("TOVIK_TEST_READ_PAUSE", relative_dir);
    DIR* dir = open_listing(relative_dir);
    // Opened by its path from the root again: a folder above it exchanged since it was listed
    // leads elsewhere, which the folder it lies in now tells. It is not listed, as one that cannot be.
    struct ::stat up {};
    if (dir != nullptr && !relative_dir.empty() && ::fstatat(::dirfd(dir), "..", &up, AT_SYMLINK_NOFOLLOW) == 0 &&
        (up.st_dev != at.parent_device || up.st_ino != at.parent_inode)) {
      ::closedir(dir);
      dir = nullptr;
      errno = ESTALE;
    }
    if (dir == nullptr && errno == EXDEV && stays) {
      if (options.on_passed_over) locked([&] { options.on_passed_over(relative_dir, PassedOver::OtherMount); });
      return;
    }
    if (dir != nullptr && !relative_dir.empty() && fenced(::dirfd(dir))) {
      ::closedir(dir);
      if (options.on_passed_over) locked([&] { options.on_passed_over(relative_dir, PassedOver::FencedFolder); });
      return;
    }
    // A folder that can be listed but not searched names files none of which can be read.
    if (dir != nullptr && ::faccessat(::dirfd(dir), ".", X_OK, AT_EACCESS) != 0) {
      const int error = errno;
      ::closedir(dir);
      dir = nullptr;
      errno = error;
    }
    if (dir == nullptr) {  // unreadable folder
      const std::error_code error = last_error();
      // A root that cannot be listed is no empty tree.
      if (relative_dir.empty()) fail("cannot walk", root, error);
      if (options.on_unreadable_dir) {
        locked([&] { options.on_unreadable_dir(relative_dir, error); });
      }
      return;
    }
    const std::string dir_prefix = relative_dir.empty() ? std::string() : relative_dir + '/';
    struct ::stat here {};
    if (::fstat(::dirfd(dir), &here) != 0) {
      const std::error_code error = last_error();
      ::closedir(dir);
      if (relative_dir.empty()) fail("cannot walk", root, error);
      if (options.on_unreadable_dir) locked([&] { options.on_unreadable_dir(relative_dir, error); });
      return;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string relative = dir_prefix + std::string(name);
      switch (entry_kind(::dirfd(dir), entry->d_name, entry->d_type)) {
        case EntryKind::File:
          if (!options.folders_only) files.push_back({std::move(relative), status_of(::dirfd(dir), entry->d_name)});
          break;
        case EntryKind::Directory:
          if (!options.skip_dir || !locked([&] { return options.skip_dir(relative); })) {
            folders.push_back({std::move(relative), here.st_dev, here.st_ino});
          }
          break;
        case EntryKind::Link: {
          if (options.folders_only) break;
          if (held) {
            link_beneath(::dirfd(dir), entry->d_name, relative, files);
            break;
          }
          std::error_code entry_ec;
          const stdfs::path target = stdfs::canonical(full(relative), entry_ec);
          if (entry_ec || !is_within(real_root, target)) {
            if (options.on_refused_link && !entry_ec && stdfs::is_regular_file(target, entry_ec)) {
              locked([&] { options.on_refused_link(relative); });
            } else if (options.on_passed_over && !entry_ec && stdfs::is_directory(target, entry_ec)) {
              locked([&] { options.on_passed_over(relative, PassedOver::FolderLinkOutside); });
            }
            break;
          }
          if (stdfs::is_regular_file(stdfs::status(target, entry_ec)) && !entry_ec) {
            files.push_back({std::move(relative), status_of(::dirfd(dir), entry->d_name)});
          }
          break;
        }
        case EntryKind::Other:
          if (options.on_passed_over) {
            if (const auto kind = special_kind(::dirfd(dir), entry->d_name, entry->d_type)) {
              locked([&] { options.on_passed_over(relative, *kind); });
            }
          }
          break;
      }
    }
    ::closedir(dir);
  };

  const auto lister = [&](std::vector<Found>& files) {
    std::vector<Pending> folders;
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !pending.empty() || listing == 0 || failure; });
      if (pending.empty() || failure) break;
      const Pending at = std::move(pending.back());
      pending.pop_back();
      ++listing;
      lock.unlock();
      try {
        list(at, files, folders);
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        lock.unlock();
      }
      lock.lock();
      for (auto& folder : folders) pending.push_back(std::move(folder));
      folders.clear();
      --listing;
      changed.notify_all();
    }
  };

  const unsigned threads = options.with_status ? std::clamp(process::usable_cores(), 1u, 8u) : 1u;
  std::vector<std::vector<Found>> found(threads);
  parallel::on_threads(threads, [&](unsigned t) { lister(found[t]); });
  if (failure) std::rethrow_exception(failure);

  std::vector<Found> files = std::move(found[0]);
  for (unsigned t = 1; t < threads; ++t) {
    files.insert(files.end(), std::make_move_iterator(found[t].begin()), std::make_move_iterator(found[t].end()));
  }
  std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) { return a.relative < b.relative; });
  return files;
}

std::vector<WalkEntry> walk(const stdfs::path& root, const WalkOptions& options) {
  std::vector<WalkedFile> files = walk_files(root, options);
  std::string prefix = root.native();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  // Path objects parse their text into components: for a large tree that costs as much as the
  // listing, so they are made on every core.
  std::vector<WalkEntry> entries(files.size());
  parallel::for_each_slice(files.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      entries[i] = {prefix + files[i].relative, std::move(files[i].relative), files[i].status};
    }
  });
  return entries;
}

std::uint64_t free_bytes(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  std::error_code ec;
  while (!at.empty() && !std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) {
    at = at.parent_path();
  }
  const auto space = std::filesystem::space(at.empty() ? "." : at, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return UINT64_MAX;
  return static_cast<std::uint64_t>(space.available);
}

}  // namespace tovik::util::fs

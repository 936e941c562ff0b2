#include "tovik/snapshot/dir_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tovik/snapshot/errors.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryPtr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

[[noreturn]] void fail(const std::string& what) { throw PayloadError("directory archive: " + what); }

void check(struct archive* a, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) fail(std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "error"));
}

la_ssize_t append_to_string(struct archive*, void* data, const void* buffer, size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Entries of `dir` sorted by name (byte order, which is code-point order for UTF-8).
std::vector<std::string> sorted_entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void add_member(struct archive* a, const stdfs::path& path, const std::string& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail("cannot read " + path.string() + ": " + std::strerror(errno));
  EntryPtr entry(archive_entry_new(), archive_entry_free);
  archive_entry_copy_stat(entry.get(), &st);
  const bool is_dir = S_ISDIR(st.st_mode);
  archive_entry_set_pathname(entry.get(), (is_dir ? name + "/" : name).c_str());
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) fail("cannot read link " + path.string());
    target.resize(static_cast<std::size_t>(n));
    archive_entry_set_symlink(entry.get(), target.c_str());
    archive_entry_set_size(entry.get(), 0);
  } else if (!S_ISREG(st.st_mode)) {
    archive_entry_set_size(entry.get(), 0);
  }
  check(a, archive_write_header(a, entry.get()), "write header");
  if (S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + path.string() + ": " + std::strerror(errno));
    char buffer[1 << 16];
    la_int64_t left = st.st_size;  // the size in the header, even when the file grows meanwhile
    while (left > 0) {
      const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(std::min<la_int64_t>(left, sizeof buffer)));
      if (n <= 0) {
        ::close(fd);
        fail("cannot read " + path.string());
      }
      if (archive_write_data(a, buffer, static_cast<std::size_t>(n)) < 0) {
        ::close(fd);
        check(a, ARCHIVE_FATAL, "write data");
      }
      left -= n;
    }
    ::close(fd);
  }
  if (is_dir) {
    for (const std::string& child : sorted_entries(path)) add_member(a, path / child, name + "/" + child);
  }
}

// The member's name as components below the root: leading "/" and "."
// components dropped; ".." refused. Empty for the root itself.
std::vector<std::string> member_components(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string part(name.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") fail("member " + std::string(name) + " climbs out through \"..\"");
    parts.push_back(part);
  }
  return parts;
}

// Whether `target`, read from the folder `parent` (components below the root),
// stays below the root.
bool link_stays_inside(const std::vector<std::string>& parent, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> where = parent;
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string part(target.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else {
      where.push_back(part);
    }
  }
  return true;
}

// Creates the folders of `parts` below `root`, refusing any that is not a real
// folder (a link laid down by an earlier member is never followed).
stdfs::path real_folder(const stdfs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  stdfs::path at = root;
  for (std::size_t i = 0; i < count; ++i) {
    at /= parts[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail("member path goes through " + parts[i] + ", which is not a folder");
    } else if (::mkdir(at.c_str(), 0755) != 0) {
      fail("cannot create folder " + at.string() + ": " + std::strerror(errno));
    }
  }
  return at;
}

// At most rwxr-xr-x; files keep owner read and write and lose every execute
// bit when the owner has none.
mode_t file_mode(mode_t stored) {
  mode_t mode = (stored & 0755) | 0600;
  if ((stored & S_IXUSR) == 0) mode &= ~static_cast<mode_t>(0111);
  return mode;
}

void extract_file(struct archive* a, const stdfs::path& target, struct archive_entry* entry) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) stdfs::remove_all(target);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + target.string() + ": " + std::strerror(errno));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = ARCHIVE_OK;
  la_int64_t end = 0;
  while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
    if (::pwrite(fd, block, size, offset) != static_cast<ssize_t>(size)) {
      ::close(fd);
      fail("cannot write " + target.string() + ": " + std::strerror(errno));
    }
  }
  if (rc != ARCHIVE_EOF || end > archive_entry_size(entry)) {
    ::close(fd);
    check(a, ARCHIVE_FATAL, "read data");
  }
  if (::ftruncate(fd, archive_entry_size(entry)) != 0 || ::fchmod(fd, file_mode(archive_entry_perm(entry))) != 0) {
    ::close(fd);
    fail("cannot finish " + target.string());
  }
  const struct timespec times[2] = {{archive_entry_mtime(entry), 0}, {archive_entry_mtime(entry), 0}};
  ::futimens(fd, times);
  ::close(fd);
}

void extract_all(struct archive* a, const stdfs::path& root) {
  struct archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const std::vector<std::string> parts = member_components(name);
    if (archive_entry_hardlink(entry) != nullptr) fail("member " + name + " is a hard link");
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      real_folder(root, parts, parts.size());
      continue;
    }
    if (parts.empty()) fail("member " + name + " names the root but is not a folder");
    const stdfs::path parent = real_folder(root, parts, parts.size() - 1);
    const stdfs::path target = parent / parts.back();
    if (type == AE_IFREG) {
      extract_file(a, target, entry);
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      const std::vector<std::string> folder(parts.begin(), parts.end() - 1);
      if (link == nullptr || !link_stays_inside(folder, link)) fail("member " + name + " is a link leading outside");
      if (stdfs::exists(stdfs::symlink_status(target))) stdfs::remove_all(target);
      if (::symlink(link, target.c_str()) != 0) fail("cannot create link " + target.string() + ": " + std::strerror(errno));
    } else {
      fail("member " + name + " is a device, FIFO or socket");
    }
  }
  if (rc != ARCHIVE_EOF) check(a, ARCHIVE_FATAL, "read");
}

// Every link below `root` resolves, through the links already on disk, to a place below `root`.
void check_links_inside(const stdfs::path& root) {
  const stdfs::path real_root = stdfs::canonical(root);
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    const stdfs::path resolved = stdfs::weakly_canonical(it->path());
    const auto rel = resolved.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..") fail("link " + it->path().filename().string() + " leads outside");
  }
}

stdfs::path unique_sibling(const stdfs::path& dir, std::string_view tag) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const stdfs::path candidate =
        dir.parent_path() / ("." + dir.filename().string() + "." + std::string(tag) + "-" + std::to_string(random()));
    if (!stdfs::exists(stdfs::symlink_status(candidate))) return candidate;
  }
  fail("no free temporary name beside " + dir.string());
}

}  // namespace

std::string dump_dir(const stdfs::path& dir) {
  if (!stdfs::exists(stdfs::symlink_status(dir))) return {};
  ArchivePtr a(archive_write_new(), archive_write_free);
  std::string out;
  check(a.get(), archive_write_set_format_pax(a.get()), "pax format");
  check(a.get(), archive_write_add_filter_gzip(a.get()), "gzip filter");
  check(a.get(), archive_write_set_filter_option(a.get(), "gzip", "compression-level", "9"), "gzip level");
  check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1), "block size");
  check(a.get(), archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr), "open");
  add_member(a.get(), dir, ".");
  check(a.get(), archive_write_close(a.get()), "close");
  return out;
}

void load_dir(const stdfs::path& target_dir, std::string_view raw) {
  if (raw.empty()) return;
  const stdfs::path dir = target_dir.lexically_normal().has_filename() ? target_dir.lexically_normal()
                                                                        : target_dir.lexically_normal().parent_path();
  stdfs::create_directories(dir.parent_path());
  const stdfs::path staging = unique_sibling(dir, "restore");
  stdfs::create_directory(staging);
  try {
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    check(a.get(), archive_read_open_memory(a.get(), raw.data(), raw.size()), "open");
    extract_all(a.get(), staging);
    check_links_inside(staging);
    ::chmod(staging.c_str(), 0755);
    if (stdfs::exists(stdfs::symlink_status(dir))) {
      const stdfs::path old = unique_sibling(dir, "old");
      stdfs::rename(dir, old);
      try {
        stdfs::rename(staging, dir);
      } catch (...) {
        stdfs::rename(old, dir);
        throw;
      }
      std::error_code ignored;
      stdfs::remove_all(old, ignored);
    } else {
      stdfs::rename(staging, dir);
    }
  } catch (...) {
    std::error_code ignored;
    stdfs::remove_all(staging, ignored);
    throw;
  }
}

}  // namespace tovik::snapshot

/*
 * Packs a folder into a gzip-compressed tar and restores such an archive over a folder. Writing
 * walks the tree depth first in sorted order, streams the bytes to a sink and, alongside, hashes
 * what the members hold; SQLite databases go in as consistent copies without their companion
 * files. Restoring unpacks into a staging folder inside the target, under limits derived from the
 * archive's size, then checks the links and only then swaps the entries in by renaming. An archive
 * refused while unpacking or checking therefore leaves the target's own entries as they were.
 */
#include "tovik/snapshot/dir_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "tovik/layout/store_files.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/limits.h"
#include "tovik/snapshot/spool.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/sqlite.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryPtr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

[[noreturn]] void fail(const std::string& what) { throw PayloadError("directory archive: " + what); }

// Warnings pass; only results below ARCHIVE_WARN throw. Callers that already know of a failure
// pass ARCHIVE_FATAL to throw with libarchive's own message.
void check(struct archive* a, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) fail(std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "error"));
}

// Where libarchive's output goes; an exception of the sink waits here until libarchive returned.
struct SinkTarget {
  const std::function<void(std::string_view)>* sink;
  std::exception_ptr error;
};

// libarchive is C code that an exception must not unwind through. The exception is parked in the
// target and -1 makes the write fail; write_dir_archive later rethrows the parked one.
la_ssize_t to_sink(struct archive*, void* data, const void* buffer, size_t length) {
  auto& target = *static_cast<SinkTarget*>(data);
  try {
    (*target.sink)(std::string_view(static_cast<const char*>(buffer), length));
  } catch (...) {
    target.error = std::current_exception();
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

bool is_internal(std::string_view name) { return name.starts_with(layout::SNAPSHOT_PREFIX); }

// A write in progress, or what a killed one left: never part of what the folder holds.
bool is_atomic_write_temp(std::string_view name) { return util::fs::temp_file_writer(name).has_value(); }

// Entries of `dir` sorted by name (byte order, which is code-point order for UTF-8).
std::vector<std::string> sorted_entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The length is given because the header's 16th byte is a NUL, at which a plain literal would be
// cut off.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr std::array<std::string_view, 3> kSqliteCompanions = {"-wal", "-shm", "-journal"};

bool has_sqlite_header(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char head[16];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // A file shorter than the header, or one that cannot be opened, counts as no database.
  return n == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == kSqliteHeader;
}

// The regular files of a folder listing that are SQLite databases: by their
// header, or by a write-ahead log beside them (a new database may have
// everything in its log still).
std::set<std::string> sqlite_databases(const stdfs::path& dir, const std::vector<std::string>& names) {
  std::set<std::string> found;
  const std::set<std::string> all(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    // lstat keeps links out: a link to a database is archived as a link, not as a copy of the
    // database.
    if (::lstat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (all.contains(name + "-wal") || has_sqlite_header(dir / name)) found.insert(name);
  }
  return found;
}

// Writes members and the digest of what they hold.
struct ArchiveWriter {
  struct archive* a;
  stdfs::path spool_home;
  // Covers names, types, permission bits, link targets and file bytes, but not times or owners.
  // Touching a file thus changes the archive but not this digest.
  util::hash::Sha256 content;

  void note(char type, const std::string& name, mode_t mode, std::string_view extra) {
    // The NULs and the length of `extra` mark where each field ends, so different members cannot
    // run together into the same bytes. A 5-byte file "./a.txt" with mode 0644 gives "f./a.txt",
    // "420" (the mode in decimal), "1" (the length of "5"), each closed by a NUL, then "5".
    const std::string head = std::string(1, type) + name + '\0' + std::to_string(mode & 07777) + '\0' +
                             std::to_string(extra.size()) + '\0';
    content.update(head);
    content.update(extra);
  }

  void write_file_data(int fd, const stdfs::path& path, la_int64_t size) {
    char buffer[1 << 16];
    la_int64_t left = size;  // the size in the header, even when the file grows meanwhile
    while (left > 0) {
      const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(std::min<la_int64_t>(left, sizeof buffer)));
      // Zero means the file shrank after its size went into the header; the member cannot be
      // completed, so the whole archive fails.
      if (n <= 0) {
        ::close(fd);
        fail("cannot read " + path.string());
      }
      content.update(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (archive_write_data(a, buffer, static_cast<std::size_t>(n)) < 0) {
        ::close(fd);
        check(a, ARCHIVE_FATAL, "write data");
      }
      left -= n;
    }
    ::close(fd);
  }

  // `source` holds the content; `path` gives the member its stat (they differ for a database copy).
  void add_member(const stdfs::path& path, const std::string& name, bool top, const stdfs::path* source = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail("cannot read " + path.string() + ": " + std::strerror(errno));
    if (source != nullptr) {
      struct stat copy {};
      if (::stat(source->c_str(), &copy) != 0) fail("cannot read the copy of " + path.string());
      // The header must announce the bytes that will follow, which are the copy's; mode and times
      // stay those of the original.
      st.st_size = copy.st_size;
    }
    EntryPtr entry(archive_entry_new(), archive_entry_free);
    archive_entry_copy_stat(entry.get(), &st);
    const bool is_dir = S_ISDIR(st.st_mode);
    archive_entry_set_pathname(entry.get(), (is_dir ? name + "/" : name).c_str());
    if (S_ISLNK(st.st_mode)) {
      // The buffer starts from the size lstat gave; the length readlink returns then decides what
      // is kept.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) fail("cannot read link " + path.string());
      target.resize(static_cast<std::size_t>(n));
      archive_entry_set_symlink(entry.get(), target.c_str());
      archive_entry_set_size(entry.get(), 0);
      note('l', name, st.st_mode, target);
    } else if (!S_ISREG(st.st_mode)) {
      archive_entry_set_size(entry.get(), 0);
      note(is_dir ? 'd' : 'o', name, st.st_mode, {});
    } else {
      note('f', name, st.st_mode, std::to_string(st.st_size));
    }
    check(a, archive_write_header(a, entry.get()), "write header");
    // A tar member's data follows its header directly, so it is written before anything else
    // enters the archive.
    if (S_ISREG(st.st_mode)) {
      const stdfs::path& from = source != nullptr ? *source : path;
      const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) fail("cannot open " + from.string() + ": " + std::strerror(errno));
      write_file_data(fd, from, st.st_size);
    }
    if (!is_dir) return;
    std::vector<std::string> children = sorted_entries(path);
    // The snapshot layer's own entries are left out at the top level only, where restores create
    // them; temporary files are left out at every depth.
    std::erase_if(children, [top](const std::string& child) {
      return (top && is_internal(child)) || is_atomic_write_temp(child);
    });
    const std::set<std::string> databases = sqlite_databases(path, children);
    for (const std::string& child : children) {
      const bool companion = std::any_of(kSqliteCompanions.begin(), kSqliteCompanions.end(), [&](auto suffix) {
        // Skipped only beside its database: "x.db-wal" goes when "x.db" is one, while a lone
        // "notes-wal" is archived as an ordinary file. The copy already includes what the log
        // held, and a log from another moment would not match it.
        return child.ends_with(suffix) && databases.contains(child.substr(0, child.size() - suffix.size()));
      });
      if (companion) continue;
      if (databases.contains(child)) {
        add_database(path / child, name + "/" + child);
      } else {
        add_member(path / child, name + "/" + child, false);
      }
    }
  }

  void add_database(const stdfs::path& path, const std::string& name) {
    // `copy` has to live until add_member returns, since the member's bytes are read from it.
    SpoolFile copy(spool_home, "sqlite-copy");
    try {
      // The copy is made by SQLite and not byte by byte, because another connection may be writing
      // while the file is read.
      util::sqlite::Connection source(path.string(), {.access = util::sqlite::Access::ReadOnly});
      source.copy_to(copy.path());
    } catch (const util::sqlite::Error& e) {
      fail("cannot take a consistent copy of the database " + path.string() + ": " + e.what());
    }
    add_member(path, name, false, &copy.path());
  }
};

// The member's name as components below the root: leading "/" and "."
// components dropped; ".." refused. Empty for the root itself.
std::vector<std::string> member_components(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "./a//b/" gives {"a", "b"}. Running up to start == size covers a name without a trailing slash
  // and an empty one alike.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string part(name.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where it would stay below the root, as in "a/../b".
    if (part == "..") fail("member " + std::string(name) + " climbs out through \"..\"");
    parts.push_back(part);
  }
  return parts;
}

// Whether `target`, read from the folder `parent` (components below the root),
// stays below the root.
bool link_stays_inside(const std::vector<std::string>& parent, std::string_view target) {
  // Works on the text alone: from {a, b}, "../../c" ends at {c} and passes, while "../../../c"
  // finds nothing left to pop. Links met on the way are not resolved here; check_links_inside does
  // that once all members are on disk.
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> where = parent;
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string part(target.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Tested at each step, so a target that leaves the root and comes back in is refused too.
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
  // `count` lets a caller create just the parents of a member (size - 1) or the full path.
  stdfs::path at = root;
  for (std::size_t i = 0; i < count; ++i) {
    at /= parts[i];
    struct stat st {};
    // lstat reports a link as a link, so one that points to a folder fails the test below instead
    // of being walked through.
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
  // 0777 becomes 0755 and 0640 stays. 0611 becomes 0600, because without owner execute the other
  // execute bits go as well. Set-user-ID and similar bits are dropped by the mask.
  mode_t mode = (stored & 0755) | 0600;
  if ((stored & S_IXUSR) == 0) mode &= ~static_cast<mode_t>(0111);
  return mode;
}

void extract_file(struct archive* a, const stdfs::path& target, struct archive_entry* entry) {
  struct stat st {};
  // A name may occur twice in an archive. The later member wins: a regular file is truncated and
  // rewritten, anything else is removed first.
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
    // Blocks carry their own offsets and may skip the holes of a sparse file, hence pwrite;
    // skipped ranges read as zeros.
    if (::pwrite(fd, block, size, offset) != static_cast<ssize_t>(size)) {
      ::close(fd);
      fail("cannot write " + target.string() + ": " + std::strerror(errno));
    }
  }
  // Data past the declared size is refused, because the budget in extract_all counted the declared
  // size only.
  if (rc != ARCHIVE_EOF || end > archive_entry_size(entry)) {
    ::close(fd);
    check(a, ARCHIVE_FATAL, "read data");
  }
  // ftruncate extends the file over a hole at its end. fchmod sets the mode exactly, whereas the
  // mode given to open is subject to the umask.
  if (::ftruncate(fd, archive_entry_size(entry)) != 0 || ::fchmod(fd, file_mode(archive_entry_perm(entry))) != 0) {
    ::close(fd);
    fail("cannot finish " + target.string());
  }
  // Set after the last write, which would move the time again. Whole seconds only, and a failure
  // here is ignored.
  const struct timespec times[2] = {{archive_entry_mtime(entry), 0}, {archive_entry_mtime(entry), 0}};
  ::futimens(fd, times);
  ::close(fd);
}

// Extracts every member below `root`; the files' sizes may add up to at most `budget` bytes, and
// there may be at most `max_members` members.
void extract_all(struct archive* a, const stdfs::path& root, std::uint64_t budget, std::uint64_t max_members) {
  struct archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  std::uint64_t extracted = 0;
  std::uint64_t members = 0;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    // Folders and the root's own entry count too, so a flood of empty members hits the limit
    // although it adds nothing to the budget.
    if (++members > max_members) {
      fail("it holds more than " + std::to_string(max_members) + " members, far more than its size allows");
    }
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const std::vector<std::string> parts = member_components(name);
    if (archive_entry_hardlink(entry) != nullptr) fail("member " + name + " is a hard link");
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      // The root's entry "./" has no parts and creates nothing. Folders get the fixed mode from
      // real_folder, not the stored one.
      real_folder(root, parts, parts.size());
      continue;
    }
    if (parts.empty()) fail("member " + name + " names the root but is not a folder");
    const stdfs::path parent = real_folder(root, parts, parts.size() - 1);
    const stdfs::path target = parent / parts.back();
    if (type == AE_IFREG) {
      // Added up before the data is unpacked, so an oversized member fails before its bytes reach
      // the disk. A negative size counts as 0 instead of wrapping to a huge unsigned value.
      extracted += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
      if (extracted > budget) {
        fail("its files unpack to more than " + std::to_string(budget >> 20) + " MiB, far more than its size allows");
      }
      extract_file(a, target, entry);
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      // A relative link is read from the folder that contains it, so the last component is left
      // out.
      const std::vector<std::string> folder(parts.begin(), parts.end() - 1);
      if (link == nullptr || !link_stays_inside(folder, link)) fail("member " + name + " is a link leading outside");
      // symlink fails on an existing name. symlink_status also sees a dangling link, which a plain
      // exists would miss.
      if (stdfs::exists(stdfs::symlink_status(target))) stdfs::remove_all(target);
      if (::symlink(link, target.c_str()) != 0) fail("cannot create link " + target.string() + ": " + std::strerror(errno));
    } else {
      fail("member " + name + " is a device, FIFO or socket");
    }
  }
  // Any end other than EOF means a damaged or cut-off archive; without this it would pass for a
  // complete one.
  if (rc != ARCHIVE_EOF) check(a, ARCHIVE_FATAL, "read");
}

// Every link below `root` resolves, through the links already on disk, to a place below `root`.
void check_links_inside(const stdfs::path& root) {
  // Catches links that pass one by one but escape together: with "d/l" pointing to "..", a link
  // "x" to "d/l/.." reads as "d" in the text, yet on disk it leads to the root's parent. The root
  // is made canonical so both sides compare as real paths.
  const stdfs::path real_root = stdfs::canonical(root);
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    const stdfs::path resolved = stdfs::weakly_canonical(it->path());
    const auto rel = resolved.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..") fail("link " + it->path().filename().string() + " leads outside");
  }
}

// A name for a new entry of `dir` that the snapshot layer owns.
stdfs::path unique_internal(const stdfs::path& dir, std::string_view tag) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name carries the snapshot layer's prefix, so own_entries and the archive writer pass
    // over it. Only the name is chosen here; the caller creates the folder.
    std::string name = layout::snapshot_internal_name(tag);
    name.append("-").append(std::to_string(random()));
    const stdfs::path candidate = dir / name;
    if (!stdfs::exists(stdfs::symlink_status(candidate))) return candidate;
  }
  fail("no free temporary name in " + dir.string());
}

// Used for cleanup, where an error must not replace the exception under way or fail a finished
// restore.
void remove_quietly(const stdfs::path& path) {
  std::error_code ignored;
  stdfs::remove_all(path, ignored);
}

// The entries of `dir` that are not the snapshot layer's own.
std::vector<std::string> own_entries(const stdfs::path& dir) {
  std::vector<std::string> names = sorted_entries(dir);
  // Staging and the folder aside lie inside `dir` itself; without this filter swap_in would try to
  // move them into each other.
  std::erase_if(names, [](const std::string& name) { return is_internal(name); });
  return names;
}

// Moves the entries of `staging` into `dir` in place of dir's own entries,
// which go to a folder aside first; on failure everything moves back.
void swap_in(const stdfs::path& dir, const stdfs::path& staging) {
  const stdfs::path aside = unique_internal(dir, "replaced");
  stdfs::create_directory(aside);
  std::vector<std::string> moved_out, moved_in;
  try {
    for (const auto& name : own_entries(dir)) {
      stdfs::rename(dir / name, aside / name);
      // Noted only after the rename succeeded, so the lists hold exactly the moves to undo.
      moved_out.push_back(name);
    }
    for (const auto& name : own_entries(staging)) {
      stdfs::rename(staging / name, dir / name);
      moved_in.push_back(name);
    }
  } catch (...) {
    std::error_code ignored;
    // New entries leave first, which frees the names that the old ones return to.
    for (const auto& name : moved_in) stdfs::rename(dir / name, staging / name, ignored);
    for (const auto& name : moved_out) stdfs::rename(aside / name, dir / name, ignored);
    remove_quietly(aside);
    throw;
  }
  remove_quietly(aside);
}

using OpenArchive = std::function<int(struct archive*)>;

void load_archive(const stdfs::path& target_dir, std::uint64_t archive_bytes, const OpenArchive& open) {
  // An empty archive stands for no content: the target is neither created nor changed.
  if (archive_bytes == 0) return;
  // A trailing slash would leave the path without a file name; "data/" becomes "data".
  const stdfs::path dir = target_dir.lexically_normal().has_filename() ? target_dir.lexically_normal()
                                                                        : target_dir.lexically_normal().parent_path();
  stdfs::create_directories(dir);
  // What a killed restore left behind.
  for (const auto& name : sorted_entries(dir)) {
    if (name.starts_with(layout::snapshot_internal_name("restore-")) ||
        name.starts_with(layout::snapshot_internal_name("replaced-"))) {
      remove_quietly(dir / name);
    }
  }
  // Inside the target, so that swap_in can rename between folders of one filesystem instead of
  // copying.
  const stdfs::path staging = unique_internal(dir, "restore");
  stdfs::create_directory(staging);
  try {
    ArchivePtr a(archive_read_new(), archive_read_free);
    // Only gzip and tar are enabled, so libarchive does not try its other formats on the input.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    check(a.get(), open(a.get()), "open");
    // Both limits follow from the compressed size, which bounds what a small archive can unpack
    // to.
    extract_all(a.get(), staging, max_unpacked_bytes(archive_bytes), max_unpacked_members(archive_bytes));
    // Has to come after the last member, since a later link can change where an earlier one leads,
    // and before the swap makes any of them visible.
    check_links_inside(staging);
    swap_in(dir, staging);
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
  remove_quietly(staging);
}

}  // namespace

std::optional<std::string> write_dir_archive(const stdfs::path& dir, const std::function<void(std::string_view)>& sink,
                                             const stdfs::path& spool_home) {
  // A missing folder gives nullopt without a call to the sink, which differs from an empty folder:
  // that one yields an archive with just the root entry.
  if (!stdfs::exists(stdfs::symlink_status(dir))) return std::nullopt;
  ArchivePtr a(archive_write_new(), archive_write_free);
  check(a.get(), archive_write_set_format_pax(a.get()), "pax format");
  check(a.get(), archive_write_add_filter_gzip(a.get()), "gzip filter");
  check(a.get(), archive_write_set_filter_option(a.get(), "gzip", "compression-level", "9"), "gzip level");
  // Keeps libarchive from padding the last block, so the output ends where the gzip stream does.
  check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1), "block size");
  SinkTarget target{&sink, nullptr};
  check(a.get(), archive_write_open(a.get(), &target, nullptr, to_sink, nullptr), "open");
  // Without a spool home the database copies are spooled in `dir` itself.
  ArchiveWriter writer{a.get(), spool_home.empty() ? dir : spool_home, {}};
  try {
    writer.add_member(dir, ".", /*top=*/true);
    // Closed explicitly because closing still sends the tail of the stream to the sink, and a
    // failure there has to surface.
    check(a.get(), archive_write_close(a.get()), "close");
  } catch (...) {
    // The sink's own exception goes first; the PayloadError caught here would only say that a
    // write failed.
    if (target.error) std::rethrow_exception(target.error);
    throw;
  }
  if (target.error) std::rethrow_exception(target.error);
  return writer.content.hex();
}

std::string dump_dir(const stdfs::path& dir) {
  std::string out;
  // A missing folder leaves the string empty, which load_dir in turn takes as nothing to restore.
  write_dir_archive(dir, [&out](std::string_view bytes) { out.append(bytes); });
  return out;
}

void load_dir_from(const stdfs::path& dir, const stdfs::path& archive) {
  const auto bytes = stdfs::file_size(archive);
  // The file is read in 64 KiB blocks, so the archive is not held in memory whole.
  load_archive(dir, bytes, [&](struct archive* a) { return archive_read_open_filename(a, archive.c_str(), 1 << 16); });
}

void load_dir(const stdfs::path& dir, std::string_view raw) {
  load_archive(dir, raw.size(), [&](struct archive* a) { return archive_read_open_memory(a, raw.data(), raw.size()); });
}

}  // namespace tovik::snapshot

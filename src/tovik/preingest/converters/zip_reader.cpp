/*
 * Both entry points open a libarchive reader, one over a file descriptor and one over bytes in
 * memory, and hand it to read_all, which walks the headers once in archive order. A member passes
 * the count, name and type checks before the caller's `wanted` is asked about it. Its data then
 * comes in pieces of at most 64 KiB, each held against the member limit and charged to the shared
 * FileBudget before it is kept. A failure leaves as an exception, so a caller gets the whole list
 * or nothing.
 */
#include "tovik/preingest/converters/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::preingest::converters {
namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Backslashes count as separators, so "a\..\b" is refused like "a/../b". Only a whole ".."
// component matters: "a..b" passes. An empty name is refused too, which is also what a null
// pathname becomes in read_all.
bool escapes(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  if (name.size() > 1 && name[1] == ':') return true;  // a drive letter
  std::string normalised(name);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  for (const auto part : util::text::split(normalised, "/")) {
    if (part == "..") return true;
  }
  return false;
}

std::string member_too_large(const std::string& name, std::size_t limit) {
  return "archive member " + name + " is larger than " + std::to_string(limit >> 20) + " MiB uncompressed";
}

std::vector<ZipMember> read_all(archive* a, const ZipLimits& limits,
                                const std::function<bool(std::string_view)>& wanted, FileBudget& budget) {
  const std::size_t max_member_bytes = budget.limits().max_member_bytes;
  std::vector<ZipMember> members;
  std::size_t count = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Only codes below ARCHIVE_WARN end the read; a header that merely drew a warning is still
    // used.
    if (rc < ARCHIVE_WARN) throw ConversionError(std::string("unreadable archive: ") + archive_error_string(a));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    // Counted before the type and `wanted` are looked at, so folders and skipped members use up
    // the limit as well: with max_members 2, the third header throws.
    if (++count > limits.max_members) {
      throw ConversionError("archive holds more than " + std::to_string(limits.max_members) + " members");
    }
    if (escapes(name)) throw ConversionError("archive member escapes the archive: " + name);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    // A hard link can carry the type of a regular file, hence the separate test for a link target.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      throw ConversionError("archive member is a link or special file: " + name);
    }
    const bool keep = wanted(name);
    if (!keep && !limits.inflate_all) {
      if (archive_read_data_skip(a) != ARCHIVE_OK) {
        throw ConversionError("unreadable archive member " + name + ": " + archive_error_string(a));
      }
      continue;
    }
    // Refuses an oversized member before any of it is inflated. The size may be absent or wrong,
    // so the loop below counts the real bytes again.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(max_member_bytes)) {
      throw ConversionError(member_too_large(name, max_member_bytes));
    }
    ZipMember member{name, {}};
    std::size_t member_size = 0;
    char buffer[65536];
    while (true) {
      const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) throw ConversionError("unreadable archive member " + name + ": " + archive_error_string(a));
      const auto size = static_cast<std::size_t>(n);
      member_size += size;
      // Checked before the append, so member.bytes cannot grow past the limit. The budget is
      // charged for members that are inflated but not kept, too.
      if (member_size > max_member_bytes) throw ConversionError(member_too_large(name, max_member_bytes));
      budget.count_inflated(size);
      budget.check();
      if (keep) {
        member.bytes.append(buffer, size);
      }
    }
    if (keep) members.push_back(std::move(member));
  }
  return members;
}

ArchivePtr new_reader() {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(a.get());
  return a;
}

}  // namespace

std::vector<ZipMember> read_zip(const std::filesystem::path& file, const ZipLimits& limits,
                                const std::function<bool(std::string_view)>& wanted, FileBudget& budget) {
  // Opened as every source file is (beneath a held folder, where it lies in one), held while read.
  const int fd = util::fs::open_to_read(file);
  if (fd < 0) throw ConversionError("unreadable archive: " + std::generic_category().message(errno));
  // Declared before the reader so that it is destroyed after it: libarchive leaves a descriptor it
  // was given open, and the reader is freed while that descriptor is still valid.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  ArchivePtr a = new_reader();
  if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK) {
    throw ConversionError(std::string("unreadable archive: ") + archive_error_string(a.get()));
  }
  return read_all(a.get(), limits, wanted, budget);
}

std::vector<ZipMember> read_zip_bytes(std::string_view bytes, const ZipLimits& limits,
                                      const std::function<bool(std::string_view)>& wanted, FileBudget& budget) {
  ArchivePtr a = new_reader();
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw ConversionError(std::string("unreadable archive: ") + archive_error_string(a.get()));
  }
  return read_all(a.get(), limits, wanted, budget);
}

}  // namespace tovik::preingest::converters

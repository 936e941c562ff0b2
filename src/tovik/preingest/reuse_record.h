#pragma once
// What the last conversion of a source folder gave for each file, kept beside
// the staging tree, so that a file whose source and staged result are both
// unchanged takes its earlier result instead of being converted again. A
// record only speeds a run up: a file it does not vouch for is converted.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovik::preingest {

// One status of a file: enough to see that it changed, cheaper than its content.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
  // Size, modification time and inode: the staged file linked into a new tree
  // is the same file although linking changed its ctime.
  bool same_content_as(const FileStamp& other) const {
    return size == other.size && mtime_ns == other.mtime_ns && inode == other.inode;
  }
};

FileStamp stamp_from(const struct ::stat& status);
// The stamp of `file` (links followed); nullopt when it cannot be examined.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);
// The same for `folder` / `relative` ("/" between components), joined as text:
// cheaper than a path object where every file of a large tree is examined.
std::optional<FileStamp> stamp_of(const std::filesystem::path& folder, std::string_view relative);

struct EarlierResult {
  std::string dest;  // the staged file, relative to the subtree, "/" between components
  FileStamp source;
  bool ok = false;
  double confidence = 0.0;
  std::vector<std::string> warnings{};
  bool staged = false;  // a file was written at dest
  FileStamp output{};   // when staged
  std::string sha256{};  // of the staged file, when staged
  // Of the source's bytes, when staged (none in records of earlier versions): a file whose bytes
  // gave text and give none now keeps what they gave, whatever its stamp says.
  std::string source_sha256{};

  bool operator==(const EarlierResult&) const = default;
};

// By source path relative to the source folder, "/" between components.
using ReuseRecord = std::unordered_map<std::string, EarlierResult>;

// The record at `file` when it was written for `fingerprint` (the converters'
// revision and the options that change results); empty otherwise, and for a
// missing or unreadable file.
ReuseRecord load_reuse_record(const std::filesystem::path& file, const std::string& fingerprint);

// Replaces the record at `file` atomically. The file holds one line of
// tab-separated fields per source file (a private format, read back only here:
// a record of a hundred thousand files loads in a few tens of milliseconds).
void save_reuse_record(const std::filesystem::path& file, const std::string& fingerprint, const ReuseRecord& record);
// The same from entries (source path, result) held elsewhere; a source given twice keeps its last entry.
void save_reuse_record(const std::filesystem::path& file, const std::string& fingerprint,
                       const std::vector<std::pair<std::string_view, const EarlierResult*>>& entries);

}  // namespace tovik::preingest

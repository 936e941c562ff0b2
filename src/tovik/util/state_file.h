#pragma once
// A state file: a small file a component keeps its state in and rewrites
// whole. One reader tells a missing file from one that was read and from one
// that cannot be used; a file that cannot be used is kept aside under one
// naming rule before anything replaces it; an update is one read-modify-write
// cycle under the file's lock with an atomic write. What a missing or
// unusable file means (start empty, refuse, warn) stays with each owner.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tovik/util/fs.h"

namespace tovik::util::state_file {

enum class Status {
  Missing,     // no such file
  Read,        // read (and, for the JSON readers, parsed)
  Unreadable,  // exists but cannot be read (permission, a folder, a FIFO, ...)
  NotJson,     // read, but not JSON (the JSON readers only)
};

// A state file's path names something other than a regular file (a FIFO, a
// device, a socket, a folder).
class NotRegularFile : public fs::FsError {
 public:
  using fs::FsError::FsError;
};

// What reading a state file found.
struct Contents {
  Status status = Status::Missing;
  std::string text{};    // Read, NotJson: the file's bytes
  std::string reason{};  // Unreadable, NotJson: one line saying why
  std::error_code code{};  // Unreadable: the error of the read
};

// What reading a JSON state file found; `value` holds the parsed document when Read.
template <class Json>
struct Parsed {
  Status status = Status::Missing;
  Json value{};
  std::string reason{};
  std::error_code code{};
};

// The bytes of `file`. Missing only when the file does not exist; every other
// failure is Unreadable with the read's own message. Only a regular file (links
// followed) is read: it is opened without waiting, so a FIFO or a device in its
// place is Unreadable at once rather than a reader blocked until some writer comes.
Contents read(const std::filesystem::path& file);

// The bytes of `file` by the same rule, for readers that need the file there:
// throws util::fs::FsError (not_found() for a missing file), NotRegularFile for
// anything but a regular file.
std::string read_bytes(const std::filesystem::path& file);

// As read, then the bytes parsed as JSON (util::json's strict reader): text that
// is not JSON is NotJson with the parser's message.
Parsed<nlohmann::json> read_json(const std::filesystem::path& file);
Parsed<nlohmann::ordered_json> read_ordered_json(const std::filesystem::path& file);

// Renames `file` to "<file>.unreadable-<UTC time, as 20261215T204842Z>" beside it,
// so that its content survives the rewrite that follows, and returns the new
// path. An earlier file kept aside in the same second is never replaced: the
// name then gets "-2", "-3", ... Throws util::fs::FsError when it cannot rename.
std::filesystem::path keep_aside(const std::filesystem::path& file);

// The latest copy of `file` that keep_aside() made and that is still beside it, if any.
std::optional<std::filesystem::path> latest_kept_aside(const std::filesystem::path& file);

// Removes `file`; a missing one is fine. Throws util::fs::FsError when it stays.
void remove(const std::filesystem::path& file);

// The temp files of util::fs::atomic_write directly in `folder` that writers
// killed in the middle of a write left: regular files (not links) named as
// util::fs::temp_file_writer reads them, whose writer is a process other than
// this one that no longer runs. Only names `admit` accepts are looked at (all
// without it). Sorted; none when the folder cannot be listed.
std::vector<std::filesystem::path> dead_writers_temp_files(
    const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& admit = {});

struct UpdateOptions {
  // How long to wait for the lock; nullopt waits as long as it takes.
  std::optional<std::chrono::milliseconds> lock_timeout{};
};

// One read-modify-write cycle of `file` under util::fs::FileLock(file): creates
// the file's folder, reads the file, and writes what `change` returns in its
// place atomically; nullopt leaves the file as it is. `change` refuses by
// throwing, which leaves the file untouched.
void update(const std::filesystem::path& file,
            const std::function<std::optional<std::string>(const Contents&)>& change,
            const UpdateOptions& options = {});

}  // namespace tovik::util::state_file

#pragma once
// A directory as one gzip-compressed pax tar, and back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::snapshot {

// Writes the archive of `dir` to `sink`: member "./" first, then everything
// beneath it depth first, each folder's entries sorted by name, symbolic
// links stored as links. Top-level entries named with layout::SNAPSHOT_PREFIX are
// left out, and so are the temp files of util::fs::atomic_write at any depth
// (a write under way, or what a killed writer left). A SQLite database (its
// header, or a "-wal" file beside it) is archived as a consistent copy made
// in a spool file below `spool_home` (default: `dir`), under its own name and
// without its "-wal", "-shm" or "-journal" files, so a database that is being
// written restores as one committed state. Returns the SHA-256 of what the archive holds (names,
// types, permissions, links and contents; no times or owners), or nullopt,
// writing nothing, when `dir` does not exist.
std::optional<std::string> write_dir_archive(const std::filesystem::path& dir,
                                             const std::function<void(std::string_view)>& sink,
                                             const std::filesystem::path& spool_home = {});

// The archive of `dir` in memory; the empty payload when `dir` does not exist.
std::string dump_dir(const std::filesystem::path& dir);

// Replaces the content of `dir` with the members of the archive in the file
// `archive`; an empty file changes nothing. Everything is extracted into a
// staging folder inside `dir` first and checked; only then are the old
// entries moved aside and the new ones moved in, entry by entry, so `dir`
// itself is never renamed and may be a mount point, and its parent need not
// be writable. On any error `dir` is as it was. Entries named with
// layout::SNAPSHOT_PREFIX stay as they are.
// Refused (PayloadError): an unreadable archive, a member whose name climbs
// out through "..", a hard link, a symbolic link whose target is absolute or
// leads outside, devices, FIFOs and sockets, contents past
// max_unpacked_bytes of the archive's size, and more members than
// max_unpacked_members of it. A leading "/" of a name is
// dropped. Owners are not restored; permissions are cut to at most rwxr-xr-x,
// regular files always get owner read and write and lose every execute bit
// when the owner has none.
void load_dir_from(const std::filesystem::path& dir, const std::filesystem::path& archive);
// The same from an archive in memory.
void load_dir(const std::filesystem::path& dir, std::string_view raw);

}  // namespace tovik::snapshot

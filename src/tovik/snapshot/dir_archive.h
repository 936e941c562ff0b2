#pragma once
// A directory as one gzip-compressed pax tar, and back.

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::snapshot {

// The archive of `dir`: member "./" first, then everything beneath it depth
// first, each folder's entries sorted by name, symbolic links stored as links.
// The empty payload when `dir` does not exist.
std::string dump_dir(const std::filesystem::path& dir);

// Replaces `dir` with the archive's members; an empty `raw` changes nothing.
// The archive is extracted into a temporary sibling folder that replaces
// `dir` only once everything is in place, so on any error `dir` is as it was.
// Refused (PayloadError): an unreadable archive, a member whose name climbs
// out through "..", a hard link, a symbolic link whose target is absolute or
// leads outside, devices, FIFOs and sockets. A leading "/" of a name is
// dropped. Owners are not restored; permissions are cut to at most rwxr-xr-x,
// regular files always get owner read and write and lose every execute bit
// when the owner has none.
void load_dir(const std::filesystem::path& dir, std::string_view raw);

}  // namespace tovik::snapshot

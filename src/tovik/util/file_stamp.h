#pragma once
// Stamps of a file's status, as the ingest and staging records store them: they change when
// the file is rewritten and, with the inode, when it is replaced by another.

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tovik::util::file_stamp {

// "<size>:<mtime in ns>" of one status.
std::string size_and_mtime(const struct stat& st);

// "<size>:<mtime in ns>:<inode>" of one status.
std::string status_stamp(const struct stat& st);

// status_stamp of one status call on `path`, or "" when there is no such file.
std::string status_stamp_of(const std::filesystem::path& path);

}  // namespace tovik::util::file_stamp

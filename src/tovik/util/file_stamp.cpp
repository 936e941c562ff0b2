/*
 * Formats size, modification time and inode as colon-joined decimals; status_stamp extends
 * size_and_mtime, and status_stamp_of follows links and gives an empty string whenever the status
 * call fails.
 */
#include "tovik/util/file_stamp.h"

namespace tovik::util::file_stamp {

std::string size_and_mtime(const struct stat& st) {
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(mtime_ns);
}

std::string status_stamp(const struct stat& st) { return size_and_mtime(st) + ":" + std::to_string(st.st_ino); }

std::string status_stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? status_stamp(st) : std::string();
}

}  // namespace tovik::util::file_stamp

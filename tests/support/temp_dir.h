#pragma once

#include <filesystem>
#include <string_view>

namespace tovik::testing {

// A fresh, private folder under the system temp folder, removed with all its
// content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `bytes` as they are to `file` (relative to this folder, or a path inside it),
  // creating missing parent folders and replacing what was there; the file's full path.
  // Throws for a path outside this folder and for a failed write.
  std::filesystem::path write(const std::filesystem::path& file, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tovik::testing

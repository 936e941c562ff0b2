#pragma once
// Members of a zip archive read into memory through libarchive, never
// extracted to disk. Members whose names would leave the archive (absolute,
// "..") and links are refused; counts and uncompressed sizes are bounded as
// the bytes come, whatever the archive's headers claim.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::preingest::converters {

struct ZipMember {
  std::string name;  // the member's path inside the archive, "/" between components
  std::string bytes;
};

struct ZipLimits {
  std::size_t max_members;
  std::size_t max_member_bytes;
  std::size_t max_total_bytes;
};

// The regular-file members of the archive at `file` (or held in `bytes`) that
// `wanted` accepts, in archive order. Throws ConversionError for an archive
// that cannot be read, a refused member or a limit passed.
std::vector<ZipMember> read_zip(const std::filesystem::path& file, const ZipLimits& limits,
                                const std::function<bool(std::string_view)>& wanted);
std::vector<ZipMember> read_zip_bytes(std::string_view bytes, const ZipLimits& limits,
                                      const std::function<bool(std::string_view)>& wanted);

}  // namespace tovik::preingest::converters

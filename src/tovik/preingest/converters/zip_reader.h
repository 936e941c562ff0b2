#pragma once
// Members of a zip archive read into memory through libarchive, never
// extracted to disk. Members whose names would leave the archive (absolute,
// "..") and links are refused; counts and uncompressed sizes are bounded as
// the bytes come (a size the headers declare is checked first, but never
// trusted), and every inflated byte counts against the file's budget.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/preingest/converters/budget.h"

namespace tovik::preingest::converters {

struct ZipMember {
  std::string name;  // the member's path inside the archive, "/" between components
  std::string bytes;
};

struct ZipLimits {
  std::size_t max_members;
  // Inflate the members `wanted` refuses too, to measure an archive that
  // another program will unpack; otherwise they are skipped unread.
  bool inflate_all = false;
};

// The regular-file members of the archive at `file` (or held in `bytes`) that
// `wanted` accepts, in archive order. Throws ConversionError for an archive
// that cannot be read, a refused member or a limit passed (BudgetExceeded for
// the file's inflated total).
std::vector<ZipMember> read_zip(const std::filesystem::path& file, const ZipLimits& limits,
                                const std::function<bool(std::string_view)>& wanted, FileBudget& budget);
std::vector<ZipMember> read_zip_bytes(std::string_view bytes, const ZipLimits& limits,
                                      const std::function<bool(std::string_view)>& wanted, FileBudget& budget);

}  // namespace tovik::preingest::converters

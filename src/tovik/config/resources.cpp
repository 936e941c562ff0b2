/*
 * Finds and reads the text files shipped with the program. read_text checks the file name, has
 * package_dir turn the dotted package name into a folder below data_root, then validates and
 * normalises the content. Nothing is cached, so the root is worked out anew on each call.
 */
#include "tovik/config/resources.h"

#include "tovik/util/fs.h"
#include "tovik/util/text.h"

#include <algorithm>
#include <system_error>

namespace tovik::config::resources {
namespace fs = std::filesystem;
namespace text = util::text;

namespace {

constexpr std::string_view kPackageRoot = "tovik";

// Accepts "graph" and "_x2" but not "", "Graph" or "2x". As ".." splits into empty segments, it
// cannot climb out of the data root.
bool is_identifier(std::string_view segment) {
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  auto rest = [&](char c) { return start(c) || (c >= '0' && c <= '9'); };
  return !segment.empty() && start(segment.front()) && std::all_of(segment.begin(), segment.end(), rest);
}

}  // namespace

fs::path data_root() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // An executable at /opt/bin/tovik leads to /opt/share/tovik.
    const fs::path installed = exe.parent_path().parent_path() / "share" / "tovik";
    if (fs::is_directory(installed, ec)) return installed;
  }
  return fs::path(TOVIK_SOURCE_DATA_DIR);
}

fs::path package_dir(std::string_view package) {
  const std::vector<std::string_view> segments = text::split(package, ".");
  // The size test also refuses plain "tovik", which would name the data root itself.
  if (segments.size() < 2 || segments.front() != kPackageRoot ||
      !std::all_of(segments.begin() + 1, segments.end(), is_identifier)) {
    throw ResourceError("not a resource package: " + text::py_repr(package));
  }
  fs::path dir = data_root();
  for (auto it = segments.begin() + 1; it != segments.end(); ++it) dir /= fs::path(*it);
  return dir;
}

std::string read_text(std::string_view package, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    throw ResourceError("not a data file name: " + text::py_repr(name));
  }
  const fs::path path = package_dir(package) / fs::path(name);
  const std::string bytes = util::fs::read_file(path);
  if (!text::is_valid_utf8(bytes)) throw ResourceError(path.string() + ": not valid UTF-8 text");
  return text::universal_newlines(bytes);
}

}  // namespace tovik::config::resources

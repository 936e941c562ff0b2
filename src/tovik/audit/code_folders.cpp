#include "tovik/audit/code_folders.h"

#include <algorithm>

#include "tovik/audit/code_scan.h"
#include "tovik/util/fs.h"

namespace tovik::audit {
namespace stdfs = std::filesystem;

namespace {

// An entry that names a place of its own instead of a file below a folder.
bool escapes(const stdfs::path& entry) {
  if (entry.empty() || entry.has_root_name() || entry.has_root_directory()) return true;
  return std::any_of(entry.begin(), entry.end(), [](const stdfs::path& part) { return part == ".."; });
}

}  // namespace

stdfs::path resolve_root(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(path, ec);
  if (ec) absolute = path;
  stdfs::path resolved = stdfs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

CodeFolders::CodeFolders(const std::vector<stdfs::path>& folders) {
  for (const auto& folder : folders) {
    stdfs::path resolved = resolve_root(folder);
    if (std::find(folders_.begin(), folders_.end(), resolved) != folders_.end()) continue;
    std::shared_ptr<const util::fs::OpenFolder> held;
    try {
      held = std::make_shared<const util::fs::OpenFolder>(util::fs::OpenFolder::open_without_links(resolved));
    } catch (const util::fs::FsError&) {
      // Not there (yet): nothing of it is read.
    }
    folders_.push_back(std::move(resolved));
    held_.push_back(std::move(held));
  }
}

std::optional<stdfs::path> CodeFolders::find(const std::string& entry) const {
  const stdfs::path relative(entry);
  if (escapes(relative)) return std::nullopt;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const stdfs::path& folder = folders_[i];
    if (!held_[i]) continue;
    const stdfs::path candidate = folder / relative;
    // A link inside the folder counts only when what it names lies inside it too; what lies
    // outside is never examined, so its existence or permissions show nowhere.
    const stdfs::path resolved = resolve_root(candidate);
    if (!util::fs::is_within(folder, resolved)) continue;
    std::error_code ec;
    const auto status = stdfs::status(resolved, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      throw stdfs::filesystem_error("cannot examine declared file", candidate, ec);
    }
    if (!ec && stdfs::is_regular_file(status)) return held_[i]->through() / relative;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> CodeFolders::scan(const std::vector<std::string>& ids) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (ids.empty()) return pairs;
  for (const auto& held : held_) {
    if (!held) continue;
    for (auto& pair : scan_codebase_for_ids(held->through(), ids, 1)) pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace tovik::audit

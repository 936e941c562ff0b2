#include "tovik/audit/code_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tovik/audit/code_scan.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"
#include "tovik/util/test_pause.h"

namespace tovik::audit {
namespace stdfs = std::filesystem;

namespace {

// An entry that names a place of its own instead of a file below a folder.
bool escapes(const stdfs::path& entry) {
  if (entry.empty() || entry.has_root_name() || entry.has_root_directory()) return true;
  return std::any_of(entry.begin(), entry.end(), [](const stdfs::path& part) { return part == ".."; });
}

}  // namespace

stdfs::path resolve_root(const stdfs::path& path) { return util::fs::real_folder_path(path); }

CodeFolders::CodeFolders(const std::vector<stdfs::path>& folders, const AdmitsFolder& admits,
                         std::vector<util::fs::FolderIdentity> fenced)
    : fenced_(std::move(fenced)) {
  // The test seam of reads (util/test_pause.h): "." holds the audit before it opens its folders.
  util::pause_at("TOVIK_TEST_READ_PAUSE", ".");
  for (const auto& folder : folders) {
    stdfs::path resolved = resolve_root(folder);
    if (std::find(folders_.begin(), folders_.end(), resolved) != folders_.end()) continue;
    std::shared_ptr<const util::fs::OpenFolder> held;
    try {
      held = std::make_shared<const util::fs::OpenFolder>(util::fs::OpenFolder::open_without_links(resolved));
    } catch (const util::fs::FsError&) {
      // Not there (yet): nothing of it is read.
    }
    // Checked as opened: the folder checked is the folder read, whatever its path leads to now.
    if (held && admits && !admits(held->through())) held.reset();
    folders_.push_back(std::move(resolved));
    held_.push_back(std::move(held));
  }
}

namespace {

// Whether a folder on the way from the folder open as `root_fd` to `relative` is one of `fenced`.
bool through_fenced(int root_fd, const stdfs::path& relative, const std::vector<util::fs::FolderIdentity>& fenced) {
  if (fenced.empty()) return false;
  stdfs::path on_the_way;
  for (const auto& part : relative.parent_path()) {
    on_the_way /= part;
    const int fd = util::fs::open_beneath(root_fd, on_the_way.native(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, true);
    if (fd < 0) continue;
    const bool one = util::fs::is_one_of(fd, fenced);
    ::close(fd);
    if (one) return true;
  }
  return false;
}

}  // namespace

std::optional<FoundFile> CodeFolders::find(const std::string& entry) const {
  const stdfs::path relative(entry);
  if (escapes(relative)) return std::nullopt;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const stdfs::path& folder = folders_[i];
    if (!held_[i]) continue;
    // Examined beneath the folder held open: a link counts only when the kernel resolves it to a
    // file inside it; what lies outside is never examined, so its existence or permissions show
    // nowhere.
    const stdfs::path through = held_[i]->through() / relative;
    const auto status = util::fs::file_status(through);
    if (!status) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP) continue;
      throw stdfs::filesystem_error("cannot examine declared file", folder / relative,
                                    std::error_code(error, std::generic_category()));
    }
    // Examined first, then the way to it: a folder exchanged in between is the file's no longer.
    if (!S_ISREG(status->st_mode) || through_fenced(held_[i]->fd(), relative, fenced_)) continue;
    return FoundFile{through, util::fs::FileIdentity::of(*status)};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> CodeFolders::scan(const std::vector<std::string>& ids) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (ids.empty()) return pairs;
  for (const auto& held : held_) {
    if (!held) continue;
    for (auto& pair : scan_codebase_for_ids(held->through(), ids, 1, fenced_)) pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace tovik::audit

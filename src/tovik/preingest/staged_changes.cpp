/*
 * Keeps one JSON record per source of the files a conversion wrote and removed, tagged with the
 * state before and after it. A caller takes conversion_stamp before the run and passes it to
 * note_staged_changes once the run's own files are saved, since that stamps again and compares.
 * load_staged_changes reads the record back.
 */
#include "tovik/preingest/staged_changes.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "tovik/layout/store_files.h"
#include "tovik/preingest/staging.h"
#include "tovik/util/file_stamp.h"
#include "tovik/util/fs.h"
#include "tovik/util/state_file.h"

namespace tovik::preingest {

namespace stdfs = std::filesystem;

stdfs::path staged_changes_path(const std::string& project, const std::string& axis, const std::string& key,
                                const stdfs::path& root) {
  return layout::staged_changes_file(root, project, axis, key);
}

std::string conversion_stamp(const std::string& project, const std::string& axis, const std::string& key,
                             const stdfs::path& root) {
  const std::string record = util::file_stamp::status_stamp_of(reuse_record_path(project, axis, key, root));
  const std::string listing = util::file_stamp::status_stamp_of(staging_manifest_path(project, axis, key, root));
  // For example "120:5:7|80:6:9"; one missing file empties the whole stamp.
  return record.empty() || listing.empty() ? "" : record + "|" + listing;
}

void note_staged_changes(const std::string& project, const std::string& axis, const std::string& key,
                         const stdfs::path& root, const std::string& before, const StagedChanges& changes) {
  const std::string after = conversion_stamp(project, axis, key, root);
  // Two empty stamps are equal too, but prove nothing, so they go on to the removal below.
  if (!after.empty() && after == before) return;
  const stdfs::path file = staged_changes_path(project, axis, key, root);
  if (!changes.known || before.empty() || after.empty()) {
    std::error_code ec;
    // A file that is already absent sets no error here, so only a real failure throws.
    stdfs::remove(file, ec);
    if (ec) throw util::fs::FsError("cannot remove " + file.string(), file, ec);
    return;
  }
  // Replaces the earlier record: after runs A to B and B to C, only B to C is held.
  const nlohmann::json json = {
      {"from", before}, {"to", after}, {"written", changes.written}, {"removed", changes.removed}};
  util::fs::atomic_write(file, json.dump());
}

std::optional<SavedChanges> load_staged_changes(const stdfs::path& file) {
  try {
    const auto json = nlohmann::json::parse(util::state_file::read_bytes(file));
    return SavedChanges{.from = json.at("from").get<std::string>(),
                        .to = json.at("to").get<std::string>(),
                        .written = json.at("written").get<std::vector<std::string>>(),
                        .removed = json.at("removed").get<std::vector<std::string>>()};
  } catch (const std::exception&) {
    // Bad JSON, a missing member and a wrong type all throw, so no partial record gets out.
    return std::nullopt;
  }
}

}  // namespace tovik::preingest

/*
 * Turns the unread entries of a StagingReport into a JSON record and back. Saving builds one
 * object keyed by relative path and leaves the text and the write to the state file helpers, so an
 * unchanged record is not rewritten. Loading checks the type of each field, so a malformed one
 * falls back to a default instead of throwing. A missing file and a report with nothing unread
 * mean the same, which is why saving an empty list deletes the record.
 */
#include "tovik/preingest/unread_sources.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "tovik/layout/store_files.h"
#include "tovik/preingest/state_file.h"
#include "tovik/util/fs.h"

namespace tovik::preingest {

namespace stdfs = std::filesystem;

stdfs::path unread_sources_path(const std::string& project, const std::string& axis, const std::string& key,
                                const stdfs::path& root) {
  return layout::unread_sources_file(root, project, axis, key);
}

void save_unread_sources(const stdfs::path& file, const StagingReport& report) {
  if (report.unread.empty()) {
    std::error_code ec;
    // Removing a file that does not exist leaves ec clear, so only a real failure to delete
    // throws.
    stdfs::remove(file, ec);
    if (ec) throw util::fs::FsError("cannot remove " + file.string(), file, ec);
    return;
  }
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& unread : report.unread) {
    // With source_dir /a, the path /a/b/c.txt gets the key "b/c.txt". If a path occurs twice the
    // last entry wins, since the assignment below replaces the whole object.
    nlohmann::json& entry = entries[unread.path.lexically_relative(report.source_dir).generic_string()];
    entry = {{"folder", unread.folder}, {"kept", unread.kept}, {"reason", unread.reason}};
    if (unread.conversion_failed) entry["conversion_failed"] = true;
  }
  write_state_if_changed(file, state_text("unread", entries));
}

UnreadSources load_unread_sources(const stdfs::path& file) {
  const nlohmann::json entries = load_state_member(file, "unread", "record of unread sources unreadable at %s");
  UnreadSources unread;
  for (const auto& [path, entry] : entries.items()) {
    if (!entry.is_object()) continue;
    const auto folder = entry.find("folder");
    const auto kept = entry.find("kept");
    const auto reason = entry.find("reason");
    const auto failed = entry.find("conversion_failed");
    // Each field is tested for presence, then for type, and only then read, because get throws on
    // a value of another type.
    UnreadSource source{.path = stdfs::path(path),
                        .folder = folder != entry.end() && folder->is_boolean() && folder->get<bool>(),
                        .reason = reason != entry.end() && reason->is_string() ? reason->get<std::string>() : "",
                        .conversion_failed = failed != entry.end() && failed->is_boolean() && failed->get<bool>()};
    if (kept != entry.end() && kept->is_array()) {
      for (const auto& name : *kept) {
        if (name.is_string()) source.kept.push_back(name.get<std::string>());
      }
    }
    unread.push_back(std::move(source));
  }
  return unread;
}

}  // namespace tovik::preingest

/*
 * Reports what an axis run passed over or could not take in, and keeps the tallies that decide how
 * the run ends. Files the axis does not read are only logged. Unread files, unlisted folders and
 * failed conversions are recorded in UnreadFiles, which the caller can then ask whose earlier
 * documents must stay. Failed conversions are counted apart from the rest, so they alone leave
 * empty() true.
 */
#include "tovik/commands/ingest/skipped_files.h"

#include <algorithm>
#include <map>

#include "tovik/commands/ingest/scope.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::cli {

std::string count_by_suffix(const std::vector<std::filesystem::path>& files) {
  std::map<std::string, std::size_t> by_suffix;
  for (const auto& path : files) {
    const std::string suffix = ingestion::file_suffix(path.filename().native());
    // Lower-casing merges spellings: "a.PDF" and "b.pdf" give ".pdf 2".
    ++by_suffix[suffix.empty() ? "(no suffix)" : util::text::py_lower(suffix)];
  }
  std::vector<std::string> counts;
  // The map yields its keys in byte order, so "(no suffix)" comes before the suffixes that start
  // with a dot.
  for (const auto& [suffix, count] : by_suffix) counts.push_back(suffix + " " + std::to_string(count));
  return util::text::join(counts, ", ");
}

void report_skipped(const std::string& label, const std::string& reads, const std::filesystem::path& source,
                    const std::vector<std::filesystem::path>& skipped) {
  if (skipped.empty()) return;
  for (const auto& path : skipped) {
    logger().debug("skipped %s: the %s axis reads only %s", ingestion::relative_slash_path(path, source), label, reads);
  }
  logger().info("Skipped %d file(s) the %s axis does not read (it reads %s): %s.", skipped.size(), label, reads,
                count_by_suffix(skipped));
}

void warn_unread(const std::filesystem::path& file, const std::exception& error) {
  logger().warning("skipping %s: %s", file.filename(), error.what());
}

void UnreadFiles::skip(const std::filesystem::path& file, const std::exception& error) {
  warn_unread(file, error);
  // Kept as a path relative to the root, the form in which contains() is asked. Being a set, it
  // counts a file skipped twice once, though the warning is logged each time.
  relative_.insert(ingestion::relative_slash_path(file, root_));
}

void UnreadFiles::unlisted(const std::string& label, const ingestion::UnlistedFolders& folders,
                           const std::vector<std::string>& kept) {
  if (folders.empty()) return;
  std::size_t holding = 0;
  for (const auto& folder : folders) {
    // Each folder is tested alone, to learn whether a recorded file lies below that one. With
    // folders "a" and "b" and only "a/x.md" in `kept`, holding becomes 1 although the warning
    // names 2 folders.
    const ingestion::UnlistedFolders one{folder};
    holding += std::ranges::any_of(kept, [&one](const std::string& file) { return ingestion::lies_below(one, file); });
  }
  // Folders with no recorded file below them are warned about but not counted, so on their own
  // they do not make empty() false.
  folders_ += holding;
  const std::string shown = util::fs::shown_path(root_).string();
  if (kept.empty()) {
    logger().warning("%s: cannot list %d folder(s) under %s: %s — nothing was ingested from them before, and what "
                     "they hold is not read.",
                     label, folders.size(), shown, ingestion::listed_with_reasons(folders));
    return;
  }
  logger().warning("%s: cannot list %d folder(s) under %s: %s — the documents of the %d file(s) recorded below them "
                   "stay, and the next run reads them again.",
                   label, folders.size(), shown, ingestion::listed_with_reasons(folders), kept.size());
}

void UnreadFiles::unconverted(const std::string& label, const std::filesystem::path& source, const std::string& key,
                              const preingest::UnreadSources& unread) {
  std::vector<std::string> named, failed;
  for (const auto& entry : unread) {
    // The prefix turns a path within the staged subtree into one relative to the run's folder, as
    // kept_by_conversion expects: key "k" and dest "a.md" give "k/a.md". This happens for failed
    // conversions too, before the branch below.
    for (const auto& dest : entry.kept) kept_staged_.insert(key + "/" + dest);
    const std::string said = entry.path.generic_string() + (entry.folder ? "/" : "") + " (" + entry.reason + ")";
    if (entry.conversion_failed) {
      ++not_converted_;
      failed.push_back(said);
      continue;
    }
    (entry.folder ? folders_ : other_files_) += 1;
    named.push_back(said);
  }
  if (!named.empty()) {
    logger().warning("%s: the conversion of %s could not read %d file(s) or folder(s): %s — what they gave before "
                     "stays staged and stored, and the next run reads them again.",
                     label, source, named.size(), util::text::join(named, ", "));
  }
  if (!failed.empty()) {
    logger().warning("%s: the conversion of %s failed for %d file(s): %s — what they gave before stays staged and "
                     "stored, and the next run converts them again.",
                     label, source, failed.size(), util::text::join(failed, ", "));
  }
}

// Meant for a run in which some tally is above zero; with none, the reason in the message would be
// blank. Two unread files and one unlisted folder of "specs" read "2 specs file(s) could not be
// read or parsed and 1 specs folder(s) could not be listed". The status is returned, not thrown,
// so the caller must pass it on.
int UnreadFiles::nothing_ingested(const std::string& label) const {
  std::vector<std::string> what;
  if (size() > 0) what.push_back(std::to_string(size()) + " " + label + " file(s) could not be read or parsed");
  if (folders_ > 0) what.push_back(std::to_string(folders_) + " " + label + " folder(s) could not be listed");
  if (not_converted_ > 0) what.push_back(std::to_string(not_converted_) + " " + label + " file(s) could not be converted");
  logger().error("Nothing was ingested: %s (see above); their earlier documents stay, and the next run reads them "
                 "again.",
                 util::text::join(what, " and "));
  return 1;
}

}  // namespace tovik::cli

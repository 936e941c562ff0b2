#include "tovik/commands/ingest/skipped_files.h"

#include <map>

#include "tovik/commands/ingest/scope.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/text.h"

namespace tovik::cli {

std::string count_by_suffix(const std::vector<std::filesystem::path>& files) {
  std::map<std::string, std::size_t> by_suffix;
  for (const auto& path : files) {
    const std::string suffix = ingestion::file_suffix(path.filename().native());
    ++by_suffix[suffix.empty() ? "(no suffix)" : util::text::py_lower(suffix)];
  }
  std::vector<std::string> counts;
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
  relative_.insert(ingestion::relative_slash_path(file, root_));
}

int UnreadFiles::nothing_ingested(const std::string& label) const {
  logger().error("Nothing was ingested: %d %s file(s) could not be read or parsed (see above); their earlier "
                 "documents stay, and the next run reads them again.",
                 relative_.size(), label);
  return 1;
}

}  // namespace tovik::cli

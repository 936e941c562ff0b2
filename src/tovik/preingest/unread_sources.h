#pragma once
// What the last conversion of a source could not read or convert, kept beside the staging tree
// for the ingest that follows it: each file or folder of the source that is there but could not be
// read, each file whose conversion failed while an earlier staged copy of it stays, why, and which
// of the files it staged before stay in the tree. The ingest says so and keeps their documents;
// the next conversion tries them again and rewrites the record.

#include <filesystem>
#include <string>
#include <vector>

#include "tovik/config/paths.h"
#include "tovik/preingest/report.h"

namespace tovik::preingest {

// The entries of the record: `path` relative to the source folder, "/" between components, and
// `kept` relative to the source's staged subtree.
using UnreadSources = std::vector<UnreadSource>;

// <staging root>/<project>/<axis>.<key>.unread.json
std::filesystem::path unread_sources_path(const std::string& project, const std::string& axis, const std::string& key,
                                          const std::filesystem::path& root = config::staging_root());

// Records what `report` (of a conversion of its source folder) could not read; removes the record
// when it read everything.
void save_unread_sources(const std::filesystem::path& file, const StagingReport& report);

// The record, paths relative to the source folder, in path order; empty when it is missing,
// unreadable (a warning) or of another shape.
UnreadSources load_unread_sources(const std::filesystem::path& file);

}  // namespace tovik::preingest

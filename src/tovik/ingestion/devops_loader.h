#pragma once
// The DevOps axis: the Markdown mirror of work items (features, backlog items,
// open bugs), one Document each. The front matter is kept as the board wrote
// it (states are never mapped); the text is a short header over the body.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/core/models.h"
#include "tovik/ingestion/frontmatter.h"
#include "tovik/ingestion/source_files.h"

namespace tovik::ingestion::devops_loader {

// The "*.md" entries at any depth under `source_dir` that `path_filter`
// keeps, in component order. The folder is checked on the first read:
// SourceNotFoundError "devops source not found: <dir>". `walked`, when given, gets each file's
// status as the walk took it.
PathSequence iter_devops_files(const std::filesystem::path& source_dir, PathFilter path_filter = {},
                               WalkedStatuses* walked = nullptr);

// One work-item file as a Document, checked to be `walked` (the file the walk found) when given;
// ids and `source_file` fall back to the path relative to `root`. Throws util::fs::FsError
// (unreadable, or util::fs::FileReplaced), DecodeError (not UTF-8) and util::yaml::YamlError
// (front matter that is not YAML).
core::Document parse_devops(const std::filesystem::path& path, const std::filesystem::path& root,
                            const std::optional<util::fs::FileIdentity>& walked = std::nullopt);

// Every work item under `source_dir`, parsed before the call returns; the
// first failing file fails the call.
std::vector<core::Document> load_devops(const std::filesystem::path& source_dir, PathFilter path_filter = {});

namespace detail {

frontmatter::Split split_frontmatter(std::string_view raw);
std::string render_indexed_text(const core::Metadata& metadata, std::string_view body);

}  // namespace detail
}  // namespace tovik::ingestion::devops_loader

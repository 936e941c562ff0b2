#pragma once
// The bug-memory axis: one JSON file per resolved bug, one Document each.
// The text is a heading and the symptom, root cause, fix, tags and touched
// files as Markdown sections; metadata holds thirteen fixed keys.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "tovik/core/models.h"
#include "tovik/ingestion/source_files.h"

namespace tovik::ingestion::bugs_loader {

// The "*.json" entries at any depth under `source_dir` that `path_filter`
// keeps, in component order. The folder is checked on the first read:
// SourceNotFoundError "bugs source not found: <dir>". `walked`, when given, gets each file's status
// as the walk took it.
PathSequence iter_bug_files(const std::filesystem::path& source_dir, PathFilter path_filter = {},
                            WalkedStatuses* walked = nullptr);

// One bug file as a Document, checked to be `walked` (the file the walk found) when given.
// Throws util::fs::FsError (unreadable, or util::fs::FileReplaced),
// DecodeError (not UTF-8), util::json::JsonError (not JSON) and
// core::TypeError (not an object, a title that is not text, a tag or file
// that is not text).
core::Document parse_bug(const std::filesystem::path& path, const std::optional<util::fs::FileIdentity>& walked = std::nullopt);

// parse_bug of every path of iter_bug_files, one at a time; the first failing
// file ends the sequence with its error.
LazyDocuments load_bugs(const std::filesystem::path& source_dir, PathFilter path_filter = {});

// The members of a bug whose text is indexed, in order: the title makes the
// heading, the others a section each. The model-read bugs use the same ones.
inline constexpr std::array<std::string_view, 4> EMBEDDED_FIELDS = {"title", "symptom", "root_cause", "fix_summary"};

namespace detail {

std::string render_indexed_text(std::string_view bug_id, const core::Metadata& record);

}  // namespace detail
}  // namespace tovik::ingestion::bugs_loader

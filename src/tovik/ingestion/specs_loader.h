#pragma once
// The specs axis: Markdown specs, decision records and epics with optional
// YAML front matter, and extension-less plain-text notes, one Document each.
// Metadata carries the front matter, a kind, the normalised lifecycle, the
// template sections as flat fields and a grade of template compliance; the
// text is a short identifying header over the body.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "tovik/core/models.h"
#include "tovik/ingestion/frontmatter.h"
#include "tovik/ingestion/source_files.h"

namespace tovik::ingestion::specs_loader {

// True for a ".md" extension (any case), or for a file without extension
// whose first 8192 bytes hold no zero byte.
bool is_spec_file(const std::filesystem::path& path);

// The spec files at any depth under `source_dir` that `path_filter` (asked
// only for spec files) keeps, sorted by their whole "/" path as bytes. The
// folder is checked on the first read: SourceNotFoundError
// "specs source not found: <dir>". `walked`, when given, gets each file's status as the walk took it.
PathSequence iter_spec_files(const std::filesystem::path& source_dir, PathFilter path_filter = {},
                             WalkedStatuses* walked = nullptr);

// One spec file as a Document; `root` is the folder the walk started from, `walked` the file it
// found there (none: whatever the path leads to). Invalid UTF-8 is read as Latin-1; a front matter
// that is not YAML is logged on "tovik" and the body indexed alone. Throws util::fs::FsError when
// the file cannot be read (util::fs::FileReplaced when it is not the walked one).
core::Document parse_spec(const std::filesystem::path& path, const std::filesystem::path& root,
                          const std::optional<util::fs::FileIdentity>& walked = std::nullopt);

// parse_spec of every path of iter_spec_files, one at a time.
LazyDocuments load_specs(const std::filesystem::path& source_dir, PathFilter path_filter = {});

namespace detail {

// Level-2 heading key to metadata key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> H2_TO_METADATA = {{
    {"user story", "user_story"},
    {"acceptance criteria", "acceptance_criteria"},
    {"context", "context"},
    {"decision", "decision"},
    {"consequences", "consequences"},
    {"goals", "goals"},
    {"constraints", "constraints"},
    {"stories in scope", "stories_in_scope"},
    {"acceptance summary", "acceptance_summary"},
}};

// Level-3 heading key inside "test scenarios" to metadata key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> TEST_SCENARIO_H3 = {{
    {"happy path", "test_scenarios_happy"},
    {"error path", "test_scenarios_error"},
    {"edge case", "test_scenarios_edge"},
}};

bool is_text_file(const std::filesystem::path& path);
frontmatter::Split split_frontmatter(std::string_view raw);
// The twelve section keys, each the section's text or "".
core::Metadata extract_template_sections(std::string_view body);
// "full", "partial", "non-compliant" or "n/a" for the kind's required keys.
std::string compute_compliance(std::string_view kind, const core::Metadata& sections);
std::string infer_kind(const std::filesystem::path& path, const std::filesystem::path& root);
std::string render_indexed_text(const core::Metadata& metadata, std::string_view body);

}  // namespace detail
}  // namespace tovik::ingestion::specs_loader

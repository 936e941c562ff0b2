#pragma once
// The code axis: one Document per ingestable source file of a tree, its text
// the raw content and its id the forward-slash path relative to the root, so
// a re-ingest replaces what the same file wrote before. Build output,
// dependencies, tool folders and generated, minified or oversized files are
// left out.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovik/core/models.h"
#include "tovik/ingestion/source_files.h"

namespace tovik::ingestion::code_loader {

// Lower-case suffix to language label; the labels drive symbol-aware chunking.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 21> EXTENSION_LANGUAGE = {{
    {".cs", "csharp"},   {".ts", "typescript"}, {".tsx", "typescript"}, {".js", "javascript"},
    {".jsx", "javascript"}, {".py", "python"}, {".java", "java"},       {".cbl", "cobol"},
    {".cob", "cobol"},   {".cpy", "cobol"},     {".cobol", "cobol"},    {".html", "html"},
    {".htm", "html"},    {".razor", "html"},    {".cshtml", "html"},    {".css", "css"},
    {".scss", "css"},    {".sass", "css"},      {".less", "css"},       {".vue", "vue"},
    {".svelte", "svelte"},
}};

// Folder names (compared exactly) whose files are never code documents.
inline const std::vector<std::string> EXCLUDE_DIRS = {
    ".angular", ".cache",     ".git",  ".idea",       ".next",      ".nuxt",    ".parcel-cache", ".turbo",
    ".venv",    ".venv-test", ".vite", ".vs",         ".vscode",    ".vscode-test", "Migrations", "__pycache__",
    "benchmark", "bin",       "build", "coverage",    "dist",       "htmlcov",  "migrations",    "node_modules",
    "obj",      "out",        "venv",  "worktrees",   "wwwroot"};

// Endings of lower-cased file names that mark generated, minified or test files.
inline constexpr std::array<std::string_view, 9> EXCLUDE_SUFFIXES = {
    ".designer.cs", ".g.cs", ".g.i.cs", ".generated.cs", ".min.js", ".min.ts", ".d.ts", ".spec.ts", ".test.ts"};

// Larger files are left out; a file of exactly this size is kept.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 400000;
// A file's model summary is stored under its id with this suffix.
inline constexpr std::string_view SUMMARY_ID_SUFFIX = "#summary";
// The id of the model summary of the document `id` ("src/app.py#summary").
inline std::string summary_id(std::string_view id) { return std::string(id) + std::string(SUMMARY_ID_SUFFIX); }

// The label of the path's lower-cased suffix, or nothing.
std::optional<std::string> language_for(const std::filesystem::path& path);

// The ingestable files under `source_dir` in component order. The folder is
// checked on the first read: SourceNotFoundError "code source not found: <dir>".
// `unlisted`, when given, gets the folders the walk could not list on the first read, and
// `walked` each file's status as the walk took it (whose size the limit is applied to). The
// `fenced` folders are not entered (SelectOptions::fenced; named in `unlisted`).
PathSequence iter_code_files(const std::filesystem::path& source_dir, UnlistedFolders* unlisted = nullptr,
                             WalkedStatuses* walked = nullptr, const FencedFolders& fenced = {});

// iter_code_files without the size limit, for callers that apply MAX_FILE_BYTES themselves to
// the statuses the walk took (`walked`, filled on the first read).
// `unlisted`, when given, gets the folders the walk could not list on the first read.
PathSequence iter_code_candidates(const std::filesystem::path& source_dir, PathFilter keep = {},
                                  UnlistedFolders* unlisted = nullptr, WalkedStatuses* walked = nullptr,
                                  const FencedFolders& fenced = {});

// The Document of one file under `root`, or nothing (after a warning) when its content is binary.
// `walked` is the file the walk found there (none: read whatever the path leads to).
// Throws util::fs::FsError when the file cannot be read (util::fs::FileReplaced when it is not the
// walked one) and DecodeError when it is not valid UTF-8.
std::optional<core::Document> read_code(const std::filesystem::path& path, const std::filesystem::path& root,
                                        const std::optional<util::fs::FileIdentity>& walked);

// read_code, with nothing also when the file cannot be read or is not valid UTF-8.
std::optional<core::Document> parse_code(const std::filesystem::path& path, const std::filesystem::path& root,
                                         const std::optional<util::fs::FileIdentity>& walked);

// True when the text is empty or white space only (such documents are not ingested).
bool is_blank(std::string_view text);

// parse_code of every file of iter_code_files, one at a time, each checked to be the file the
// walk found (with `first`, the run's earlier walk of the folder, which must outlive the sequence:
// the file that one found), leaving out unreadable, replaced and blank files.
LazyDocuments iter_code_docs(const std::filesystem::path& source_dir, const WalkedStatuses* first = nullptr,
                             const FencedFolders& fenced = {});

// Every document of iter_code_docs; large trees are better streamed.
std::vector<core::Document> load_code(const std::filesystem::path& source_dir, const WalkedStatuses* first = nullptr,
                                      const FencedFolders& fenced = {});

namespace detail {

// True when a folder of `rel` (every component but the last) is in
// EXCLUDE_DIRS or its lower-cased name ends with one of EXCLUDE_SUFFIXES.
bool is_excluded(const std::filesystem::path& rel);

}  // namespace detail
}  // namespace tovik::ingestion::code_loader

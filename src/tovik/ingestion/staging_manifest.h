#pragma once
// The text of a staging manifest: {"files": {path: {"doc_id", "sig", "stat"}},
// "version": 2}, two spaces per level, sorted keys, ASCII escapes. One writer,
// and one reader with one fallback: the reader takes the saved shape without
// building a JSON tree (a manifest is read on every run of a staging axis and
// may list a hundred thousand files), and any other text goes to the general
// JSON reader, whose view of it is the one that counts.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovik/ingestion/manifest_error.h"

namespace tovik::ingestion::manifest {

inline constexpr int STAGING_MANIFEST_VERSION = 2;

// One file of a staging manifest, as it is written.
struct StagingEntry {
  std::string relative;
  std::string sig;
  std::string doc_id;
  std::string stat;
};

// What a staging manifest recorded of one file; a member that is absent or no
// string is empty, as is every member of an entry that is no object.
struct RecordedFile {
  std::string relative;
  bool is_object = false;
  std::optional<std::string> sig{};
  std::optional<std::string> doc_id{};
  std::optional<std::string> stat{};

  std::optional<std::string>* member(std::string_view name);
  bool operator==(const RecordedFile&) const = default;
};

// A staging manifest's entries in stored order, and each by its path.
struct RecordedFiles {
  std::vector<RecordedFile> files{};
  std::unordered_map<std::string_view, const RecordedFile*> by_path{};

  RecordedFiles() = default;
  explicit RecordedFiles(std::vector<RecordedFile> recorded);
  // The index points into `files`, whose buffer a move keeps and a copy does not.
  RecordedFiles(RecordedFiles&&) = default;
  RecordedFiles& operator=(RecordedFiles&&) = default;
  RecordedFiles(const RecordedFiles&) = delete;
  RecordedFiles& operator=(const RecordedFiles&) = delete;
};

// The manifest's text. Entries go in path order; of entries for one path the
// last wins, as it would in a JSON object.
std::string encode_staging_manifest(const std::vector<StagingEntry>& entries);

// The entries of manifest text. Text of another version or shape reads as
// empty; a path given twice keeps its first place and its last value. Throws
// ManifestError for text that is no JSON.
RecordedFiles decode_staging_manifest(std::string_view text);

namespace detail {

// The entries of text exactly as the writer lays it out, printable ASCII
// without escapes, in stored order; nullopt for any other text.
std::optional<std::vector<RecordedFile>> read_saved_staging_entries(std::string_view text);

// The fallback alone: the general JSON reader's view of the text, which the
// reader of the saved shape must match wherever it answers.
RecordedFiles decode_staging_manifest_as_json(std::string_view text);

}  // namespace detail

}  // namespace tovik::ingestion::manifest

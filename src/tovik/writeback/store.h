#pragma once
// The staged write-back store: memory proposed by agents waits as one
// provenance-stamped JSON record per id under
// <persist_dir>/write_back/pending/<axis>/<id>.json until an operator's
// promotion ingests it and moves it to write_back/promoted/<axis>/.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::writeback {

using Record = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 3> WRITEBACK_AXES = {"specs", "bug_memory", "devops"};
inline constexpr std::string_view ID_PATTERN = "^[A-Za-z0-9._-]{1,64}$";

// Whether the whole of `id` is 1-64 ASCII letters, digits, '.', '_' or '-'.
bool valid_id(std::string_view id);

std::filesystem::path pending_dir(const std::filesystem::path& persist_dir, std::string_view axis);
std::filesystem::path promoted_dir(const std::filesystem::path& persist_dir, std::string_view axis);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string now_iso();

struct RecordOptions {
  std::optional<std::string> doc_id{};
  std::optional<std::string> title{};
  std::optional<std::string> body{};
  std::optional<std::string> author{};
  std::optional<nlohmann::ordered_json> metadata{};  // an object, or nothing
  // The (project, environment) the proposal was made for; recorded in the
  // provenance when given, so a promotion knows where it belongs.
  std::optional<std::pair<std::string, std::string>> scope{};
};

// {"id", "title", "body", "metadata", "provenance": {"source": "agent",
// "author", "recorded_at"[, "project", "environment"]}}. Throws
// std::invalid_argument "invalid id '<id>': must match <pattern>" first, then
// "body must be non-empty".
Record build_record(const RecordOptions& options);

// Writes the record atomically (temporary file, then rename) as
// <pending>/<id>.json: two-space indent, keys in record order, UTF-8 kept,
// no final line break. Returns the path. Throws std::invalid_argument
// "axis '<axis>' must be one of ('specs', 'bug_memory', 'devops')" before
// anything is created, and for a record whose id is not valid.
std::filesystem::path write_pending(const std::filesystem::path& persist_dir, std::string_view axis,
                                    const Record& record);

// The pending records of an axis as (path, record), sorted by path; empty
// without a pending folder. One unreadable file fails the whole listing.
std::vector<std::pair<std::filesystem::path, Record>> iter_pending(const std::filesystem::path& persist_dir,
                                                                   std::string_view axis);

// Moves a pending file into the promoted folder of its axis, replacing a file
// of the same name there.
void archive_promoted(const std::filesystem::path& persist_dir, std::string_view axis,
                      const std::filesystem::path& path);

}  // namespace tovik::writeback

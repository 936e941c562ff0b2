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

#include "tovik/config/axes.h"
#include "tovik/core/models.h"

namespace tovik::writeback {

using Record = nlohmann::ordered_json;

// The write-back axis that a proposal names by its tool name ("bug_memory" is the bugs axis);
// std::invalid_argument "axis '<axis>' must be one of ('specs', 'bug_memory', 'devops')" for any
// other name.
const config::Axis& writeback_axis(std::string_view name);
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

// The pending records of an axis as (path, record): the regular "*.json" files of its pending
// folder in file-name order, each read and parsed before the list is returned; empty without a
// pending folder. One file that cannot be read or parsed fails the whole listing with an error
// naming it.
std::vector<std::pair<std::filesystem::path, Record>> iter_pending(const std::filesystem::path& persist_dir,
                                                                   std::string_view axis);

// The (project, environment) a record was proposed for, as far as it names them: the
// provenance's "project" and "environment", or the top-level keys of records written before
// they moved there.
struct RecordOwner {
  std::optional<std::string> project{};
  std::optional<std::string> environment{};
};
RecordOwner record_owner(const Record& record);

// Whether the record may be promoted into (project, environment): each part of its owner that it
// names matches. A record that names no owner belongs to whichever pair promotes it.
bool belongs_to(const Record& record, std::string_view project, std::string_view environment);

// Rewrites the pending records whose owner is project `from` to name `to` (a
// renamed project), each file replaced atomically; returns how many changed.
int move_pending_owner(const std::filesystem::path& persist_dir, std::string_view from, std::string_view to);

// Deletes the pending records whose owner is project `project` (a dropped
// project) and, when `environment` is given, that environment; a record that
// does not name it stays. Returns how many went.
int drop_pending_of(const std::filesystem::path& persist_dir, std::string_view project,
                    std::optional<std::string_view> environment = std::nullopt);

// The document a record becomes when it is ingested: its "id" and "body", its "metadata"
// followed by "title", "provenance_source" (the provenance's "source", default "agent") and
// "provenance_recorded_at" (replacing same-named keys in place). Throws std::invalid_argument
// for a record without "id" or "body", or whose "metadata" or "provenance" is set to something
// other than an object.
core::Document to_document(const Record& record);

// Moves a pending file into the promoted folder of its axis, replacing a file
// of the same name there.
void archive_promoted(const std::filesystem::path& persist_dir, std::string_view axis,
                      const std::filesystem::path& path);

}  // namespace tovik::writeback

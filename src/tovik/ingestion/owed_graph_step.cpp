/*
 * Keeps a JSON record on disk that a graph step is still owed, holding a failure text and a prune
 * list. Saving, loading and forgetting each derive the record's path from the manifest path, so
 * they must be given the same one. The file's presence is the signal: a missing record means
 * nothing is owed, while one that cannot be decoded still counts as owed.
 */
#include "tovik/ingestion/owed_graph_step.h"

#include <nlohmann/json.hpp>

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"

namespace tovik::ingestion {

namespace stdfs = std::filesystem;

namespace {

util::log::Logger& owed_graph_step_logger() { return util::log::get_logger("tovik"); }

constexpr int kVersion = 1;

// Gives nothing for another version, and also for a missing key, a wrong type or a non-object,
// since each of these makes the JSON library throw an exception caught here.
std::optional<OwedGraphStep> decode(const nlohmann::json& json) {
  try {
    if (json.at("version").get<int>() != kVersion) return std::nullopt;
    return OwedGraphStep{.failure = json.at("failure").get<std::string>(),
                         .prune = json.at("prune").get<std::vector<std::string>>()};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

stdfs::path owed_graph_step_path(const stdfs::path& manifest_path) {
  return layout::owed_graph_step_of(manifest_path);
}

std::optional<OwedGraphStep> load_owed_graph_step(const stdfs::path& manifest_path) {
  const stdfs::path path = owed_graph_step_path(manifest_path);
  const auto read = util::state_file::read_json(path);
  if (read.status == util::state_file::Status::Missing) return std::nullopt;
  if (read.status == util::state_file::Status::Read) {
    if (auto owed = decode(read.value)) return owed;
  }
  // Whatever it said, it said a step was owed: redo it rather than trust the graph.
  const std::string why = read.reason.empty() ? "not a record of this version" : read.reason;
  // The move aside runs while the warning's arguments are evaluated, so if it throws, the first
  // warning is never logged and the second reports without a new name.
  try {
    owed_graph_step_logger().warning("owed graph step record unreadable at %s (%s) — kept as %s; redoing the graph step", path, why,
                     util::state_file::keep_aside(path));
  } catch (const util::fs::FsError&) {
    owed_graph_step_logger().warning("owed graph step record unreadable at %s (%s) — redoing the graph step", path, why);
  }
  // The prune list stays empty here, as the ids it held could not be recovered.
  return OwedGraphStep{.failure = "its record was unreadable"};
}

void save_owed_graph_step(const stdfs::path& manifest_path, const OwedGraphStep& owed) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["failure"] = owed.failure;
  json["prune"] = owed.prune;
  // A record with any other number is refused by decode, so raising kVersion turns existing
  // records into a redo with no prune list.
  json["version"] = kVersion;
  util::fs::atomic_write(owed_graph_step_path(manifest_path),
                         util::json::dumps(json, {.indent = 2, .sort_keys = true}));
}

void forget_owed_graph_step(const stdfs::path& manifest_path) {
  util::state_file::remove(owed_graph_step_path(manifest_path));
}

}  // namespace tovik::ingestion

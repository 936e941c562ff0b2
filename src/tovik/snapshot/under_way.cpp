#include "tovik/snapshot/under_way.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/project_lease.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"

namespace tovik::snapshot::detail {
namespace {

// The run a record in `slug`'s blob names: its project is the blob's, and its
// command one this build records for that project. None for anything else.
std::optional<UnderWay> run_recorded(const std::string& bytes, std::string_view slug) {
  // A record is one short line; anything longer is no record of this build's.
  constexpr std::size_t kLongest = 1024;
  if (bytes.size() > kLongest) return std::nullopt;
  const nlohmann::json held = nlohmann::json::parse(bytes, nullptr, false);
  if (!held.is_object() || !held.contains("command") || !held["command"].is_string() || !held.contains("project") ||
      !held["project"].is_string() || held["project"].get<std::string>() != slug) {
    return std::nullopt;
  }
  return UnderWay::read(held["command"].get<std::string>(), slug);
}

}  // namespace

bool keeps_under_way(const SnapshotConfig& cfg) { return cfg.enabled && cfg.mode != "whole"; }

std::optional<UnderWay> command_under_way(const Blob& blob, const SnapshotConfig& cfg, std::string_view slug) {
  const std::string name = project_lease_blob(cfg, slug);
  const std::string project = util::text::py_repr(std::string(slug));
  const auto cannot_read = [&](const std::string& why) {
    return WriteRefused("cannot read whether a drop, reset or flush of project " + project +
                        " is under way in blob storage (" + why + "); nothing was written here");
  };
  // Unreadable bytes still say that something is under way: nothing may be written over it, and
  // the way out names the blob rather than repeating what it holds.
  const auto unreadable = [&](std::uint64_t size) {
    return WriteRefused("the record of a drop, reset or flush under way for project " + project + " in blob storage (" +
                        name + ", " + std::to_string(size) + " bytes) cannot be read; nothing was written here \u2014 " +
                        "once no drop, reset or flush of " + project + " runs, empty that blob, then run this again");
  };
  std::optional<std::string> bytes;
  try {
    bytes = blob.get(name);
  } catch (const azure::AzureAnswerTooLarge& e) {
    // Longer than any record: unreadable, read no further.
    std::optional<azure::BlobProperties> properties;
    try {
      properties = blob.properties(name);
    } catch (const std::exception&) {
      throw cannot_read(e.what());
    }
    if (!properties) throw cannot_read(e.what());
    throw unreadable(properties->size);
  } catch (const std::exception& e) {
    throw cannot_read(e.what());
  }
  if (!bytes || bytes->empty()) return std::nullopt;
  if (auto run = run_recorded(*bytes, slug)) return run;
  throw unreadable(bytes->size());
}

void set_under_way(const Blob& blob, const SnapshotConfig& cfg, std::string_view slug,
                   const azure::HeldLease& lease, const std::optional<UnderWay>& run) {
  const std::string text =
      !run ? std::string()
           : util::json::dumps(nlohmann::json{{"command", run->line()}, {"project", slug}},
                               {.sort_keys = true, .ensure_ascii = true});
  try {
    blob.put(project_lease_blob(cfg, slug), text, {}, azure::WriteCondition{}.under_lease(lease.id()));
  } catch (const std::exception& e) {
    const std::string project = "project " + util::text::py_repr(std::string(slug));
    throw WriteRefused(!run ? "cannot record in blob storage that the command under way for " + project +
                                  " finished (" + e.what() + ")"
                            : "cannot record in blob storage that " + run->named() + " of " + project +
                                  " is under way (" + e.what() + "); nothing was written here");
  }
}

}  // namespace tovik::snapshot::detail

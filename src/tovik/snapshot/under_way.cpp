#include "tovik/snapshot/under_way.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/project_lease.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"

namespace tovik::snapshot::detail {
namespace {

// A command line as this build records one: a tovik-admin command, on one line of printable ASCII.
bool is_command_line(std::string_view text) {
  constexpr std::size_t kLongest = 1024;
  if (!text.starts_with("tovik-admin ") || text.size() > kLongest) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

bool keeps_under_way(const SnapshotConfig& cfg) { return cfg.enabled && cfg.mode != "whole"; }

std::optional<std::string> command_under_way(const Blob& blob, const SnapshotConfig& cfg, std::string_view slug) {
  std::optional<std::string> bytes;
  try {
    bytes = blob.get(project_lease_blob(cfg, slug));
  } catch (const std::exception& e) {
    throw WriteRefused("cannot read whether a drop, reset or flush of project " +
                       util::text::py_repr(std::string(slug)) + " is under way in blob storage (" + e.what() +
                       "); nothing was written here");
  }
  if (!bytes || bytes->empty()) return std::nullopt;
  const nlohmann::json held = nlohmann::json::parse(*bytes, nullptr, false);
  if (held.is_object() && held.contains("command") && held["command"].is_string()) {
    std::string command = held["command"].get<std::string>();
    if (is_command_line(command)) return command;
  }
  // Unreadable bytes still say that something is under way: nothing may be written over it, and
  // the way out names the blob rather than repeating what it holds.
  const std::string project = util::text::py_repr(std::string(slug));
  throw WriteRefused("the record of a drop, reset or flush under way for project " + project +
                     " in blob storage (" + project_lease_blob(cfg, slug) + ", " + std::to_string(bytes->size()) +
                     " bytes) cannot be read; nothing was written here \u2014 once no drop, reset or flush of " +
                     project + " runs, empty that blob, then run this again");
}

void set_under_way(const Blob& blob, const SnapshotConfig& cfg, std::string_view slug,
                   const azure::HeldLease& lease, std::string_view command) {
  const std::string text =
      command.empty() ? std::string()
                      : util::json::dumps(nlohmann::json{{"command", command}, {"project", slug}},
                                          {.sort_keys = true, .ensure_ascii = true});
  try {
    blob.put(project_lease_blob(cfg, slug), text, {}, azure::WriteCondition{}.under_lease(lease.id()));
  } catch (const std::exception& e) {
    const std::string project = "project " + util::text::py_repr(std::string(slug));
    throw WriteRefused(command.empty() ? "cannot record in blob storage that the command under way for " + project +
                                             " finished (" + e.what() + ")"
                                       : "cannot record in blob storage that " + std::string(command) + " of " +
                                             project + " is under way (" + e.what() + "); nothing was written here");
  }
}

}  // namespace tovik::snapshot::detail

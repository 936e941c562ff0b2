/*
 * Keeps a set of project uids in one JSON file of the home. Loading and recording share one
 * tolerant reader, so a missing or damaged file counts as an empty set. Recording holds a lock on
 * the file across its read, merge and write, so two writers of this home cannot drop each other's
 * uids.
 */
#include "tovik/snapshot/listed_projects.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"

namespace tovik::snapshot::detail {
namespace {

std::set<std::string> read_uids(const std::filesystem::path& file) {
  const auto contents = util::state_file::read(file);
  if (contents.status != util::state_file::Status::Read) return {};
  try {
    return util::json::loads(contents.text).at("uids").get<std::set<std::string>>();
  } catch (const std::exception& e) {
    util::log::get_logger("tovik.snapshot")
        .warning("snapshot: %s cannot be read (%s) \u2014 it is replaced.", file, e.what());
    return {};
  }
}

}  // namespace

ListedProjects::ListedProjects(const std::filesystem::path& persist_dir)
    : persist_dir_(persist_dir), file_(layout::snapshot_listed_projects_file(persist_dir)) {}

std::set<std::string> ListedProjects::load() const { return read_uids(file_); }

void ListedProjects::record(const std::vector<config::ProjectRecord>& listed) const {
  if (!std::filesystem::is_directory(persist_dir_)) return;
  util::fs::FileLock lock(file_);
  const std::set<std::string> before = read_uids(file_);
  std::set<std::string> uids;
  for (const auto& record : listed) {
    if (!record.uid.empty()) uids.insert(record.uid);
  }
  // Only this home's projects are told apart by it: one dropped here is forgotten.
  for (const auto& record : config::open_registry(persist_dir_).projects()) {
    // A uid recorded earlier stays while the local registry has the project, even when `listed`
    // lacks it: with a and b recorded, c listed, and a and c registered here, the result is a and
    // c.
    if (before.contains(record.uid)) uids.insert(record.uid);
  }
  if (uids == before) return;
  util::fs::atomic_write(file_, util::json::dumps(nlohmann::json{{"uids", uids}}, {.indent = 2, .sort_keys = true}));
}

}  // namespace tovik::snapshot::detail

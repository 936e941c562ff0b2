#include "tovik/snapshot/stopped_here.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>

#include "tovik/config/registry.h"
#include "tovik/layout/store_files.h"
#include "tovik/snapshot/registry_base.h"
#include "tovik/snapshot/under_way.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"

namespace tovik::snapshot::detail {
namespace {

using Runs = std::map<std::string, std::string>;  // project slug -> the line of its run

util::log::Logger& stopped_here_logger() { return util::log::get_logger("tovik.snapshot"); }

// The runs recorded; none when there is no record, or it cannot be read (what it
// said only ever protected a registration made after a drop finished elsewhere).
Runs read_runs(const std::filesystem::path& file) {
  const auto contents = util::state_file::read(file);
  if (contents.status != util::state_file::Status::Read) return {};
  try {
    return util::json::loads(contents.text).get<Runs>();
  } catch (const std::exception& e) {
    stopped_here_logger().warning("snapshot: %s cannot be read (%s) \u2014 it is replaced.", file, e.what());
    return {};
  }
}

void write_runs(const std::filesystem::path& file, const Runs& runs) {
  util::fs::atomic_write(file, util::json::dumps(nlohmann::json(runs), {.indent = 2, .sort_keys = true}));
}

// The registry base with what `run`, finished elsewhere, changed: an environment
// it dropped here is one blob storage no longer lists either.
void base_takes(const std::filesystem::path& persist_dir, const UnderWay& run) {
  if (run.command != UnderWay::Command::DropProject || run.environment.empty()) return;
  const auto here = config::open_registry(persist_dir).get(run.project);
  if (here && here->lists_environment(run.environment)) return;  // stopped before it dropped it here
  RegistryBase(persist_dir).update([&](std::vector<config::ProjectRecord>& base) {
    for (auto& record : base) {
      if (record.slug == run.project) std::erase(record.environments, run.environment);
    }
  });
}

}  // namespace

StoppedHere::StoppedHere(const std::filesystem::path& persist_dir)
    : persist_dir_(persist_dir), file_(layout::snapshot_stopped_runs_file(persist_dir)) {}

void StoppedHere::record(const UnderWay& run) const {
  // A home without a store holds nothing such a run could change here.
  if (!std::filesystem::is_directory(persist_dir_)) return;
  util::fs::FileLock lock(file_);
  Runs runs = read_runs(file_);
  runs[run.project] = run.line();
  write_runs(file_, runs);
}

void StoppedHere::forget(const std::string& slug) const {
  if (!std::filesystem::exists(file_)) return;
  util::fs::FileLock lock(file_);
  Runs runs = read_runs(file_);
  if (runs.erase(slug) == 0) return;
  write_runs(file_, runs);
}

void StoppedHere::settle(const Blob& blob, const SnapshotConfig& cfg) const {
  if (!std::filesystem::exists(file_)) return;
  try {
    util::fs::FileLock lock(file_);
    Runs runs = read_runs(file_);
    bool changed = false;
    for (auto it = runs.begin(); it != runs.end();) {
      const auto run = UnderWay::read(it->second, it->first);
      bool still = false;
      try {
        still = run && command_under_way(blob, cfg, it->first) == run;
      } catch (const std::exception&) {
        still = true;  // blob storage cannot say, or keeps a record that cannot be read: settled later
      }
      if (still) {
        ++it;
        continue;
      }
      if (run) base_takes(persist_dir_, *run);
      it = runs.erase(it);
      changed = true;
    }
    if (changed) write_runs(file_, runs);
  } catch (const std::exception& e) {
    stopped_here_logger().warning("snapshot: the runs this home stopped could not be settled (%s).", e.what());
  }
}

}  // namespace tovik::snapshot::detail

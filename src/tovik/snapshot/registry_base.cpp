#include "tovik/snapshot/registry_base.h"

#include <algorithm>

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::snapshot {

RegistryBase::RegistryBase(const std::filesystem::path& persist_dir)
    : file_(layout::snapshot_registry_base_file(persist_dir)) {}

std::vector<config::ProjectRecord> RegistryBase::load() const {
  const auto contents = util::state_file::read(file_);
  using util::state_file::Status;
  if (contents.status == Status::Missing) return {};
  std::string reason = contents.reason;
  if (contents.status == Status::Read) {
    try {
      return config::parse_registry_file(contents.text);
    } catch (const config::RegistryError& e) {
      reason = e.what();
    }
  }
  util::log::get_logger("tovik.snapshot")
      .warning("snapshot: %s cannot be read (%s) \u2014 every project of the local registry counts as registered here.",
               file_, reason);
  return {};
}

void RegistryBase::save(std::string_view registry) const { util::fs::atomic_write(file_, registry); }

namespace {

const config::ProjectRecord* find_record(const std::vector<config::ProjectRecord>& records, const std::string& slug) {
  const auto it = std::find_if(records.begin(), records.end(),
                               [&slug](const config::ProjectRecord& record) { return record.slug == slug; });
  return it == records.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string> lost_without_cause(const std::vector<config::ProjectRecord>& base,
                                            const std::vector<config::ProjectRecord>& local,
                                            const std::vector<config::ProjectRecord>& copy,
                                            const std::vector<config::ProjectRecord>& merged) {
  std::vector<std::string> lost;
  for (const auto& there : copy) {
    const config::ProjectRecord* before = find_record(base, there.slug);
    const bool known_here = before != nullptr && before->id == there.id;
    const config::ProjectRecord* kept = find_record(merged, there.slug);
    if (kept == nullptr || kept->id != there.id) {
      // Dropped here, or renamed here (then listed under its new slug).
      const config::ProjectRecord* now = find_record(local, there.slug);
      if (!known_here || (now != nullptr && now->id == there.id)) {
        lost.push_back("project " + util::text::py_repr(there.slug) + " (id " + there.id + ")");
      }
      continue;
    }
    const config::ProjectRecord* now = find_record(local, there.slug);
    for (const auto& environment : there.environments) {
      if (kept->lists_environment(environment)) continue;
      const bool dropped_here = known_here && before->lists_environment(environment) &&
                                (now == nullptr || !now->lists_environment(environment));
      if (!dropped_here) {
        lost.push_back("environment " + util::text::py_repr(environment) + " of project " +
                       util::text::py_repr(there.slug));
      }
    }
  }
  return lost;
}

}  // namespace tovik::snapshot

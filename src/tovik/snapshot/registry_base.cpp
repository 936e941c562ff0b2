/*
 * Turns the base file's text into project records and back, with update chaining load, a caller's
 * edit and save under the registry's file lock.
 */
#include "tovik/snapshot/registry_base.h"

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"

namespace tovik::snapshot {

RegistryBase::RegistryBase(const std::filesystem::path& persist_dir)
    : file_(layout::snapshot_registry_base_file(persist_dir)) {}

std::vector<config::ProjectRecord> RegistryBase::load() const {
  const auto contents = util::state_file::read(file_);
  using util::state_file::Status;
  if (contents.status == Status::Missing) return {};
  // Both failures end in the one warning below: a failed read keeps this reason, a failed parse
  // replaces it.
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

// The lock path is rebuilt from the base file's parent, so the base must stay directly in the
// persist directory.
void RegistryBase::update(const std::function<void(std::vector<config::ProjectRecord>&)>& changed) const {
  // Under the lock a restore installs the registry and its base with, so neither is lost.
  util::fs::FileLock lock(layout::registry_file(file_.parent_path()));
  auto records = load();
  // Empty can mean missing, unreadable or listing no project; returning before the callback runs
  // keeps an unreadable file from being overwritten by records built from nothing.
  if (records.empty()) return;
  const auto before = records;
  changed(records);
  if (records != before) save(config::registry_file_text(records));
}

}  // namespace tovik::snapshot

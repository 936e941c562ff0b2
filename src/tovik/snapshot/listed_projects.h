#pragma once
// The projects of this home that a registry copy in blob storage may list
// (internal to the snapshot layer), by identity, kept in
// "<persist>/.snapshot-listed-projects.json": recorded (those whose id's
// reservation names them) before this home publishes a copy that lists them, and when a write takes one in from a
// copy. A project the registry base never took (the write that registered it
// here stopped before the base did) is known to blob storage only through
// this record: one recorded, which no copy lists any more and whose id's
// reservation no longer names it, was dropped elsewhere (taken_elsewhere.h),
// while one never recorded (registered with snapshots off, never published)
// is this home's alone and keeps its rows.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tovik/config/registry.h"

namespace tovik::snapshot::detail {

class ListedProjects {
 public:
  explicit ListedProjects(const std::filesystem::path& persist_dir);

  // The identities recorded; none when there is no record, or it cannot be
  // read (then a project only this record told apart is kept, as before it).
  std::set<std::string> load() const;
  // Records the identities of `listed` (those without one are skipped), and
  // forgets those of projects the local registry no longer holds. Throws
  // util::fs::FsError when it cannot be written.
  void record(const std::vector<config::ProjectRecord>& listed) const;

 private:
  std::filesystem::path persist_dir_;
  std::filesystem::path file_;
};

}  // namespace tovik::snapshot::detail

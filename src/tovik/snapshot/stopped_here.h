#pragma once
// The drops, resets and flushes under way whose runs began in this home
// (internal to the snapshot layer), kept in
// "<persist>/.snapshot-stopped-runs.json": recorded before the run's record
// goes to blob storage (under_way.h) and forgotten once it is emptied. One
// that blob storage no longer keeps under way while this home still records it
// stopped here and was finished by a run elsewhere, which published what this
// home's registry already holds of it: the registry base takes that (an
// environment dropped), so this home never publishes that drop again over a
// registration made since.

#include <filesystem>
#include <string>

#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/under_way_command.h"

namespace tovik::snapshot::detail {

class StoppedHere {
 public:
  explicit StoppedHere(const std::filesystem::path& persist_dir);

  // Records `run` as begun here. Throws util::fs::FsError when it cannot.
  void record(const UnderWay& run) const;
  // Forgets the run of `slug`'s project, once its record in blob storage is emptied.
  void forget(const std::string& slug) const;
  // Takes each run recorded here that blob storage no longer keeps under way
  // (a record that cannot be read keeps it recorded), then forgets it. Never throws.
  void settle(const Blob& blob, const SnapshotConfig& cfg) const;

 private:
  std::filesystem::path persist_dir_;
  std::filesystem::path file_;
};

}  // namespace tovik::snapshot::detail

#pragma once
// Rollbacks that made a version of a zone live in the local store but had not
// yet switched the zone's manifest to it, kept per home in
// "<persist>/.snapshot-rollbacks.json". Until the switch the local zone holds
// what the operator asked for and the remote snapshots still name the version
// before: a restore keeps the local zone, and the rollback run again finishes
// the switch instead of undoing it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::snapshot {

struct StoppedRollback {
  std::string from;  // SHA-256 of the version the manifest named current before; "" when none
  std::string to;    // SHA-256 of the version made live locally
};

class RollbackMarks {
 public:
  explicit RollbackMarks(std::filesystem::path persist_dir);

  // The rollback of the zone at `location` that has not switched its manifest
  // yet; nullopt when there is none. Throws std::runtime_error when the file
  // cannot be read: nobody can then tell whether the local zone is ahead.
  std::optional<StoppedRollback> get(std::string_view location, std::string_view zone) const;
  // Throws util::fs::FsError when it cannot be written.
  void mark(std::string_view location, std::string_view zone, const StoppedRollback& rollback);
  void clear(std::string_view location, std::string_view zone);

 private:
  std::filesystem::path file_;
};

}  // namespace tovik::snapshot

#pragma once
// Rollbacks of this home whose run has not been seen to end, kept per home in
// "<persist>/.snapshot-rollbacks.json": marked before the local zone changes,
// noted as switched once the zone's manifest names the version rolled back to,
// and cleared as the run's last step. Until the switch the local zone holds
// what the operator asked for and the remote snapshots still name the version
// before: a restore keeps the local zone. The rollback run again, whenever it
// comes, reads the mark to finish the run rather than start a new one that
// would undo it (or another replica's version published since).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::snapshot {

struct StoppedRollback {
  std::string from;  // SHA-256 of the version the manifest named current before; "" when none
  std::string to;    // SHA-256 of the version made live locally
  bool switched = false;  // the manifest was switched to `to`

  // Whether a manifest naming `current` and `previous` (SHA-256; "" for none)
  // is still the one the rollback started from: nobody switched it since.
  bool before_switch(std::string_view current, std::string_view previous) const {
    return !switched && current == from && (previous.empty() || previous == to);
  }
};

class RollbackMarks {
 public:
  explicit RollbackMarks(std::filesystem::path persist_dir);

  // The rollback of the zone at `location` whose run has not ended; nullopt
  // when there is none. Throws std::runtime_error when the file
  // cannot be read: nobody can then tell whether the local zone is ahead.
  std::optional<StoppedRollback> get(std::string_view location, std::string_view zone) const;
  // Throws util::fs::FsError when it cannot be written.
  void mark(std::string_view location, std::string_view zone, const StoppedRollback& rollback);
  void clear(std::string_view location, std::string_view zone);

 private:
  std::filesystem::path file_;
};

}  // namespace tovik::snapshot

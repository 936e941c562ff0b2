#pragma once
// Snapshots this home did not restore, kept per home in
// "<persist>/.snapshot-holds.json". Such a zone holds less locally than its
// remote snapshots do; no backup may replace them until the zone is restored
// here, or until an operator overwrites them on purpose.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::snapshot {

// The holds file exists but cannot be read as one: what it holds is unknown.
class HoldsUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Holds {
 public:
  explicit Holds(std::filesystem::path persist_dir);

  // Every operation below throws HoldsUnreadable when the file exists but
  // cannot be read; it is then never replaced.

  // Returns normally when the file is missing or readable.
  void check_readable() const;
  // The content digest the zone had when its restore at `location` failed;
  // nullopt when it is not held.
  std::optional<std::string> get(std::string_view location, std::string_view zone) const;
  // Records a failed restore. Throws util::fs::FsError when it cannot be written.
  void hold(std::string_view location, std::string_view zone, const std::string& content);
  // Forgets the zone's hold, if any.
  void release(std::string_view location, std::string_view zone);

  // Records that the snapshots of `container` could not be listed when this
  // home was restored: every snapshot there outside `visited` (the places the
  // restore looked at, each of whose zones is restored or held) is held.
  void hold_unlisted(std::string_view container, const std::vector<std::string>& visited);
  // Forgets that record (a later restore listed the container).
  void release_unlisted(std::string_view container);
  // Whether `location` of `container` falls under such a record.
  bool unlisted(std::string_view container, std::string_view location) const;
  // Takes `location` out of that record, once each of its zones with a
  // snapshot is held by name.
  void mark_visited(std::string_view container, std::string_view location);

 private:
  std::filesystem::path file_;
};

}  // namespace tovik::snapshot

#pragma once
// Zones whose restore failed, kept per home in "<persist>/.snapshot-holds.json".
// Such a zone holds less locally than its remote snapshots do; no backup may
// replace them until the zone was restored, or written since (its content
// then differs from what it was when the restore failed).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::snapshot {

class Holds {
 public:
  explicit Holds(std::filesystem::path persist_dir);

  // The content digest the zone had when its restore at `location` failed;
  // nullopt when it is not held.
  std::optional<std::string> get(std::string_view location, std::string_view zone) const;
  // Records a failed restore. Throws util::fs::FsError when it cannot be written.
  void hold(std::string_view location, std::string_view zone, const std::string& content);
  // Forgets the zone's hold, if any.
  void release(std::string_view location, std::string_view zone);

 private:
  std::filesystem::path file_;
};

}  // namespace tovik::snapshot

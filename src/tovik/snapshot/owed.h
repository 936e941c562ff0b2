#pragma once
// What this home owes blob storage, kept per home in
// "<persist>/.snapshot-owed.json": the zones whose local version their
// snapshots do not hold yet, because a publish of them failed or its writer
// was stopped. A zone is recorded before its publish is tried (and before a
// command changes it, where the command knows it will publish it), and settled
// once it is published, so a writer stopped at any point leaves it owed. A
// restore keeps an owed zone, which is this home's newer version, and every
// backup of the home publishes what is owed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::snapshot {

// Where a zone is owed: the place in blob storage and the pair whose zone it is.
struct OwedPlace {
  std::string location;     // "<container>/<prefix>/zones/", or "<container>/<env>/whole/"
  std::string container;
  std::string prefix;       // the place's prefix (zone mode)
  std::string env;          // the place's environment (whole mode)
  std::string project;      // the pair
  std::string environment;

  bool operator==(const OwedPlace&) const = default;
};

// How the zone is published: as the backup that came to owe it would have.
struct OwedHow {
  bool emptied = false;     // emptied on purpose (SnapshotOptions::emptied)
  bool overwrite = false;   // over a hold, on purpose

  bool operator==(const OwedHow&) const = default;
};

struct OwedZone {
  OwedPlace place;
  std::string zone;
  std::string content{};  // what the version owed holds (Payload::content); "" before it is made
  OwedHow how{};
};

class Owed {
 public:
  explicit Owed(const std::filesystem::path& persist_dir);

  // A record that cannot be read is reported and kept aside
  // (util::state_file::keep_aside) by whichever operation meets it first: what
  // it owed is then owed by no record, and goes out with its zones' next backup.

  // Every owed zone, by location, then zone.
  std::vector<OwedZone> list() const;
  // The zone's record at `location`; nullopt when it is not owed there.
  std::optional<OwedZone> find(std::string_view location, std::string_view zone) const;
  // Records the zone as owed: its content replaces the one recorded, its `how`
  // adds to the one recorded. Throws util::fs::FsError when it cannot be written.
  void owe(const OwedZone& zone);
  // Forgets the zone once the version holding `content` is published (nullopt:
  // whatever version is owed); a version another writer of this home recorded
  // since stays owed. Throws util::fs::FsError when it cannot be written.
  void settle(std::string_view location, std::string_view zone, std::optional<std::string_view> content = std::nullopt);

 private:
  std::filesystem::path file_;
};

}  // namespace tovik::snapshot

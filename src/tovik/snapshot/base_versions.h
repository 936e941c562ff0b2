#pragma once
// The version of each zone that this home last restored or published, at each
// place in blob storage, kept per home in "<persist>/.snapshot-bases.json". A
// write of a project starts from blob storage's current version of each zone
// it changes: a zone whose manifest names another version was published by
// another replica since, and is brought in before the write (or the write is
// refused, when this home owes a version of its own); a backup never publishes
// over such a version.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::snapshot {

// A version as a manifest entry names it.
struct BaseVersion {
  std::string sha;      // SHA-256 of the payload (the entry's "sha")
  std::string content;  // what it holds (the entry's "content"); "" when the entry has none

  bool operator==(const BaseVersion&) const = default;
};

class BaseVersions {
 public:
  explicit BaseVersions(const std::filesystem::path& persist_dir);

  // A record that cannot be read (anything but a regular file, not JSON, not
  // this record) is reported and kept aside (util::state_file::keep_aside) by
  // whichever operation meets it first; it then names no version, and each
  // zone's version is found again by its content (see project_write.h).

  // The version of the zone at `location` ("<container>/<prefix>/zones/", or
  // "<container>/<env>/whole/") this home last restored or published; nullopt
  // when there is no record of it.
  std::optional<BaseVersion> get(std::string_view location, std::string_view zone) const;
  // Throws util::fs::FsError when it cannot be written.
  void record(std::string_view location, std::string_view zone, const BaseVersion& version);
  void forget(std::string_view location, std::string_view zone);
  // The records of `from` become those of `to` (a renamed pair's place); `to`'s are replaced.
  void move(std::string_view from, std::string_view to);

 private:
  std::filesystem::path file_;
};

}  // namespace tovik::snapshot

#pragma once
// The registry this home last restored or published, kept per home in
// "<persist>/.snapshot-registry-base.json". What the home changed in its
// registry since then (projects and environments registered, renamed or
// dropped here) is all a backup adds to the copies in blob storage, so no
// backup erases what another home registered.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/registry.h"

namespace tovik::snapshot {

class RegistryBase {
 public:
  explicit RegistryBase(const std::filesystem::path& persist_dir);

  // Its records; none when there is no such file yet. A file that cannot be
  // read gives none too, after a warning: every local project then counts as
  // registered here, which adds to the copies and erases nothing.
  std::vector<config::ProjectRecord> load() const;
  // Records the registry file's bytes `registry`. Throws util::fs::FsError.
  void save(std::string_view registry) const;
  // The base with `changed` applied to it, saved when that changed anything:
  // what blob storage now holds of a project, once this home took a change
  // another replica made to it. A base that cannot be read is left as it is.
  // Throws util::fs::FsError.
  void update(const std::function<void(std::vector<config::ProjectRecord>&)>& changed) const;

 private:
  std::filesystem::path file_;
};

}  // namespace tovik::snapshot

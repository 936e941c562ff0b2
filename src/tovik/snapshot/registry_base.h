#pragma once
// The registry this home last restored or published, kept per home in
// "<persist>/.snapshot-registry-base.json". What the home changed in its
// registry since then (projects and environments registered, renamed or
// dropped here) is all a backup adds to the copies in blob storage, so no
// backup erases what another home registered.

#include <filesystem>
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

 private:
  std::filesystem::path file_;
};

// What `merged` (the copy `copy` with this home's changes since `base`
// replayed onto it) no longer lists of `copy` although this home did not drop
// or rename it: a project of `copy` that `merged` no longer lists under its
// slug and id, unless `base` lists it so and `local` does not (dropped or
// renamed here); an environment of a project `merged` still lists, unless
// `base` lists it and `local` does not. Each as "project 'x' (id 002)" or
// "environment 'prd' of project 'x'"; empty when nothing is lost so.
std::vector<std::string> lost_without_cause(const std::vector<config::ProjectRecord>& base,
                                            const std::vector<config::ProjectRecord>& local,
                                            const std::vector<config::ProjectRecord>& copy,
                                            const std::vector<config::ProjectRecord>& merged);

}  // namespace tovik::snapshot

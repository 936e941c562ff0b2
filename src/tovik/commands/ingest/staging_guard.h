#pragma once
// The staging guard of the specs, bugs and DevOps runs: a source outside the
// staging tree is first converted by tovik-convert (a child process, found
// beside this executable) and the run then reads the staging axis root,
// restricted to the subtrees of registered sources; a --full run over more
// than FULL_WARN_THRESHOLD staged files needs --yes.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "tovik/commands/ingest/path_filter.h"
#include "tovik/util/folder_identity.h"

namespace tovik::cli {

struct GuardResult {
  bool proceed = true;                    // false: the conversion failed fatally, stop with status 2
  std::filesystem::path ingest_source{};  // the folder every later step reads
  bool staged = false;                    // ingest_source is the staging axis root
  std::string converted_key{};            // the source key tovik-convert just staged; "" when none ran

  bool operator==(const GuardResult&) const = default;
};

// What a staged run's conversion stages for a project that is not registered
// yet. Should the run then fail to register the project (blob storage cannot
// reserve its id), what the conversion staged goes again, so that no staged
// source of a project that was never registered stays behind. What was staged
// before the run, and the staging of a project registered meanwhile, stay.
class StagingOfUnregistered {
 public:
  // Taken before the conversion, for the project of `persist_dir`'s registry.
  StagingOfUnregistered(const std::filesystem::path& persist_dir, const std::string& project, const std::string& axis);
  // Removes what the conversion `guard` reports staged, while the project is
  // still not registered. Never throws: what cannot be removed is logged.
  void remove_staged(const GuardResult& guard) const;

 private:
  std::filesystem::path persist_dir_;
  std::string project_;
  std::string axis_;
  bool registered_before_ = true;
  bool project_staged_before_ = true;  // the project's staging tree existed
  std::set<std::string> keys_before_;  // the axis's staged sources
};

namespace detail {

// Decides the folder a staged axis run reads, converting `source` first when
// it lies outside the staging tree of (`project`, `axis`). With `every_file` (a --full run) the
// conversion converts every file again instead of taking earlier results. `opened`, when given, is
// the folder the run opened and checked at `source`: the conversion reads that folder or none.
GuardResult _auto_convert_if_needed(const std::filesystem::path& source, const std::string& axis,
                                    const std::string& project, bool every_file = false,
                                    const std::optional<util::fs::FolderIdentity>& opened = std::nullopt);

// Converts again the registered source `key` of (`project`, `axis`) from its folder, whose staged
// copy lacks files an ingest read; false, after an error line, when that fails or cannot be done.
// `opened` as for _auto_convert_if_needed.
bool _reconvert_source(const std::filesystem::path& folder, const std::string& key, const std::string& axis,
                       const std::string& project, bool every_file = false,
                       const std::optional<util::fs::FolderIdentity>& opened = std::nullopt);

// The registered-source filter of a staged run (empty when `staged` is false),
// after reporting orphans and the registered sources.
PathFilter _staged_filter(const std::filesystem::path& axis_root, const std::string& project, const std::string& axis,
                          bool staged);

// Regular files below `axis_root` that `path_filter` accepts (all when empty);
// 0 when the root is no folder.
long long _count_staged_files(const std::filesystem::path& axis_root, const PathFilter& path_filter);

// (accepted, orphans), or (-1, orphans) when a --full run would ingest more
// than FULL_WARN_THRESHOLD files without `yes`.
std::pair<long long, long long> _check_full_threshold(const std::filesystem::path& axis_root,
                                                      const PathFilter& path_filter, const std::string& axis, bool yes);

}  // namespace detail

}  // namespace tovik::cli

#pragma once
// Bind mounts for the tovik-ingest end-to-end tests: each run that needs them starts in a mount
// namespace of its own that has them (and that its children share), so that the machine's own
// mounts stay as they were and nothing is left mounted when the run ends.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/ingest/ingest_home.h"

namespace tovik::testing::ingest_e2e {

// Bind mounts, each a folder under the home's root mounted on another.
using Mounts = std::vector<std::pair<const char*, const char*>>;

inline const std::string kUnshare = stdfs::exists("/usr/bin/unshare") ? "/usr/bin/unshare" : "/bin/unshare";

// Why no bind mount can be made here, when none can: the machine gives a test no mount namespace.
inline std::optional<std::string> no_mount_namespace(const IngestHome& h) {
  const CliRun probe = h.run_program(kUnshare, {"-rm", "true"});
  if (probe.status == 0) return std::nullopt;
  return "this machine gives a test no mount namespace of its own (unshare -rm: " + probe.err +
         "), so no bind mount can be made without changing the machine's own mounts";
}

// `program` with `args`, started in a mount namespace of its own that has `mounts` (and that its
// children share), so that the machine's own mounts stay as they were.
inline CliRun run_with_mounts(const IngestHome& h, const Mounts& mounts, const stdfs::path& program,
                              std::vector<std::string> args) {
  std::string script;
  std::vector<std::string> wrapped = {"-rm", "sh", "-c", "", "sh"};
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    script += "mount --bind \"$" + std::to_string(2 * i + 1) + "\" \"$" + std::to_string(2 * i + 2) + "\" && ";
    wrapped.push_back((h.root() / mounts[i].first).string());
    wrapped.push_back((h.root() / mounts[i].second).string());
  }
  wrapped[3] = script + "shift " + std::to_string(2 * mounts.size()) + " && exec \"$@\"";
  wrapped.push_back(program.string());
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return h.run_program(kUnshare, wrapped);
}

}  // namespace tovik::testing::ingest_e2e

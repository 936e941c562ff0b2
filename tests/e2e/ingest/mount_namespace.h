#pragma once
// Bind mounts for the tovik-ingest end-to-end tests, named by folders under the home's root: each
// run that needs them starts in a mount namespace of its own that has them (see ingest_home.h).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/ingest/ingest_home.h"

namespace tovik::testing::ingest_e2e {

// Bind mounts, each a folder under the home's root mounted on another.
using Mounts = std::vector<std::pair<const char*, const char*>>;

// `program` with `args`, started in a mount namespace of its own that has `mounts`.
inline CliRun run_with_mounts(const IngestHome& h, const Mounts& mounts, const stdfs::path& program,
                              std::vector<std::string> args) {
  BindMounts absolute;
  for (const auto& [source, target] : mounts) absolute.emplace_back(h.root() / source, h.root() / target);
  args.insert(args.begin(), program.string());
  const std::vector<std::string> wrapped = in_mount_namespace(absolute, std::move(args));
  return h.run_program(wrapped.front(), {wrapped.begin() + 1, wrapped.end()});
}

}  // namespace tovik::testing::ingest_e2e

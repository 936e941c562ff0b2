#pragma once
// How the end-to-end tests run a command of this build as one replica of a
// deployment: in its own home folder, with snapshots on in the storage
// emulator (zone mode, a prefix per pair unless a test says otherwise), the
// built-in embedder, no reranker and no model for the graph.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/util/process.h"
#include "support/time_bounds.h"

namespace tovik::testing {

using ReplicaEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The options of a run in the home `home` whose working folder is `work`, its
// snapshots in the emulator `connection` names; `extra` goes last, so it wins.
inline util::process::RunOptions replica_run(const std::filesystem::path& home, const std::filesystem::path& work,
                                             const std::string& connection, const ReplicaEnv& extra = {},
                                             std::optional<std::string> input = std::nullopt) {
  util::process::RunOptions options;
  options.cwd = work;
  options.timeout = scaled(std::chrono::minutes(5));
  options.stdin_data = std::move(input);
  options.env = {{"TOVIK_HOME", home.string()},
                 {"TOVIK_PERSIST_DIR", std::nullopt},
                 {"TOVIK_PROJECT", std::nullopt},
                 {"TOVIK_ENVIRONMENT", std::nullopt},
                 {"TOVIK_STAGING_DIR", std::nullopt},
                 {"TOVIK_SNAPSHOT_PREFIX", std::nullopt},
                 {"TOVIK_SNAPSHOT_MODE", std::nullopt},
                 {"TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                 {"TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                 {"TOVIK_GRAPH_AGENTIC_MODEL", ""},
                 {"TOVIK_RERANK_ENABLED", "false"},
                 {"TOVIK_SNAPSHOT_ENABLED", "1"},
                 {"TOVIK_SNAPSHOT_CONNECTION_STRING", connection}};
  options.env.insert(options.env.end(), extra.begin(), extra.end());
  return options;
}

}  // namespace tovik::testing

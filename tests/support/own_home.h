#pragma once
// The variables a test runs a command with: a home and a store of its own under a folder of the
// test's, the weight-free embedder, no reranker, and none of the keys or switches of the process
// that runs the test.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik::testing {

inline std::vector<std::pair<std::string, std::optional<std::string>>> own_home_env(const std::filesystem::path& dir) {
  return {{"TOVIK_HOME", (dir / "home").string()},
          {"TOVIK_PERSIST_DIR", (dir / "data").string()},
          {"TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"},
          {"TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"},
          {"TOVIK_RERANK_ENABLED", "false"},
          {"TOVIK_API_KEYS", std::nullopt},
          {"TOVIK_ADMIN_API_KEYS", std::nullopt},
          {"TOVIK_ALLOW_ANONYMOUS", std::nullopt},
          {"TOVIK_AUTH_MODE", std::nullopt}};
}

}  // namespace tovik::testing

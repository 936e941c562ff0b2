#pragma once

// Shared by the benchmarks that serve a store of their own: a scratch folder whose store uses the
// weight-free embedder and no optional models, "--name value" options, and elapsed milliseconds.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tovik/util/env.h"

namespace tovik::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Calls the handler named by each "--name" with the value after it; throws for an unknown name.
inline void parse_flags(int argc, char** argv,
                        const std::map<std::string, std::function<void(const std::string&)>>& handlers) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto handler = handlers.find(argv[i]);
    if (handler == handlers.end()) throw std::invalid_argument(std::string("unknown option ") + argv[i]);
    handler->second(argv[i + 1]);
  }
}

// A temporary folder holding the home and the store of `project` (environment dev), set in this
// process's environment so that servers it starts or runs inherit them. Removed when destroyed.
class ScratchStore {
 public:
  explicit ScratchStore(const std::string& project) {
    char pattern[] = "/tmp/tovik-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    const std::map<std::string, std::string> settings = {
        {"TOVIK_HOME", (path_ / "home").string()},       {"TOVIK_PERSIST_DIR", (path_ / "data").string()},
        {"TOVIK_PROJECT", project},                      {"TOVIK_ENVIRONMENT", "dev"},
        {"TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"}, {"TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"},
        {"TOVIK_RERANK_ENABLED", "false"},               {"TOVIK_QUERY_EXPANSION_ENABLED", "false"},
        {"TOVIK_GRAPH_ENABLED", "false"}};
    for (const auto& [name, value] : settings) util::env::set(name, value);
  }
  ~ScratchStore() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace tovik::bench

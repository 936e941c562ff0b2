#pragma once

// Shared by the benchmarks that serve or fill a store of their own: a scratch home whose store uses
// the weight-free embedder and no optional models, their options, and elapsed milliseconds.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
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

// Options of the benchmarks that run commands in-process: "--name N" whole numbers into the
// variables named, and the switch "--keep". The status to exit with when the run stops here: 0
// after `usage` on standard output for --help, 2 after it on standard error for anything else.
inline std::optional<int> parse_sizes(int argc, char** argv, const std::map<std::string, std::size_t*>& sizes,
                                      bool& keep, const std::string& usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto size = sizes.find(arg);
    if (size != sizes.end() && i + 1 < argc) {
      *size->second = std::stoul(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: " << usage << "\n";
      return 0;
    } else {
      std::cerr << "usage: " << usage << "\n";
      return 2;
    }
  }
  return std::nullopt;
}

// A temporary folder with a Tovik home in it (home/, the store in home/data), set in this
// process's environment with the weight-free embedder and no reranker, query expansion, graph
// model or snapshots, so that the commands run in-process or started from here use it. Removed
// when it goes, unless kept.
class ScratchHome {
 public:
  explicit ScratchHome(bool keep = false) : keep_(keep) {
    char pattern[] = "/tmp/tovik-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    const std::map<std::string, std::optional<std::string>> settings = {
        {"TOVIK_HOME", (path_ / "home").string()},
        {"TOVIK_PERSIST_DIR", std::nullopt},
        {"TOVIK_STAGING_DIR", std::nullopt},
        {"TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"},
        {"TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"},
        {"TOVIK_GRAPH_AGENTIC_MODEL", ""},
        {"TOVIK_RERANK_ENABLED", "false"},
        {"TOVIK_QUERY_EXPANSION_ENABLED", "false"},
        {"TOVIK_SNAPSHOT_ENABLED", std::nullopt}};
    for (const auto& [name, value] : settings) {
      if (value) {
        util::env::set(name, *value);
      } else {
        util::env::unset(name);
      }
    }
  }
  ~ScratchHome() {
    std::error_code ignored;
    if (!keep_) std::filesystem::remove_all(path_, ignored);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path store() const { return path_ / "home" / "data"; }

 private:
  std::filesystem::path path_;
  bool keep_;
};

// A scratch home whose store (in data/) serves `project` in environment dev, without a graph.
class ScratchStore : public ScratchHome {
 public:
  explicit ScratchStore(const std::string& project) {
    util::env::set("TOVIK_PERSIST_DIR", (path() / "data").string());
    util::env::set("TOVIK_PROJECT", project);
    util::env::set("TOVIK_ENVIRONMENT", "dev");
    util::env::set("TOVIK_GRAPH_ENABLED", "false");
  }
};

}  // namespace tovik::bench

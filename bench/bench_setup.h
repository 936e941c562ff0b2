#pragma once
// What the benchmarks that drive the command line share: their options and a
// private home to run in.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "tovik/util/env.h"

namespace tovik::bench {

// Reads "<option> N" for each of `sizes` and "--keep" into `keep`; anything
// else prints `usage` and ends the process with status 2.
inline void parse_options(int argc, char** argv,
                          std::initializer_list<std::pair<std::string_view, std::size_t*>> sizes, bool& keep,
                          const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool known = arg == "--keep";
    if (known) keep = true;
    for (const auto& [option, value] : sizes) {
      if (arg == option && i + 1 < argc) {
        *value = std::stoul(argv[++i]);
        known = true;
      }
    }
    if (!known) {
      std::cerr << "usage: " << usage << "\n";
      std::exit(2);
    }
  }
}

// A fresh temporary folder holding TOVIK_HOME, with the weight-free embedder,
// no reranker, no query expansion, no snapshots, graph extraction without a
// model, and no store or staging folder taken from the caller's environment.
inline std::filesystem::path make_private_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovik-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "cannot create a temporary folder\n";
    std::exit(1);
  }
  const std::filesystem::path root = pattern;
  util::env::set("TOVIK_HOME", (root / "home").string());
  util::env::unset("TOVIK_PERSIST_DIR");
  util::env::unset("TOVIK_STAGING_DIR");
  util::env::set("TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384");
  util::env::set("TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384");
  util::env::set("TOVIK_GRAPH_AGENTIC_MODEL", "");
  util::env::set("TOVIK_RERANK_ENABLED", "false");
  util::env::set("TOVIK_QUERY_EXPANSION_ENABLED", "false");
  util::env::unset("TOVIK_SNAPSHOT_ENABLED");
  return root;
}

}  // namespace tovik::bench

#pragma once
// A fresh Tovik home for end-to-end runs of the real command lines: a home
// folder, a working folder and a private copy of the sample project, with
// the variables a run needs set in this process too (so children of library
// calls see the same scope): the built-in embedder, no reranker, no model
// for the graph, no snapshots and no model tokens.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/operator_run.h"
#include "support/time_bounds.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"

namespace tovik::testing {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

class CliHome {
 public:
  explicit CliHome(const std::filesystem::path& sample_project)
      : home_var_("TOVIK_HOME", (root_ / "home").string()),
        persist_var_("TOVIK_PERSIST_DIR", std::nullopt),
        project_var_("TOVIK_PROJECT", std::nullopt),
        environment_var_("TOVIK_ENVIRONMENT", std::nullopt),
        staging_var_("TOVIK_STAGING_DIR", std::nullopt),
        embed_var_("TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"),
        code_embed_var_("TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"),
        graph_model_var_("TOVIK_GRAPH_AGENTIC_MODEL", ""),
        rerank_var_("TOVIK_RERANK_ENABLED", "false"),
        snapshot_var_("TOVIK_SNAPSHOT_ENABLED", std::nullopt),
        gh_var_("GH_TOKEN", std::nullopt),
        github_var_("GITHUB_TOKEN", std::nullopt),
        token_var_("TOVIK_GHMODELS_TOKEN", std::nullopt) {
    std::filesystem::create_directories(work());
    std::filesystem::copy(sample_project, sample(), std::filesystem::copy_options::recursive);
  }

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path store() const { return home() / "data"; }
  std::filesystem::path work() const { return root_ / "work"; }
  std::filesystem::path sample() const { return root_ / "sample"; }
  std::filesystem::path root() const { return root_.path(); }

  // Runs `program` with `args` in the working folder.
  CliRun run_program(const std::filesystem::path& program, std::vector<std::string> args) const {
    args.insert(args.begin(), program.string());
    util::process::RunOptions options;
    options.cwd = work();
    options.timeout = tovik::testing::scaled(std::chrono::minutes(5));
    const auto r = operator_run(args, options);
    return {r.status, r.out, r.err};
  }

 private:
  TempDir root_;
  util::env::ScopedVar home_var_, persist_var_, project_var_, environment_var_, staging_var_, embed_var_,
      code_embed_var_, graph_model_var_, rerank_var_, snapshot_var_, gh_var_, github_var_, token_var_;
};

}  // namespace tovik::testing

#pragma once
// Replicas of one deployment: homes below one folder whose real programs of
// this build (tovik-ingest, tovik-admin, tovik-server, tovik-boot) keep their
// snapshots in one storage emulator, in zone mode with a prefix per pair;
// the built-in embedder, no reranker, no graph (its zone is an ingest's like
// any other: the specs stand for them all, and the runs stay short).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/azurite.h"
#include "support/build_paths.h"
#include "support/replica_run.h"
#include "support/stdio_session.h"
#include "support/temp_dir.h"
#include "support/operator_run.h"
#include "tovik/config/registry.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"
#include "tovik/writeback/store.h"

namespace replicas_e2e {

namespace stdfs = std::filesystem;
using Env = tovik::testing::ReplicaEnv;
using tovik::util::process::RunResult;

inline const stdfs::path kApps = tovik::testing::apps_dir();

// A project's specs as one home's store holds them: doc ids by project slug.
using Specs = std::map<std::string, std::set<std::string>>;

class Replicas {
 public:
  Replicas() { stdfs::create_directories(root_ / "work"); }

  // A folder of specs, one file per id, the id in its front matter.
  std::string specs_folder(const std::string& name, const std::vector<std::string>& ids) const {
    const stdfs::path folder = root_ / "sources" / name;
    stdfs::create_directories(folder);
    for (const auto& id : ids) {
      tovik::util::fs::write_file(folder / (id + ".md"), "---\nid: " + id + "\ntitle: Spec " + id +
                                                             "\n---\n\n# " + id + "\n\nWritten as " + id + ".\n");
    }
    return folder.string();
  }

  // tovik-ingest specs of `folder` into `project`, with `flags`.
  RunResult ingest(const std::string& home, const std::string& project, const std::string& folder,
                   const Env& extra = {}, const std::vector<std::string>& flags = {}) const {
    std::vector<std::string> argv = {program("tovik-ingest"), "specs", "--path", folder, "--project", project};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return run(home, argv, extra);
  }
  RunResult admin(const std::string& home, std::vector<std::string> args, const Env& extra = {}) const {
    args.insert(args.begin(), program("tovik-admin"));
    return run(home, args, extra);
  }
  // tovik-boot true, for `project`: a start of the replica.
  RunResult boot(const std::string& home, const std::string& project) const {
    return run(home, {program("tovik-boot"), "true"}, {{"TOVIK_PROJECT", project}});
  }
  // One stdio session of tovik-server for `project` that stores one document with ingest_document:
  // the call's structured result ("error" when refused).
  nlohmann::json server_ingest(const std::string& home, const std::string& project, const std::string& id) const {
    const std::vector<tovik::testing::ToolCall> calls = {
        {"ingest_document", {{"text", "# " + id + "\n\nStored through the server as " + id + "."},
                             {"axis", "specs"},
                             {"doc_id", id}}}};
    const auto served = run(home, {program("tovik-server"), "--project", project}, {},
                            tovik::testing::stdio_session_input(calls));
    EXPECT_EQ(served.status, 0) << served.err;
    return tovik::testing::stdio_session_results(served.out, calls.size()).front();
  }
  // A proposal of `project` waiting in the home's store, as propose_memory stages it.
  void stage_proposal(const std::string& home, const std::string& project, const std::string& id) const {
    tovik::writeback::write_pending(store(home), "specs",
                                    tovik::writeback::build_record({.doc_id = id,
                                                                    .title = "Proposal " + id,
                                                                    .body = "Promoted as " + id + ".",
                                                                    .author = "agent",
                                                                    .scope = std::pair{project, "dev"}}));
  }

  // The same, each expected to end with status 0.
  RunResult ingested(const std::string& home, const std::string& project, const std::vector<std::string>& ids) const {
    const auto run = ingest(home, project, specs_folder(home + "-" + ids.front(), ids));
    EXPECT_EQ(run.status, 0) << home << " " << project << "\n" << run.err;
    return run;
  }
  void booted(const std::string& home, const std::string& project) const {
    const auto run = boot(home, project);
    EXPECT_EQ(run.status, 0) << home << "\n" << run.err;
  }

  stdfs::path store(const std::string& home) const { return root_ / home / "data"; }
  // What the home's store holds: each registered project's specs, by doc id.
  Specs specs(const std::string& home) const {
    Specs held;
    if (!stdfs::exists(store(home) / "projects.json")) return held;
    for (const auto& record : tovik::config::open_registry(store(home)).projects()) {
      auto& ids = held[record.slug];
      try {
        tovik::stores::LanceStore collection(store(home), record.id + "_dev_specs", tovik::stores::open_only);
        for (auto& id : collection.doc_ids()) ids.insert(std::move(id));
      } catch (const std::exception&) {
        // No specs table: none.
      }
    }
    return held;
  }

  tovik::testing::Azurite azurite;

 private:
  static std::string program(const char* name) { return (kApps / name).string(); }

  RunResult run(const std::string& home, const std::vector<std::string>& argv, const Env& extra,
                std::optional<std::string> input = std::nullopt) const {
    tovik::testing::ReplicaEnv env = {{"TOVIK_WRITE_BACK", "staged"},
                                      {"TOVIK_GRAPH_ENABLED", "false"},
                                      {"GH_TOKEN", std::nullopt},
                                      {"GITHUB_TOKEN", std::nullopt},
                                      {"TOVIK_GHMODELS_TOKEN", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    return tovik::testing::operator_run(
        argv, tovik::testing::replica_run(root_ / home, root_ / "work", azurite.connection_string(), env,
                                          std::move(input)));
  }

  tovik::testing::TempDir root_;
};

}  // namespace replicas_e2e

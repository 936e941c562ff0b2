#pragma once
// Replicas of one deployment: homes below one folder whose real programs of
// this build (tovik-ingest, tovik-admin, tovik-server, tovik-boot) keep their
// snapshots in one storage emulator, in zone mode with a prefix per pair;
// the built-in embedder, no reranker, no graph (its zone is an ingest's like
// any other: the specs stand for them all, and the runs stay short).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
#include "support/storage_relay.h"
#include "support/temp_dir.h"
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

  // A folder of bug files, one per id.
  std::string bugs_folder(const std::string& name, const std::vector<std::string>& ids) const {
    const stdfs::path folder = root_ / "sources" / name;
    stdfs::create_directories(folder);
    for (const auto& id : ids) {
      tovik::util::fs::write_file(folder / (id + ".json"),
                                  nlohmann::json{{"id", id}, {"title", "Bug " + id}, {"symptom", "Seen as " + id + "."}}
                                      .dump());
    }
    return folder.string();
  }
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

  // tovik-ingest `axis` of `folder` into `project`, with `flags`.
  RunResult ingest(const std::string& home, const std::string& project, const std::string& folder,
                   const Env& extra = {}, const std::vector<std::string>& flags = {},
                   const std::string& axis = "specs") const {
    std::vector<std::string> argv = {program("tovik-ingest"), axis, "--path", folder, "--project", project};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return run(home, argv, extra);
  }
  RunResult admin(const std::string& home, std::vector<std::string> args, const Env& extra = {}) const {
    args.insert(args.begin(), program("tovik-admin"));
    return run(home, args, extra);
  }
  // tovik-boot true, for `project`: a start of the replica.
  RunResult boot(const std::string& home, const std::string& project, const Env& extra = {}) const {
    Env env = {{"TOVIK_PROJECT", project}};
    env.insert(env.end(), extra.begin(), extra.end());
    return run(home, {program("tovik-boot"), "true"}, env);
  }
  // `tool` `args` (e.g. "tovik-ingest", {"specs", ...}) in `home`, its snapshots through `relay`,
  // stopped outright as a crash would stop it once the relay holds one of its requests; returns once
  // the relay let that request go.
  RunResult killed_at_hold(const std::string& home, const std::string& tool, std::vector<std::string> args,
                           tovik::testing::StorageRelay& relay, Env extra = {}) const {
    args.insert(args.begin(), program(tool.c_str()));
    extra.emplace_back("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
    const auto killed = run(home, args, extra, std::nullopt, [&relay] { return relay.holding(); });
    EXPECT_TRUE(relay.wait_for_release(std::chrono::seconds(30))) << tool;
    return killed;
  }
  // One stdio session of tovik-server for `project` that stores one document with ingest_document:
  // the call's structured result ("error" when refused).
  nlohmann::json server_ingest(const std::string& home, const std::string& project, const std::string& id,
                               const Env& extra = {}) const {
    const std::vector<tovik::testing::ToolCall> calls = {
        {"ingest_document", {{"text", "# " + id + "\n\nStored through the server as " + id + "."},
                             {"axis", "specs"},
                             {"doc_id", id}}}};
    const auto served = run(home, {program("tovik-server"), "--project", project}, extra,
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
  void booted(const std::string& home, const std::string& project, const Env& extra = {}) const {
    const auto run = boot(home, project, extra);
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
                std::optional<std::string> input = std::nullopt, std::function<bool()> stop = {}) const {
    tovik::testing::ReplicaEnv env = {{"TOVIK_WRITE_BACK", "staged"},
                                      {"TOVIK_GRAPH_ENABLED", "false"},
                                      {"GH_TOKEN", std::nullopt},
                                      {"GITHUB_TOKEN", std::nullopt},
                                      {"TOVIK_GHMODELS_TOKEN", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto options = tovik::testing::replica_run(root_ / home, root_ / "work", azurite.connection_string(), env,
                                               std::move(input));
    options.cancelled = std::move(stop);
    return tovik::util::process::run(argv, options);
  }

  tovik::testing::TempDir root_;
};

}  // namespace replicas_e2e

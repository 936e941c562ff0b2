#pragma once
// Replicas of one deployment: homes below one folder whose real programs of
// this build (tovik-ingest, tovik-admin, tovik-server, tovik-boot) keep their
// snapshots in one storage emulator, in zone mode with a prefix per pair;
// the built-in embedder, no reranker, no graph (its zone is an ingest's like
// any other: the specs stand for them all, and the runs stay short).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/azurite.h"
#include "support/build_paths.h"
#include "support/replica_run.h"
#include "support/stdio_session.h"
#include "support/stopped_run.h"
#include "support/storage_relay.h"
#include "support/temp_dir.h"
#include "support/operator_run.h"
#include "tovik/azure/blob_container.h"
#include "tovik/azure/connection_string.h"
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

// `specs` as a line, for a failure's message.
inline std::string text_of(const Specs& specs) {
  std::string text;
  for (const auto& [slug, ids] : specs) {
    text += slug + ":";
    for (const auto& id : ids) text += " " + id;
    text += "; ";
  }
  return text.empty() ? "nothing" : text;
}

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
  // stopped (SIGTERM) once the relay holds one of its requests; returns once the relay let that
  // request go.
  RunResult stopped_at_hold(const std::string& home, const std::string& tool, std::vector<std::string> args,
                            tovik::testing::StorageRelay& relay, Env extra = {}) const {
    args.insert(args.begin(), program(tool.c_str()));
    extra.emplace_back("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
    auto stopped = options(home, extra, std::nullopt);
    stopped.cancelled = [&relay] { return relay.holding(); };
    const auto run = tovik::testing::operator_run(args, stopped);
    EXPECT_TRUE(relay.wait_for_release(std::chrono::seconds(30))) << tool;
    return run;
  }
  // One stdio session of tovik-server for `project` that stores one document with ingest_document:
  // the call's structured result ("error" when refused).
  nlohmann::json server_ingest(const std::string& home, const std::string& project, const std::string& id,
                               const Env& extra = {}) const {
    return server_call(home, project, ingest_document(id), extra);
  }
  // One stdio session of tovik-server for `project` that makes `call`: its structured result.
  nlohmann::json server_call(const std::string& home, const std::string& project,
                             const tovik::testing::ToolCall& call, const Env& extra = {}) const {
    const auto served = run(home, server_argv(project), extra, tovik::testing::stdio_session_input({call}));
    EXPECT_EQ(served.status, 0) << served.err;
    return tovik::testing::stdio_session_results(served.out, 1).front();
  }
  static tovik::testing::ToolCall ingest_document(const std::string& id) {
    return {"ingest_document",
            {{"text", "# " + id + "\n\nStored through the server as " + id + "."}, {"axis", "specs"}, {"doc_id", id}}};
  }
  static std::vector<std::string> server_argv(const std::string& project) {
    return {program("tovik-server"), "--project", project};
  }

  // `argv` (a program of this build and its arguments) run in `home` with its blob storage
  // reached through `relay`, and killed (SIGKILL) at the first request the relay holds; `input`
  // goes to its standard input. Whether it died there.
  bool killed_at_hold(tovik::testing::StorageRelay& relay, const std::string& home, const std::vector<std::string>& argv,
                      Env extra = {}, std::optional<std::string> input = std::nullopt) const {
    const auto run = run_killed_at_hold(relay, home, argv, std::move(extra), std::move(input));
    return run.signalled && run.result.status == -SIGKILL;
  }
  // The same run: what it did, killed or, when the relay held none of its requests, ended by itself.
  tovik::testing::StoppedRun run_killed_at_hold(tovik::testing::StorageRelay& relay, const std::string& home,
                                                const std::vector<std::string>& argv, Env extra = {},
                                                std::optional<std::string> input = std::nullopt) const {
    extra.emplace_back("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
    auto run = tovik::testing::run_and_kill_when(
        argv, options(home, extra, std::move(input)), [&relay] { return relay.wait_for_hold(); },
        [&relay] { relay.wake(); }, root_ / "work");
    // The relay lets the dead writer's request go before the next case holds one.
    relay.wait_until_not_holding(std::chrono::minutes(1));
    return run;
  }

  // Every lease in the container ends now, as those of a killed writer do once they run out.
  void leases_run_out() const {
    const tovik::azure::StorageClient service(tovik::azure::parse_connection_string(azurite.connection_string()),
                                              tovik::azure::Service::Blob);
    const tovik::azure::BlobContainer container(service, container_);
    for (const auto& blob : container.list()) {
      // Blobs without a lease answer 409, and stay as they are.
      service.send({.method = "PUT",
                    .path = "/" + container_ + "/" + blob.name,
                    .query = {{"comp", "lease"}},
                    .headers = {{"x-ms-lease-action", "break"}, {"x-ms-lease-break-period", "0"}}});
    }
  }
  // What the blob `name` of the container holds now; none when there is no such blob.
  std::optional<std::string> blob(const std::string& name) const {
    const tovik::azure::StorageClient service(tovik::azure::parse_connection_string(azurite.connection_string()),
                                              tovik::azure::Service::Blob);
    return tovik::azure::BlobContainer(service, container_).get(name);
  }
  // Puts `text` as the blob `name` of the container, as another writer would.
  void put_blob(const std::string& name, const std::string& text) const {
    const tovik::azure::StorageClient service(tovik::azure::parse_connection_string(azurite.connection_string()),
                                              tovik::azure::Service::Blob);
    tovik::azure::BlobContainer(service, container_).put(name, text);
  }
  // A proposal of `project` waiting in the home's store, as propose_memory stages it.
  void stage_proposal(const std::string& home, const std::string& project, const std::string& id,
                      const std::string& axis = "specs") const {
    tovik::writeback::write_pending(store(home), axis,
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
  Specs specs(const std::string& home) const { return documents(home, {"specs"}); }
  // The same of its specs, bug memory and work items.
  Specs documents(const std::string& home) const { return documents(home, {"specs", "bug_memory", "devops"}); }

  static std::string program(const char* name) { return (kApps / name).string(); }

  // From now on every home keeps its snapshots in the container `name`: a deployment of its own
  // on the same emulator.
  void use_container(const std::string& name) { container_ = name; }

  // How a command of `home` runs (its folder, environment and snapshots), for a process the test
  // drives itself.
  tovik::util::process::RunOptions run_options(const std::string& home, const Env& extra = {}) const {
    return options(home, extra, std::nullopt);
  }

  // What the home's store holds in the collections of `axes`: doc ids by project slug.
  Specs documents(const std::string& home, const std::vector<std::string>& axes) const {
    Specs held;
    if (!stdfs::exists(store(home) / "projects.json")) return held;
    for (const auto& record : tovik::config::open_registry(store(home)).projects()) {
      auto& ids = held[record.slug];
      for (const auto& axis : axes) {
        try {
          tovik::stores::LanceStore collection(store(home), record.id + "_dev_" + axis, tovik::stores::open_only);
          for (auto& id : collection.doc_ids()) ids.insert(std::move(id));
        } catch (const std::exception&) {
          // No such table: none.
        }
      }
    }
    return held;
  }

  // `argv` run in `home`, with `input` on its standard input.
  RunResult run(const std::string& home, const std::vector<std::string>& argv, const Env& extra,
                std::optional<std::string> input = std::nullopt) const {
    return tovik::testing::operator_run(argv, options(home, extra, std::move(input)));
  }

  tovik::testing::Azurite azurite;

 private:
  tovik::util::process::RunOptions options(const std::string& home, const Env& extra,
                                           std::optional<std::string> input) const {
    tovik::testing::ReplicaEnv env = {{"TOVIK_WRITE_BACK", "staged"},
                                      {"TOVIK_GRAPH_ENABLED", "false"},
                                      {"GH_TOKEN", std::nullopt},
                                      {"GITHUB_TOKEN", std::nullopt},
                                      {"TOVIK_GHMODELS_TOKEN", std::nullopt},
                                      {"TOVIK_SNAPSHOT_CONTAINER", container_}};
    env.insert(env.end(), extra.begin(), extra.end());
    return tovik::testing::replica_run(root_ / home, root_ / "work", azurite.connection_string(), env,
                                       std::move(input));
  }

  tovik::testing::TempDir root_;
  std::string container_ = "tovik-snapshots";
};

}  // namespace replicas_e2e

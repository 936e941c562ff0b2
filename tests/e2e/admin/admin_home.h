#pragma once
// A home for tovik-admin's end-to-end tests: a fresh Tovik home with a copy of
// the sample project, the real programs of this build, and the calls the
// tests make through them (ingest, admin, one server tool call).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/cli_home.h"
#include "support/operator_run.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace admin_e2e {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::CliRun;
using tovik::util::env::ScopedVar;

inline const stdfs::path kAdmin = tovik::testing::apps_dir() / "tovik-admin";
inline const stdfs::path kIngest = tovik::testing::apps_dir() / "tovik-ingest";
inline const stdfs::path kServer = tovik::testing::apps_dir() / "tovik-server";
inline const stdfs::path kBoot = tovik::testing::apps_dir() / "tovik-boot";
inline const stdfs::path kScheduler = tovik::testing::apps_dir() / "tovik-scheduler";
inline const stdfs::path kSample = tovik::testing::examples_dir() / "sample-project";

class AdminHome : public tovik::testing::CliHome {
 public:
  AdminHome() : CliHome(kSample) {}

  CliRun admin(std::vector<std::string> args) const { return run_program(kAdmin, std::move(args)); }

  // Ingests one axis of the sample project into `project`; fails the test on error.
  void ingest(const std::string& axis, const std::string& project = "larkspur") const {
    const CliRun r = run_program(kIngest, {axis, "--path", (sample() / axis).string(), "--project", project});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Points the source-folder settings at the sample project.
  void use_sample_sources() {
    for (const std::string axis : {"specs", "bugs", "devops", "code"}) {
      sources_.push_back(std::make_unique<ScopedVar>("TOVIK_" + tovik::util::text::ascii_upper(axis) + "_SOURCE_DIR",
                                                     (sample() / axis).string()));
    }
  }

  // One tools/call: the tool's name and its arguments.
  using ToolCall = std::pair<std::string, nlohmann::json>;

  // What a client writes to a stdio server for `calls` (the reply to the n-th has the id n + 2).
  static std::string tool_calls_lines(const std::vector<ToolCall>& calls) {
    std::vector<nlohmann::json> lines = {
        {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
         {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", nlohmann::json::object()},
                     {"clientInfo", {{"name", "admin-e2e"}, {"version", "1"}}}}}},
        {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
      lines.push_back({{"jsonrpc", "2.0"}, {"id", i + 2}, {"method", "tools/call"},
                       {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}});
    }
    std::string input;
    for (const auto& line : lines) input += line.dump() + "\n";
    return input;
  }
  // The same for one call (its reply has the id 2).
  static std::string tool_call_lines(const std::string& tool, nlohmann::json arguments) {
    return tool_calls_lines({{tool, std::move(arguments)}});
  }

  // One tools/call of the real tovik-server over stdio for `project`; the tool's structured result.
  nlohmann::json call_server_tool(const std::string& project, const std::string& tool, nlohmann::json arguments) const {
    return server_tool_result(project, tool, std::move(arguments))["structuredContent"];
  }
  // The same call's whole result ("isError", "structuredContent", ...).
  nlohmann::json server_tool_result(const std::string& project, const std::string& tool, nlohmann::json arguments) const {
    return server_session(project, {{tool, std::move(arguments)}}).results.front();
  }

  // What one stdio server answered: each call's whole result (null when it gave none), in the
  // order of the calls, and what it wrote to its standard error.
  struct ServerSession {
    std::vector<nlohmann::json> results;
    std::string err;
  };
  // `calls` made of one real tovik-server over stdio for `project` (with `server_options` after
  // it),
  // which then ends.
  ServerSession server_session(const std::string& project, const std::vector<ToolCall>& calls,
                               const std::vector<std::string>& server_options = {}) const {
    tovik::util::process::RunOptions options;
    options.cwd = work();
    options.timeout = std::chrono::minutes(5);
    options.stdin_data = tool_calls_lines(calls);
    std::vector<std::string> command = {kServer.string(), "--project", project};
    command.insert(command.end(), server_options.begin(), server_options.end());
    const auto run = tovik::testing::operator_run(command, options);
    EXPECT_EQ(run.status, 0) << run.err;
    ServerSession session{.results = std::vector<nlohmann::json>(calls.size()), .err = run.err};
    for (const auto line : tovik::util::text::splitlines(run.out)) {
      const auto reply = nlohmann::json::parse(line, nullptr, false);
      const auto id = reply.is_object() ? reply.value("id", 0) : 0;
      if (id >= 2 && id < static_cast<int>(calls.size()) + 2) session.results[id - 2] = reply["result"];
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (session.results[i].is_null()) ADD_FAILURE() << "no reply to " << calls[i].first << ": " << run.out << run.err;
    }
    return session;
  }

  std::int64_t rows(const std::string& collection) const {
    return tovik::stores::LanceStore(store(), collection, tovik::stores::open_only).count_rows();
  }

  // Records `model` as the embedding model of `collections`, as if another model had written them.
  void mark_model(const std::vector<std::string>& collections, const std::string& model = "old/model") const {
    nlohmann::json record = tovik::util::json::loads(tovik::util::fs::read_file(store() / "embeddings.json"));
    for (const auto& c : collections) record["collections"][c] = model;
    tovik::util::fs::atomic_write(store() / "embeddings.json", record.dump());
  }

  // The graph of the configured project as graph-check reports it: nodes and edges by type.
  nlohmann::json graph_types() const {
    const CliRun r = admin({"graph-check"});
    const auto report = nlohmann::json::parse(r.out, nullptr, false);
    if (!report.is_object()) {
      ADD_FAILURE() << r.out << r.err;
      return nullptr;
    }
    return {report["nodes_by_type"], report["edges_by_type"]};
  }

 private:
  std::vector<std::unique_ptr<ScopedVar>> sources_;
};

inline nlohmann::json read_json(const stdfs::path& path) {
  return tovik::util::json::loads(tovik::util::fs::read_file(path));
}

// Snapshots on, kept through `connection`, each project under its own prefix;
// the commands' project is `project`.
struct SnapshotsOn {
  SnapshotsOn(const std::string& connection, const std::string& project)
      : enabled("TOVIK_SNAPSHOT_ENABLED", "1"),
        connection("TOVIK_SNAPSHOT_CONNECTION_STRING", connection),
        prefix("TOVIK_SNAPSHOT_PREFIX", std::nullopt),
        project("TOVIK_PROJECT", project) {}
  ScopedVar enabled, connection, prefix, project;
};

}  // namespace admin_e2e

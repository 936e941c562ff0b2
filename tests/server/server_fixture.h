#pragma once
// Doubles and helpers for the memory server's unit tests: recording pipelines, systems built
// from them, and a started ServerState whose builds and registry are under the test's control.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovik/core/protocols.h"
#include "tovik/mcp/context.h"
#include "tovik/pipelines/default.h"
#include "tovik/server/state.h"
#include "support/fake_components.h"

namespace tovik::server::testing {

// Records every query and answers with its fixed hits (at most k of them).
class RecordingPipeline : public core::RagPipeline {
 public:
  explicit RecordingPipeline(std::vector<core::Hit> hits = {}) : hits_(std::move(hits)) {}
  using core::RagPipeline::ingest;
  void ingest(core::DocumentSource&) override {}
  core::QueryResult query(const std::string& question, const core::SearchOptions& options) override {
    std::lock_guard lock(mutex_);
    questions.push_back(question);
    ks.push_back(options.k);
    wheres.push_back(options.where);
    std::vector<core::Hit> out;
    for (const auto& hit : hits_) {
      if (static_cast<int>(out.size()) >= options.k) break;
      out.push_back(hit);
    }
    return core::QueryResult{question, out};
  }
  std::vector<std::string> questions;
  std::vector<int> ks;
  std::vector<std::optional<core::MetadataFilter>> wheres;

 private:
  std::mutex mutex_;
  std::vector<core::Hit> hits_;
};

// A graph whose every node but "UNKNOWN" has `degree` neighbours; `failing` makes every query
// throw. Records the seeds asked for.
class FakeGraph : public core::GraphStore {
 public:
  explicit FakeGraph(int degree = 0, bool failing = false) : degree_(degree), failing_(failing) {}
  void upsert_nodes(const std::vector<core::GraphNode>&) override {}
  void upsert_edges(const std::vector<core::GraphEdge>&) override {}
  int delete_nodes(const std::vector<std::string>&) override { return 0; }
  void replace_contributions(const std::vector<core::GraphContribution>&) override {}
  int withdraw_contributions(const std::vector<std::string>&) override { return 0; }
  std::vector<core::GraphNode> neighbors(const std::string& node_id, const core::NeighborOptions& options) override {
    if (failing_) throw std::runtime_error("database is locked");
    asked.push_back(node_id);
    depths.push_back(options.depth);
    if (node_id == "UNKNOWN") return {};
    std::vector<core::GraphNode> out;
    for (int i = 0; i < degree_; ++i) {
      out.push_back(core::GraphNode{"N-" + std::to_string(i), "WorkItem", "label", {{"a", 1}}});
    }
    return out;
  }
  std::optional<std::vector<core::GraphEdge>> path(const std::string&, const std::string&,
                                                   const core::PathOptions&) override {
    return std::nullopt;
  }
  std::pair<std::vector<core::GraphNode>, std::vector<core::GraphEdge>> subgraph(const std::string&,
                                                                               const core::SubgraphOptions&) override {
    return {};
  }
  core::Value stats() override {
    if (failing_) throw std::runtime_error(stats_error);
    return stats_value;
  }

  std::vector<std::string> asked;
  std::vector<int> depths;
  core::Value stats_value = core::Value::object();
  std::string stats_error = "database is locked";

 private:
  int degree_;
  bool failing_;
};

// A real default pipeline over an in-memory store, so exact fetches work.
inline std::shared_ptr<pipelines::DefaultPipeline> listing_pipeline(const std::vector<core::Document>& documents) {
  auto pipeline = std::make_shared<pipelines::DefaultPipeline>(std::make_shared<tovik::testing::CountingEmbedder>(),
                                                               std::make_shared<tovik::testing::HybridListingStore>(),
                                                               pipelines::DefaultPipelineOptions{.chunk_size = 64,
                                                                                                 .chunk_overlap = 0});
  pipeline->ingest(documents);
  return pipeline;
}

inline core::Hit hit(const std::string& doc_id, const std::string& text, double score = 0.5) {
  return core::Hit{doc_id + "::chunk-0000", doc_id, text, score, {{"chunk_index", 0}}};
}

struct Pipelines {
  std::shared_ptr<core::RagPipeline> specs = std::make_shared<RecordingPipeline>();
  std::shared_ptr<core::RagPipeline> bugs = std::make_shared<RecordingPipeline>();
  std::shared_ptr<core::RagPipeline> devops = std::make_shared<RecordingPipeline>();
  std::shared_ptr<core::RagPipeline> code = std::make_shared<RecordingPipeline>();
  std::shared_ptr<core::GraphStore> graph = nullptr;
};

inline SystemPtr make_system(const SettingsPtr& settings, std::string project_id, Pipelines pipelines = {}) {
  return std::make_shared<const factory::TovikSystem>(factory::TovikSystem{
      pipelines.specs, pipelines.bugs, pipelines.devops, pipelines.code, settings, std::move(project_id),
      settings->environment, pipelines.graph});
}

inline SettingsPtr make_settings(const std::string& project = "alpha", const std::string& environment = "dev") {
  auto settings = std::make_shared<config::Settings>();
  settings->project = project;
  settings->environment = environment;
  return settings;
}

// Counts builds; each build gets a fresh system with project id "9" + build number. A registered
// project holds every environment but the `unheld` ones; other pairs get empty systems, project
// id "e" + their number.
struct BuildLog {
  std::atomic<int> builds{0};
  std::atomic<int> empty_builds{0};
  std::atomic<bool> fail{false};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::string> unheld;
  std::vector<core::Hit> specs_hits;  // what the specs pipeline of every built system holds
  // The identity each listed project was registered with ("uid-<slug>" unless set): a project
  // dropped and registered anew under its slug gets another.
  std::map<std::string, std::string> uids;
  // Run as each read of the registry's slugs or of a project's record begins: a test changes the
  // registry at that very point (between two reads of one call).
  std::function<void()> on_projects_read;
  std::function<void()> on_record_read;
};

// A started state over `startup` with the registry answering `projects`.
inline std::unique_ptr<ServerState> started_state(const SettingsPtr& startup_settings,
                                                  std::shared_ptr<std::vector<std::string>> projects,
                                                  std::shared_ptr<BuildLog> log,
                                                  std::shared_ptr<std::optional<Grant>> grant = nullptr,
                                                  Pipelines startup_pipelines = {}) {
  ServerHooks hooks;
  hooks.build_system = [log](const SettingsPtr& settings) -> SystemPtr {
    {
      std::lock_guard lock(log->mutex);
      log->pairs.emplace_back(settings->project, settings->environment);
    }
    const int number = ++log->builds;
    if (log->fail) throw std::runtime_error("embedding model mismatch");
    return make_system(settings, "9" + std::to_string(number),
                       Pipelines{.specs = std::make_shared<RecordingPipeline>(log->specs_hits)});
  };
  hooks.registered_projects = [projects, log](const config::Settings&) {
    if (log->on_projects_read) log->on_projects_read();
    if (!projects) throw std::runtime_error("projects.json is corrupt");
    return *projects;
  };
  hooks.registered_record = [projects, log](const config::Settings& settings) -> std::optional<config::ProjectRecord> {
    if (log->on_record_read) log->on_record_read();
    if (!projects) throw std::runtime_error("projects.json is corrupt");
    if (std::find(projects->begin(), projects->end(), settings.project) == projects->end()) return std::nullopt;
    std::lock_guard lock(log->mutex);
    const auto uid = log->uids.find(settings.project);
    return config::ProjectRecord{.id = "002", .slug = settings.project, .created = "2026-01-01T00:00:00Z",
                                 .uid = uid == log->uids.end() ? "uid-" + settings.project : uid->second};
  };
  hooks.holds_pair = [projects, log](const config::Settings& settings) {
    std::lock_guard lock(log->mutex);
    return projects && std::find(projects->begin(), projects->end(), settings.project) != projects->end() &&
           log->unheld.count(settings.environment) == 0;
  };
  hooks.build_empty_system = [log](const SettingsPtr& settings) {
    return make_system(settings, "e" + std::to_string(++log->empty_builds));
  };
  if (grant) hooks.grant_of = [grant](const mcp::RequestContext&) { return *grant; };
  auto state = std::make_unique<ServerState>(std::move(hooks));
  state->start(startup_settings, make_system(startup_settings, "001", std::move(startup_pipelines)));
  return state;
}

inline mcp::RequestContext stdio_context(std::uint64_t serial = 7) {
  return mcp::RequestContext{.transport = mcp::TransportKind::Stdio, .session_serial = serial};
}

inline mcp::RequestContext http_context(std::string session_id, std::uint64_t serial = 11) {
  return mcp::RequestContext{.transport = mcp::TransportKind::Http, .session_id = std::move(session_id),
                             .session_serial = serial};
}

}  // namespace tovik::server::testing

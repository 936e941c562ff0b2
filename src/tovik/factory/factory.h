#pragma once
// Assembles the retrieval side of one (project, environment) pair: four
// pipelines (specs, bug memory, DevOps, code), the project id and the graph.

#include "tovik/core/protocols.h"

#include <memory>
#include <string>
#include <string_view>

namespace tovik::config {
struct Settings;
class ProjectRegistry;
}  // namespace tovik::config

namespace tovik::factory {

struct TovikSystem {
  const std::shared_ptr<core::RagPipeline> specs;
  const std::shared_ptr<core::RagPipeline> bugs;
  const std::shared_ptr<core::RagPipeline> devops;
  const std::shared_ptr<core::RagPipeline> code;
  const std::shared_ptr<const config::Settings> settings;
  const std::string project_id;
  const std::string environment;
  const std::shared_ptr<core::GraphStore> graph = nullptr;

  // "<project_id>_<environment>", e.g. "001_dev".
  std::string effective_prefix() const { return project_id + "_" + environment; }
  // The pipeline of the axis called `name` ("specs", "bugs", "devops", "code"); null for any other name.
  std::shared_ptr<core::RagPipeline> pipeline(std::string_view name) const;
};

struct BuildOptions {
  std::shared_ptr<config::ProjectRegistry> registry = nullptr;
  bool auto_register = false;
  bool graph_read_only = false;
};

TovikSystem build_system(std::shared_ptr<const config::Settings> settings, const BuildOptions& options = {});

// The specs pipeline of a system built with every option at its default.
std::shared_ptr<core::RagPipeline> build_pipeline(std::shared_ptr<const config::Settings> settings);

namespace detail {

// The registry id of settings.project; registers it when `auto_register`, else an
// ephemeral id that no registered project holds.
std::string _resolve_project_id(const config::Settings& settings, config::ProjectRegistry& registry,
                                bool auto_register);

}  // namespace detail

}  // namespace tovik::factory

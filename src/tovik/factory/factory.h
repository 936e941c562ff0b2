#pragma once
// Assembles the retrieval side of one (project, environment) pair: four
// pipelines (specs, bug memory, DevOps, code), the project id and the graph.

#include "tovik/core/protocols.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::config {
struct Settings;
struct ProjectRecord;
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
  // Writers: registers the project and the environment when missing, and records
  // each collection's embedding model with its first vectors.
  bool auto_register = false;
  // With auto_register: where a new project's id is claimed before the
  // registry names it and any of its tables is made (config::IdClaim; the
  // snapshots' reservations, snapshot/project_ids.h). Empty: claimed nowhere.
  std::function<std::optional<std::string>(const config::ProjectRecord&)> claim_id{};
  bool graph_read_only = false;
  // For commands that read one (project, environment) pair: a pair the store
  // does not hold is refused (held_pairs.h) instead of being read as empty, or
  // under an ephemeral id.
  bool require_registered = false;
  // Only systems that answer queries rank their hits; building the reranker
  // may fetch its model, which writers and checks never need.
  bool with_reranker = false;
  // Axes ("specs", "bugs", "devops", "code") whose recorded embedding model is
  // not checked: a rebuild writing other axes into new tables may be the very
  // step that mends them. Their pipelines must not be used.
  std::vector<std::string> unchecked_axes{};
};

TovikSystem build_system(std::shared_ptr<const config::Settings> settings, const BuildOptions& options = {});

// The model recorded for `collection` when the collection holds vectors and
// the record names another model than `model`, which a build would refuse;
// nullopt otherwise. Nothing is created to find out.
std::optional<std::string> replaced_model(const std::filesystem::path& persist_dir, const std::string& collection,
                                          const std::string& model);

// The specs pipeline of a system built with every option at its default.
std::shared_ptr<core::RagPipeline> build_pipeline(std::shared_ptr<const config::Settings> settings);

namespace detail {

// The registry id of settings.project. With `auto_register` the project and the
// settings' environment are registered when missing, a new project's id
// claimed with `claim_id` (BuildOptions::claim_id); without it an
// unregistered project gets an ephemeral id that no registered project holds.
std::string _resolve_project_id(const config::Settings& settings, config::ProjectRegistry& registry,
                                bool auto_register,
                                const std::function<std::optional<std::string>(const config::ProjectRecord&)>&
                                    claim_id = {});

}  // namespace detail

}  // namespace tovik::factory

/*
 * Builds a system whose four axes hold nothing, while the project's graph stays readable if the
 * project is registered. empty_system looks the project up in the registry: a record gives the id
 * and the graph, and without one an id is made up and the graph stays null. Each axis gets an
 * EmptyPipeline, which keeps the two names only for the text of a refused write.
 */
#include "tovik/server/empty_system.h"

#include <set>
#include <stdexcept>

#include "tovik/config/registry.h"
#include "tovik/core/protocols.h"
#include "tovik/factory/components.h"
#include "tovik/factory/ephemeral_id.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

// Answers every read with nothing; a write is refused, since the server never creates a pair.
class EmptyPipeline final : public core::RagPipeline, public core::SupportsExactGet, public core::SupportsListing {
 public:
  EmptyPipeline(std::string project, std::string environment)
      : project_(std::move(project)), environment_(std::move(environment)) {}

  // The source is not read at all: the call throws at once and names the pair and the command that
  // would fill it.
  void ingest(core::DocumentSource&) override {
    throw std::runtime_error("project " + util::text::py_repr(project_) + " holds nothing in environment " +
                             util::text::py_repr(environment_) +
                             " in this store, and the server does not create environments; nothing was written. "
                             "Ingest into it with `tovik-ingest <axis> --project " + project_ + " --env " +
                             environment_ + " --path <folder>` first.");
  }
  core::QueryResult query(const std::string& question, const core::SearchOptions&) override {
    // The question is echoed, so the result has the form of a search that found no hits.
    return core::QueryResult{.question = question, .hits = {}};
  }
  std::optional<core::QueryResult> get(const std::string&) override { return std::nullopt; }
  std::vector<core::Hit> list(const core::ListOptions&) override { return {}; }

 private:
  const std::string project_;
  const std::string environment_;
};

}  // namespace

std::shared_ptr<const factory::TovikSystem> empty_system(const std::shared_ptr<const config::Settings>& settings) {
  const config::ProjectRegistry registry = config::open_registry(settings->persist_dir);
  const auto record = registry.get(settings->project);
  std::string project_id;
  std::shared_ptr<core::GraphStore> graph;
  if (record) {
    project_id = record->id;
    // Opened under the id from the registry, not the project's name, and read-only, as nothing
    // here may write to it.
    graph = factory::detail::_build_graph_store(*settings, project_id, {.read_only = true});
  } else {
    // The ids of all registered projects are gathered first, so that the made-up id cannot equal
    // one of them and pass for a real project.
    std::set<std::string> taken;
    for (const auto& project : registry.projects()) taken.insert(project.id);
    project_id = factory::ephemeral_id_avoiding(settings->project,
                                                [&](const std::string& id) { return taken.count(id) > 0; });
  }
  // Each call makes a new object, so the four axes share no pipeline.
  auto pipeline = [&] { return std::make_shared<EmptyPipeline>(settings->project, settings->environment); };
  return std::make_shared<const factory::TovikSystem>(factory::TovikSystem{.specs = pipeline(),
                                                                           .bugs = pipeline(),
                                                                           .devops = pipeline(),
                                                                           .code = pipeline(),
                                                                           .settings = settings,
                                                                           .project_id = project_id,
                                                                           .environment = settings->environment,
                                                                           .graph = std::move(graph)});
}

}  // namespace tovik::server

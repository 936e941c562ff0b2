#include "tovik/factory/factory.h"

#include "tovik/config/axes.h"
#include "tovik/config/embed_meta.h"
#include "tovik/config/project_holds.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/embedders/build_embedder.h"
#include "tovik/factory/collections.h"
#include "tovik/factory/ephemeral_id.h"
#include "tovik/factory/components.h"
#include "tovik/factory/held_pairs.h"
#include "tovik/pipelines/default.h"
#include "tovik/pipelines/llamaindex.h"
#include "tovik/sources/token_sharing.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/log.h"
#include "tovik/util/write_gate.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <set>

namespace tovik::factory {
namespace {

util::log::Logger& factory_logger() { return util::log::get_logger("tovik.factory"); }

// Reads the embedder's width each time it is asked, so opening an existing table never loads a model.
core::Dimension deferred_dimension(const std::shared_ptr<core::Embedder>& embedder) {
  return std::function<int()>([embedder] { return embedder->dimension(); });
}

std::shared_ptr<core::RagPipeline> wire_pipeline(const config::Settings& settings,
                                                 std::shared_ptr<core::VectorStore> store,
                                                 std::shared_ptr<core::Embedder> embedder,
                                                 std::shared_ptr<core::Reranker> reranker,
                                                 std::shared_ptr<QueryExpander> expander,
                                                 std::function<void()> before_first_write) {
  pipelines::DefaultPipelineOptions options;
  options.chunk_size = settings.chunk_size;
  options.chunk_overlap = settings.chunk_overlap;
  options.reranker = std::move(reranker);
  options.rerank_fetch_k = settings.rerank_fetch_k;
  options.ingest_batch_chunks = settings.ingest_batch_chunks;
  options.query_cache_ttl = static_cast<double>(settings.query_cache_ttl);
  options.expander = std::move(expander);
  options.before_first_write = std::move(before_first_write);
  return std::make_shared<pipelines::DefaultPipeline>(std::move(embedder), std::move(store), options);
}

// Whether the collection's table holds rows; nothing is created to find out.
bool holds_vectors(const std::filesystem::path& persist_dir, const std::string& collection) {
  std::error_code ec;
  if (!std::filesystem::is_directory(persist_dir, ec)) return false;
  return stores::LanceStore(persist_dir, collection, stores::open_only).count_rows() > 0;
}

// Stamps the collection's model in the record right before its first vectors are written, so
// a build whose model never produced a vector (a model that could not be fetched) binds nothing.
std::function<void()> record_before_first_write(const std::filesystem::path& persist_dir,
                                                const std::string& collection, const std::string& model) {
  return [persist_dir, collection, model] {
    config::embed_meta::record_model(persist_dir, collection, model, holds_vectors(persist_dir, collection));
  };
}

std::set<std::string> assigned_ids(const config::ProjectRegistry& registry) {
  std::set<std::string> ids;
  for (const auto& record : registry.projects()) ids.insert(record.id);
  return ids;
}

}  // namespace

std::optional<std::string> replaced_model(const std::filesystem::path& persist_dir, const std::string& collection,
                                          const std::string& model) {
  const auto recorded = config::embed_meta::load(persist_dir);
  const auto found = recorded.find(collection);
  if (found == recorded.end() || !found->second || *found->second == model) return std::nullopt;
  if (!holds_vectors(persist_dir, collection)) return std::nullopt;
  return found->second;
}

std::string detail::_resolve_project_id(const config::Settings& settings, config::ProjectRegistry& registry,
                                        bool auto_register, const config::IdClaim& claim_id) {
  if (auto record = registry.get(settings.project)) {
    // Snapshots back up and restore the pairs the registry lists: a pair a writer left out
    // would be missed by every other replica, whose next backup then pushes it out.
    if (auto_register && !record->lists_environment(settings.environment)) {
      registry.add_environment(settings.project, settings.environment);
      registry.save();
      factory_logger().info("Registered environment %r for project %r (id=%s)", settings.environment, settings.project,
                    record->id);
    }
    return record->id;
  }
  if (auto_register) {
    // Rows may still lie under an id no project holds (a registry put back
    // from an older copy); a new project there would take them over.
    registry.reserve_ids(ids_holding_rows(settings));
    registry.ensure(settings.project);
    registry.add_environment(settings.project, settings.environment);
    // Claimed before the registry names it: another home may hold the id.
    registry.save(claim_id);
    // The saved id is final: a concurrent writer may have taken the one first offered.
    const std::string id = registry.get(settings.project).value().id;
    factory_logger().info("Registered project %r as id=%s (env=%s)", settings.project, id, settings.environment);
    if (const auto shared = sources::shared_devops_token(registry, settings.project)) {
      factory_logger().warning("%s", shared->message());
    }
    return id;
  }
  const std::set<std::string> taken = assigned_ids(registry);
  const std::string id =
      ephemeral_id_avoiding(settings.project, [&](const std::string& candidate) { return taken.count(candidate) > 0; });
  factory_logger().warning(
      "Project %r not registered yet. Using ephemeral id=%s for read-only access. Run `tovik-ingest --project %s "
      "--env %s` to register.",
      settings.project, id, settings.project, settings.environment);
  return id;
}

std::shared_ptr<core::RagPipeline> TovikSystem::pipeline(std::string_view name) const {
  if (name == "specs") return specs;
  if (name == "bugs") return bugs;
  if (name == "devops") return devops;
  if (name == "code") return code;
  return nullptr;
}

TovikSystem build_system(std::shared_ptr<const config::Settings> settings_ptr, const BuildOptions& options) {
  const config::Settings& settings = *settings_ptr;
  std::shared_ptr<config::ProjectRegistry> registry = options.registry;
  if (!registry || registry->size() == 0)
    registry = std::make_shared<config::ProjectRegistry>(config::open_registry(settings.persist_dir));
  if (options.require_registered && !options.auto_register) require_held_pair(settings, *registry);
  const std::string project_id =
      detail::_resolve_project_id(settings, *registry, options.auto_register, options.claim_id);
  // Nothing is ever written under an ephemeral id: no tables, no graph.
  const auto record = registry->get(settings.project);
  const bool registered = record.has_value();
  // Every write acts on the project this system was built for, never on one that took its id since.
  util::WriteGate write_gate;
  if (record) write_gate = config::write_gate(settings.persist_dir, *record);
  const std::string environment = settings.environment;
  std::array<std::string, config::AXES.size()> names;
  for (std::size_t axis = 0; axis < names.size(); ++axis)
    names[axis] = config::axis_collection(settings, config::AXES[axis], project_id, environment);

  auto graph = [&]() -> std::shared_ptr<core::GraphStore> {
    if (!registered) return nullptr;
    return detail::_build_graph_store(settings, project_id,
                                      {.read_only = options.graph_read_only, .write_gate = write_gate});
  };

  if (settings.pipeline == "llamaindex") {
    auto embedder = embedders::build_embedder(settings.embed_model, {.batch_size = settings.embed_batch_size});
    std::array<std::shared_ptr<core::RagPipeline>, 4> pipelines;
    for (std::size_t axis = 0; axis < names.size(); ++axis) {
      auto store = std::make_shared<stores::LanceStore>(settings.persist_dir, stores::plain_table(names[axis]),
                                                        deferred_dimension(embedder));
      if (write_gate) store->gate_writes(write_gate);
      pipelines[axis] = std::make_shared<pipelines::LlamaIndexPipeline>(
          embedder, std::move(store),
          pipelines::LlamaIndexPipelineOptions{.embed_model = settings.embed_model,
                                               .chunk_size = settings.chunk_size,
                                               .chunk_overlap = settings.chunk_overlap});
    }
    return TovikSystem{.specs = pipelines[0], .bugs = pipelines[1], .devops = pipelines[2], .code = pipelines[3],
                       .settings = settings_ptr, .project_id = project_id, .environment = environment,
                       .graph = graph()};
  }

  auto prose_embedder = embedders::build_embedder(settings.embed_model, {.batch_size = settings.embed_batch_size});
  const std::string& code_model = config::embed_model_of(settings, config::axis_named("code"));
  const bool own_code_model = code_model != settings.embed_model;
  auto code_embedder = own_code_model
                           ? embedders::build_embedder(code_model, {.batch_size = settings.embed_batch_size})
                           : prose_embedder;

  // Refuse a model mismatch before any table is opened. Only vectors bind a collection to its
  // model, so one without rows (say after a model that could not be fetched) may switch.
  const std::array<std::string, 4> models = {settings.embed_model, settings.embed_model, settings.embed_model,
                                             code_model};
  std::vector<std::pair<std::string, std::string>> checked;
  for (std::size_t axis = 0; axis < names.size(); ++axis) {
    const auto& skip = options.unchecked_axes;
    if (std::find(skip.begin(), skip.end(), config::AXES[axis].name) == skip.end())
      checked.emplace_back(names[axis], models[axis]);
  }
  // `tovik-admin reindex` leaves code alone; a full code ingest rebuilds it under a new model.
  const std::string code_remedy = "rebuild it with `tovik-ingest code --full --path <code folder> --project " +
                                  settings.project + " --env " + environment + "`";
  config::embed_meta::verify(
      settings.persist_dir, checked,
      {.record = options.auto_register,
       .holds_vectors = [&](const std::string& collection) { return holds_vectors(settings.persist_dir, collection); },
       .remedies = {{names[3], code_remedy}}});

  const StoreOptions store_options{.create_table = registered, .write_gate = write_gate};
  auto specs_store = detail::_build_store(settings, deferred_dimension(prose_embedder), names[0], store_options);
  auto bugs_store = detail::_build_store(settings, deferred_dimension(prose_embedder), names[1], store_options);
  auto devops_store = detail::_build_store(settings, deferred_dimension(prose_embedder), names[2], store_options);
  auto code_store = detail::_build_store(settings, deferred_dimension(code_embedder), names[3], store_options);

  auto reranker = options.with_reranker ? detail::_build_reranker(settings) : nullptr;
  auto expander = detail::_build_prose_expander(settings, *specs_store);

  // Writers record each collection's model with its first vectors.
  const auto recorder = [&](std::size_t axis) -> std::function<void()> {
    if (!options.auto_register) return nullptr;
    return record_before_first_write(settings.persist_dir, names[axis], models[axis]);
  };
  auto specs = wire_pipeline(settings, specs_store, prose_embedder, reranker, expander, recorder(0));
  auto bugs = wire_pipeline(settings, bugs_store, prose_embedder, reranker, expander, recorder(1));
  auto devops = wire_pipeline(settings, devops_store, prose_embedder, reranker, expander, recorder(2));
  auto code = wire_pipeline(settings, code_store, code_embedder, reranker, nullptr, recorder(3));
  return TovikSystem{.specs = specs, .bugs = bugs, .devops = devops, .code = code, .settings = settings_ptr,
                     .project_id = project_id, .environment = environment, .graph = graph()};
}

std::shared_ptr<core::RagPipeline> build_pipeline(std::shared_ptr<const config::Settings> settings) {
  return build_system(std::move(settings)).specs;
}

}  // namespace tovik::factory

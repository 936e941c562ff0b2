/*
 * Each builder reads the settings and returns either a ready part or null when that part is
 * switched off, so callers test the pointer instead of the settings; an unknown store kind throws
 * instead. The expander needs a store that is already built, because it counts that store's rows
 * before it looks for a model. Rerankers come from a process-wide cache, while stores, expanders
 * and graph stores are requested anew on each call.
 */
#include "tovik/factory/components.h"

#include "tovik/config/settings.h"
#include "tovik/graph/sqlite_store.h"
#include "tovik/factory/graph_location.h"
#include "tovik/factory/reranker_cache.h"
#include "tovik/rerankers/fastembed_reranker.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <stdexcept>

namespace tovik::factory {
namespace {

util::log::Logger& components_logger() { return util::log::get_logger("tovik.factory"); }

}  // namespace

std::shared_ptr<core::VectorStore> detail::_build_store(const config::Settings& settings, core::Dimension dimension,
                                                const std::string& collection, const StoreOptions& options) {
  if (settings.store != "lance") throw std::invalid_argument("Unknown store: " + util::text::py_repr(settings.store));
  // Only the creating constructor receives the dimension. The open_only one has no use for it, as
  // it never makes a table.
  auto store = options.create_table
                   ? std::make_shared<stores::LanceStore>(settings.persist_dir, collection, std::move(dimension))
                   : std::make_shared<stores::LanceStore>(settings.persist_dir, collection, stores::open_only);
  // Attached before the store is handed out, so no caller can write ahead of the gate. An empty
  // gate leaves the store ungated.
  if (options.write_gate) store->gate_writes(options.write_gate);
  return store;
}

std::shared_ptr<core::Reranker> detail::_build_reranker(const config::Settings& settings) {
  if (!settings.rerank_enabled) return nullptr;
  // Neither lambda captures anything, so the copy of `warm` kept by the background thread cannot
  // outlive something it refers to.
  auto make = [](const std::string& model_name) -> std::shared_ptr<core::Reranker> {
    return std::make_shared<rerankers::FastEmbedReranker>(model_name);
  };
  auto warm = [](const std::shared_ptr<core::Reranker>& reranker) {
    if (auto* cross_encoder = dynamic_cast<rerankers::FastEmbedReranker*>(reranker.get())) cross_encoder->model();
  };
  // On a miss `make` runs under the cache's lock, so concurrent callers naming one model share one
  // object; `warm` starts after the lock is released. On a hit neither runs.
  return RerankerCache::instance().get_or_create(settings.rerank_model, make, warm);
}

std::shared_ptr<QueryExpander> detail::_build_prose_expander(const config::Settings& settings,
                                                     core::VectorStore& representative_store) {
  if (!settings.query_expansion_enabled) return nullptr;
  const int threshold = settings.query_expansion_min_chunks;
  // Zero or a negative threshold skips the count, and so does a store that is not a LanceStore.
  if (threshold > 0) {
    if (auto* lance = dynamic_cast<stores::LanceStore*>(&representative_store)) {
      try {
        const auto count = lance->count_rows();
        // With a threshold of 500, 499 rows turn expansion off and 500 let it go on.
        if (count < threshold) {
          components_logger().debug("query_expansion: specs has %d chunks < threshold %d — disabled", count, threshold);
          return nullptr;
        }
      } catch (const std::exception& error) {
        // A failed count is handled like a small corpus: the system is still built, only without
        // expansion.
        components_logger().debug("query_expansion: count check failed (%s) — disabled", error.what());
        return nullptr;
      }
    }
  }
  std::shared_ptr<QueryExpander> expander = build_expander(settings.query_expansion_local_path);
  // Null and NoOpExpander both become null, so pipelines see a single form of "no expansion".
  if (!expander || dynamic_cast<NoOpExpander*>(expander.get())) {
    components_logger().info(
        "query_expansion: enabled but TOVIK_QUERY_EXPANSION_LOCAL_PATH is not set or the model directory does not "
        "exist. Run bootstrap.ps1 to download the model automatically.");
    return nullptr;
  }
  components_logger().info("query_expansion: active — %s", expander->model_name());
  return expander;
}

std::filesystem::path graph_dir_for(const config::Settings& settings, const std::string& project_id) {
  return graph_dir_in(settings.persist_dir, settings.graph_dir, project_id);
}

std::shared_ptr<core::GraphStore> detail::_build_graph_store(const config::Settings& settings, const std::string& project_id,
                                                     const GraphStoreOptions& options) {
  if (!settings.graph_enabled) return nullptr;
  const std::filesystem::path directory = graph_dir_for(settings, project_id);
  // Has to come before the store is constructed, since the warning stays silent once the project's
  // directory exists.
  warn_on_legacy_graph_layout(directory);
  return std::make_shared<graph::SqliteGraphStore>(directory, graph::SqliteGraphStoreOptions{
                                                                  .read_only = options.read_only,
                                                                  .write_gate = options.write_gate});
}

}  // namespace tovik::factory

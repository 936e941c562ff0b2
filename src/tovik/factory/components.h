#pragma once
// The optional parts of a system, each built from the settings: the vector
// store of one collection, the shared reranker, the prose query expander and
// the project's graph store.

#include "tovik/core/dimension.h"
#include "tovik/core/protocols.h"
#include "tovik/pipelines/query_expansion.h"
#include "tovik/util/write_gate.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace tovik::config {
struct Settings;
}

namespace tovik::factory {

struct StoreOptions {
  // False for readers of an unregistered project: the store opens the table when it
  // exists and never creates one.
  bool create_table = true;
  // Asked before every write of the store (util/write_gate.h): none for stores nothing gates.
  util::WriteGate write_gate{};
};

namespace detail {

// The vector store of `collection`; std::invalid_argument "Unknown store: '<x>'"
// for a store kind other than "lance".
std::shared_ptr<core::VectorStore> _build_store(const config::Settings& settings, core::Dimension dimension,
                                                const std::string& collection, const StoreOptions& options = {});

// The process-wide reranker of settings.rerank_model, or null when reranking is off.
std::shared_ptr<core::Reranker> _build_reranker(const config::Settings& settings);

// The expander of the prose axes, or null when it is off, the corpus is small or no
// local model is configured.
std::shared_ptr<QueryExpander> _build_prose_expander(const config::Settings& settings,
                                                     core::VectorStore& representative_store);

}  // namespace detail

// `<graph_dir or persist_dir/graph>/<project_id>`; nothing is created.
std::filesystem::path graph_dir_for(const config::Settings& settings, const std::string& project_id);

struct GraphStoreOptions {
  bool read_only = false;
  // Asked before every write of the graph (util/write_gate.h).
  util::WriteGate write_gate{};
};

namespace detail {

// The project's graph store, or null when the graph layer is off.
std::shared_ptr<core::GraphStore> _build_graph_store(const config::Settings& settings, const std::string& project_id,
                                                     const GraphStoreOptions& options = {});

}  // namespace detail

}  // namespace tovik::factory

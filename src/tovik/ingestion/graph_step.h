#pragma once
// The graph side of an ingest: after a vector write, extract and upsert the
// documents' nodes and edges; after a deletion, withdraw what the documents gave.
// The vector store is authoritative: these steps log their failures and never
// throw or change a status; they return them, so that a caller can see a
// failed step redone.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/factory/factory.h"
#include "tovik/graph/extractor.h"

namespace tovik::ingestion {

// The reasoning effort an ingest asks of its model runners unless told otherwise.
inline constexpr const char* INGEST_DEFAULT_EFFORT = "low";

// An extractor with the runner of `graph_agentic_model` when it can be built
// and is ready, otherwise deterministic only.
std::unique_ptr<graph::GraphExtractor> build_graph_extractor(const config::Settings& settings);

// Whether the graph steps of a run write anything: the feature is on and the system has a graph store.
bool graph_active(const factory::TovikSystem& system, const config::Settings& settings);

// What stopped a graph step (the error's text); nothing when it did its work or had none to do.
using GraphStepFailure = std::optional<std::string>;

// Upserts the graph content of `documents` (code: always without a model).
GraphStepFailure maybe_ingest_graph(factory::TovikSystem& system, const config::Settings& settings,
                                    const std::vector<core::Document>& documents, const std::string& label);

// Withdraws what `doc_ids` ("FILE-" + id for code) gave the graph; edges and
// nodes that other documents give stay.
GraphStepFailure maybe_prune_graph(factory::TovikSystem& system, const config::Settings& settings,
                                   const std::vector<std::string>& doc_ids, const std::string& label);

}  // namespace tovik::ingestion

#pragma once
// Shared steps of the axis runs: the optional model runner of an --agentic
// run, the deterministic or agentic readers of specs and bugs, and the vector
// write with its progress lines.

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovik/commands/ingest/path_filter.h"
#include "tovik/commands/ingest/scope.h"
#include "tovik/core/protocols.h"
#include "tovik/core/llm_runner.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/ingestion/staged_documents.h"

namespace tovik::cli {

using RunnerPtr = std::shared_ptr<core::LlmRunner>;

namespace detail {

// nullptr without --agentic; otherwise the runner for its value with the
// effort of --reasoning-effort (default "low"). A runner that cannot be built
// or is not ready ends the command with status 2 (ExitRequest).
RunnerPtr _build_agentic_runner(const Args& args, const config::Settings& settings);

// Every spec (bug) document of `source`: the deterministic loader with
// `path_filter`, or the agent of `runner`, which gets only the files the
// filter admits. The loader hands a file it cannot read or parse to `skip`
// when given, and otherwise fails with its error; with `first` (the run's earlier walk of
// `source`) it reads each file only as that walk found it.
std::vector<core::Document> _load_specs(const std::filesystem::path& source, const RunnerPtr& runner,
                                        const PathFilter& path_filter, const ingestion::SkipFn& skip = {},
                                        const ingestion::WalkedStatuses* first = nullptr);
std::vector<core::Document> _load_bugs(const std::filesystem::path& source, const RunnerPtr& runner,
                                       const PathFilter& path_filter, const ingestion::SkipFn& skip = {},
                                       const ingestion::WalkedStatuses* first = nullptr);

// Writes `documents` into `pipeline` with the run's progress lines; 1 (and a
// warning) when there is nothing to write.
int _ingest(core::RagPipeline& pipeline, std::vector<core::Document> documents, const std::string& label);

// Deletes every chunk of the given documents from the pipeline's store and
// returns how many of them were stored (ids without chunks count nothing).
int _delete_docs(core::RagPipeline& pipeline, const std::vector<std::string>& doc_ids);

// Whether the collection's store holds a document id, from one read of its ids; empty (no
// check) when the store cannot list them.
ingestion::manifest::StoredFn _stored_documents(core::RagPipeline& pipeline);

// Whether `doc_ids` hold every document the collection stores, and it stores some; false when
// the store cannot list its documents.
bool _removes_every_document(core::RagPipeline& pipeline, const std::vector<std::string>& doc_ids);

// The collection's store version (core::SupportsVersion); none when the store keeps none.
std::optional<std::int64_t> _store_version(core::RagPipeline& pipeline);

// Says when a plan ingests files again because the store lacks what the manifest lists.
void _report_missing_from_store(const ingestion::manifest::IncrementalPlan& plan, std::string_view title);

// The ids among `doc_ids` that none of `documents` carries: those go before an ingest, while the
// re-ingested ones are replaced by the ingest itself, so readers never miss them meanwhile.
std::vector<std::string> _not_reingested(const std::vector<std::string>& doc_ids,
                                         const std::vector<core::Document>& documents);

}  // namespace detail

}  // namespace tovik::cli

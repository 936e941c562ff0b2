/*
 * Supplies the building blocks an axis run combines: choosing a model runner, reading documents,
 * writing them, and comparing or deleting ids in the store. A null runner selects the staged
 * reader, any other the matching Copilot agent. The store helpers reach the store through the
 * pipeline and probe by dynamic_cast for the ability they need. Those that only ask fall back to a
 * neutral answer when it is lacking, while deletion throws.
 */
#include "tovik/commands/ingest/readers.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "tovik/core/errors.h"
#include "tovik/ingestion/agents/copilot/bugs_agent.h"
#include "tovik/ingestion/agents/copilot/specs_agent.h"
#include "tovik/ingestion/agents/runner_factory.h"
#include "tovik/ingestion/staged_documents.h"

namespace tovik::cli {

RunnerPtr detail::_build_agentic_runner(const Args& args, const config::Settings& settings) {
  const auto agentic = args.text("agentic");
  if (!agentic) return nullptr;
  const auto requested_effort = args.text("reasoning_effort");
  // An empty value counts as not given, so the runner gets a usable effort in both cases.
  const std::string effort =
      requested_effort && !requested_effort->empty() ? *requested_effort : std::string(INGEST_DEFAULT_EFFORT);
  RunnerPtr runner;
  try {
    runner = ingestion::agents::build_runner(*agentic, settings, {.reasoning_effort = effort});
  } catch (const ingestion::agents::RunnerBuildError& e) {
    logger().error("%s", e.what());
    throw ExitRequest(2);
  }
  // A runner can be built and still lack its token or binary. Checking now ends the command before
  // a document is read or written with it.
  if (!runner->is_available()) {
    logger().error(
        "Selected runner not ready: %s. Configure the required token/binary or omit --agentic to use the "
        "deterministic loader.",
        runner->describe());
    throw ExitRequest(2);
  }
  logger().info("Using agentic ingestion: %s", runner->describe());
  return runner;
}

std::vector<core::Document> detail::_load_specs(const std::filesystem::path& source, const RunnerPtr& runner,
                                                const PathFilter& path_filter, const ingestion::SkipFn& skip,
                                                const ingestion::WalkedStatuses* first) {
  if (runner) return ingestion::agents::copilot::CopilotSpecsAgent(runner, first).ingest(source);
  return ingestion::staged_reading("specs").load(source, path_filter, skip, first);
}

std::vector<core::Document> detail::_load_bugs(const std::filesystem::path& source, const RunnerPtr& runner,
                                               const PathFilter& path_filter, const ingestion::SkipFn& skip,
                                               const ingestion::WalkedStatuses* first) {
  if (runner) return ingestion::agents::copilot::CopilotBugsAgent(runner, first).ingest(source);
  return ingestion::staged_reading("bugs").load(source, path_filter, skip, first);
}

int detail::_ingest(core::RagPipeline& pipeline, std::vector<core::Document> documents, const std::string& label) {
  if (documents.empty()) {
    logger().warning("No %s documents to ingest.", label);
    return 1;
  }
  // Logged before the write because the documents are moved into the pipeline on the next line and
  // can no longer be counted afterwards.
  logger().info("Ingesting %d %s document(s)...", documents.size(), label);
  pipeline.ingest(std::move(documents));
  logger().info("Done — %s collection refreshed.", label);
  return 0;
}

ingestion::manifest::StoredFn detail::_stored_documents(core::RagPipeline& pipeline) {
  auto* holder = dynamic_cast<core::SupportsStoreAccess*>(&pipeline);
  auto* store = holder ? dynamic_cast<core::SupportsDocumentIds*>(holder->store().get()) : nullptr;
  // An empty function means "cannot tell", which differs from a function that answers false for
  // every id.
  if (!store) return {};
  const std::vector<std::string> ids = store->doc_ids();
  // The set owns copies of the ids and sits behind a shared_ptr, so copies of the returned
  // function share it. It shows the store as it was at this call; later writes or deletions do not
  // appear.
  return [stored = std::make_shared<const std::unordered_set<std::string>>(ids.begin(), ids.end())](
             const std::string& id) { return stored->contains(id); };
}

bool detail::_removes_every_document(core::RagPipeline& pipeline, const std::vector<std::string>& doc_ids) {
  auto* holder = dynamic_cast<core::SupportsStoreAccess*>(&pipeline);
  auto* store = holder ? dynamic_cast<core::SupportsDocumentIds*>(holder->store().get()) : nullptr;
  if (!store) return false;
  const std::vector<std::string> stored = store->doc_ids();
  // The views point into the caller's doc_ids, which outlive this call, so no id is copied.
  const std::unordered_set<std::string_view> removing(doc_ids.begin(), doc_ids.end());
  // The emptiness test is needed because all_of is true for an empty range. With a and b stored,
  // {a, b, c} gives true and {a} gives false; ids that are not stored do not matter.
  return !stored.empty() && std::ranges::all_of(stored, [&](const std::string& id) { return removing.contains(id); });
}

std::optional<std::int64_t> detail::_store_version(core::RagPipeline& pipeline) {
  auto* holder = dynamic_cast<core::SupportsStoreAccess*>(&pipeline);
  auto* store = holder ? dynamic_cast<core::SupportsVersion*>(holder->store().get()) : nullptr;
  return store ? store->version() : std::nullopt;
}

void detail::_report_missing_from_store(const ingestion::manifest::IncrementalPlan& plan, std::string_view title) {
  if (plan.missing_from_store == 0) return;
  logger().warning("%s: the manifest lists %d file(s) whose documents are not in the store — ingesting them again.",
                   title, plan.missing_from_store);
}

std::vector<std::string> detail::_not_reingested(const std::vector<std::string>& doc_ids,
                                         const std::vector<core::Document>& documents) {
  std::unordered_set<std::string_view> reingested;
  for (const auto& doc : documents) reingested.insert(doc.id);
  std::vector<std::string> out;
  // Keeps the order of doc_ids, and any duplicates. With doc_ids a, b, c and a document b, the
  // result is a, c.
  for (const auto& id : doc_ids) {
    if (!reingested.contains(id)) out.push_back(id);
  }
  return out;
}

int detail::_delete_docs(core::RagPipeline& pipeline, const std::vector<std::string>& doc_ids) {
  auto* holder = dynamic_cast<core::SupportsStoreAccess*>(&pipeline);
  auto* store = holder ? dynamic_cast<core::SupportsDocumentDelete*>(holder->store().get()) : nullptr;
  // Throws rather than returning 0, since a caller would take 0 to mean that nothing was stored
  // under these ids and leave stale documents behind unnoticed.
  if (!store) throw core::NotImplementedError("this collection's store cannot delete documents");
  return store->delete_stored_docs(doc_ids);
}

}  // namespace tovik::cli

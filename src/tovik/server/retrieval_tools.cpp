/*
 * Answers questions from a project's indexed knowledge, one axis at a time, as JSON. An axis query
 * checks the caller's grants, loads the session's scope, runs the question through that axis's
 * pipeline and renders the hits under a shared head. The fetches by id try an exact lookup first
 * and hand over to the same axis's query when it finds nothing, marking which of the two answered.
 * The user guide search takes no request context, and exceptions raised while it searches become
 * an error object.
 */
#include "tovik/server/retrieval_tools.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "tovik/config/lifecycle.h"
#include "tovik/server/grant_checks.h"
#include "tovik/server/hit_render.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

// An absent filter is reported as JSON null, so its key is present either way; an empty string
// stays an empty string.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The fence follows the server's settings, never a session's view (they agree on it anyway).
bool wrap_untrusted(const ServerState& state) {
  // Held in a local so the null test and the read see the same settings object even if it is
  // replaced in between.
  const auto settings = state.settings();
  return settings && settings->wrap_untrusted;
}

core::QueryResult run_query(core::RagPipeline& pipeline, const std::string& question, int k,
                            std::optional<core::MetadataFilter> where) {
  // Checked before the pipeline is touched, so an oversized question costs no search. The hit
  // count is passed on as given, so callers bound it first.
  check_question(question);
  return pipeline.query(question, core::SearchOptions{.k = k, .where = std::move(where)});
}

// The scope keys every query result starts with; `note` in place of the scope's own.
Json result_head(std::string_view axis, const Scope& scope, const std::optional<std::string>& note = std::nullopt) {
  Json head{{"axis", axis}, {"project", scope.settings->project}, {"environment", scope.settings->environment}};
  // The scope's own note wins over the caller's; with neither, the head has no note key at all.
  if (scope.unregistered_note) {
    head["note"] = *scope.unregistered_note;
  } else if (note) {
    head["note"] = *note;
  }
  return head;
}

// Whether the pipeline is known to hold no document at all (a pair the store never held has
// no store of its own, and lists nothing).
bool holds_nothing(core::RagPipeline& pipeline) {
  // Store access is tried first and settles the matter when the pipeline offers it. A store that
  // cannot list its ids counts as not known to be empty, so the answer is false and the listing
  // below is not tried.
  if (auto* holder = dynamic_cast<core::SupportsStoreAccess*>(&pipeline)) {
    auto* store = dynamic_cast<core::SupportsDocumentIds*>(holder->store().get());
    return store && store->doc_ids().empty();
  }
  // One entry is enough to tell an empty pipeline from a filled one. A pipeline that cannot list
  // at all also gives false.
  auto* listing = dynamic_cast<core::SupportsListing*>(&pipeline);
  return listing && listing->list({.limit = 1}).empty();
}

// Said when a query of the code axis answers nothing because nothing was ever ingested there.
std::optional<std::string> empty_code_note(core::RagPipeline& pipeline, const core::QueryResult& result,
                                           const config::Settings& settings) {
  // The hits are tested first, so the store is probed only after an empty answer. A language
  // filter that matches nothing in a filled store therefore gets no note.
  if (!result.hits.empty() || !holds_nothing(pipeline)) return std::nullopt;
  return "The code axis of project " + util::text::py_repr(settings.project) + " (environment " +
         util::text::py_repr(settings.environment) +
         ") holds no documents, so every query answers empty. Ingest a source tree with `tovik-ingest code --project " +
         settings.project + " --env " + settings.environment +
         " --path <folder>` (it reads source files of known languages; the run names what it skipped), or bind one "
         "with link_code and run sync_source.";
}

// Keeps the pipeline's order and adds no graph data; no hits give an empty array, not null.
Json plain_hits(const std::vector<core::Hit>& hits, bool wrap) {
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(hit_to_json(hit, wrap));
  return out;
}

// The whole document by id when the pipeline can fetch it exactly, else the fallback query's
// result marked as such. A failing exact fetch fails the call; only "not found" falls back.
Json exact_or_semantic(ServerState& state, const mcp::RequestContext& context,
                       std::shared_ptr<core::RagPipeline> pipeline, std::string_view axis, const std::string& doc_id,
                       const std::function<Json()>& semantic_fallback) {
  const Scope scope = state.require_loaded(context);
  std::optional<core::QueryResult> found;
  // A pipeline without exact lookup leaves the result unset, which leads to the fallback just as
  // an empty lookup does.
  if (auto* exact = dynamic_cast<core::SupportsExactGet*>(pipeline.get())) found = exact->get(doc_id);
  if (found && !found->hits.empty()) {
    Json result = result_head(axis, scope);
    result["match"] = "exact";
    // This is the id the caller asked for, stripped, not one read back from the hit.
    result["matched_id"] = std::string(util::text::strip(doc_id));
    // Only the first hit is returned, still inside an array, so callers read hits the same way for
    // both kinds of match.
    result["hits"] = plain_hits({found->hits.front()}, wrap_untrusted(state));
    return result;
  }
  Json result = semantic_fallback();
  // The fallback's object keeps the query's own keys, such as question and the filters. The mark
  // and the null id tell the caller that these hits are merely similar, not the document asked
  // for.
  result["match"] = "semantic_fallback";
  result["matched_id"] = nullptr;
  return result;
}

}  // namespace

void check_question(const std::string& question) {
  // The size is in bytes, not characters: 16384 bytes pass and 16385 throw, so text with
  // multi-byte characters reaches the limit with fewer characters.
  if (question.size() > MAX_QUESTION_BYTES) {
    throw std::invalid_argument("question too long: " + std::to_string(question.size()) + " bytes, at most " +
                                std::to_string(MAX_QUESTION_BYTES));
  }
}

int bounded_k(const std::optional<std::int64_t>& k, int fallback) {
  if (!k || *k <= 0) return fallback;
  // The minimum is taken in 64 bits before narrowing, so 5000000000 becomes 100 instead of being
  // cut to an unrelated int. The fallback above is returned without this cap.
  return static_cast<int>(std::min<std::int64_t>(*k, MAX_K));
}

Json query_specs(ServerState& state, const mcp::RequestContext& context, const std::string& question,
                 const std::optional<std::int64_t>& k, const std::optional<std::string>& lifecycle,
                 bool expand_graph) {
  require_zone_grant(state, context, "specs");
  // Graph expansion needs a grant of its own, checked up front so a refused call runs no search.
  if (expand_graph) require_graph_grant(state, context);
  const Scope scope = state.require_loaded(context);
  std::optional<core::MetadataFilter> where;
  if (lifecycle) {
    // Runs for any lifecycle given, even an empty string, and before the search. With none given
    // the filter stays unset and the search is not narrowed.
    config::lifecycle::assert_canonical(*lifecycle);
    where = core::MetadataFilter{{"lifecycle", *lifecycle}};
  }
  const auto result = run_query(*scope.system->specs, question, bounded_k(k, scope.settings->top_k), std::move(where));
  Json out = result_head("specs", scope);
  out["lifecycle_filter"] = optional_text(lifecycle);
  out["question"] = result.question;
  out["hits"] = hits_with_graph(result.hits, scope.system->graph.get(), expand_graph, wrap_untrusted(state));
  return out;
}

Json query_code(ServerState& state, const mcp::RequestContext& context, const std::string& question,
                const std::optional<std::int64_t>& k, const std::optional<std::string>& language) {
  require_zone_grant(state, context, "code");
  const Scope scope = state.require_loaded(context);
  std::optional<core::MetadataFilter> where;
  // An empty language means no filter here, though the reply still echoes it as an empty string.
  if (language && !language->empty()) where = core::MetadataFilter{{"language", *language}};
  const auto result = run_query(*scope.system->code, question, bounded_k(k, scope.settings->top_k), std::move(where));
  // Built after the search because the note depends on whether there were hits.
  Json out = result_head("code", scope, empty_code_note(*scope.system->code, result, *scope.settings));
  out["language_filter"] = optional_text(language);
  out["question"] = result.question;
  out["hits"] = plain_hits(result.hits, wrap_untrusted(state));
  return out;
}

Json query_bugs(ServerState& state, const mcp::RequestContext& context, const std::string& symptom,
                const std::optional<std::int64_t>& k, bool expand_graph) {
  require_zone_grant(state, context, "bugs");
  if (expand_graph) require_graph_grant(state, context);
  const Scope scope = state.require_loaded(context);
  const auto result = run_query(*scope.system->bugs, symptom, bounded_k(k, scope.settings->top_k), std::nullopt);
  // The reply names this axis bug_memory, while the grant above is checked for the zone bugs.
  Json out = result_head("bug_memory", scope);
  out["question"] = result.question;
  out["hits"] = hits_with_graph(result.hits, scope.system->graph.get(), expand_graph, wrap_untrusted(state));
  return out;
}

Json query_devops(ServerState& state, const mcp::RequestContext& context, const std::string& question,
                  const std::optional<std::int64_t>& k, const std::optional<std::string>& state_filter,
                  const std::optional<std::string>& work_item_type, bool expand_graph) {
  require_zone_grant(state, context, "devops");
  if (expand_graph) require_graph_grant(state, context);
  const Scope scope = state.require_loaded(context);
  // Both conditions go into one filter object: a state of "Active" without a type gives {"state":
  // "Active"}. Empty strings are not dropped; they become conditions too.
  core::MetadataFilter filter = core::MetadataFilter::object();
  if (state_filter) filter["state"] = *state_filter;
  if (work_item_type) filter["work_item_type"] = *work_item_type;
  std::optional<core::MetadataFilter> where;
  // With neither condition the search gets no filter rather than an empty object.
  if (!filter.empty()) where = std::move(filter);
  const auto result = run_query(*scope.system->devops, question, bounded_k(k, scope.settings->top_k), std::move(where));
  Json out = result_head("devops", scope);
  out["state_filter"] = optional_text(state_filter);
  out["work_item_type_filter"] = optional_text(work_item_type);
  out["question"] = result.question;
  out["hits"] = hits_with_graph(result.hits, scope.system->graph.get(), expand_graph, wrap_untrusted(state));
  return out;
}

Json get_spec(ServerState& state, const mcp::RequestContext& context, const std::string& spec_id) {
  // The grant must be checked here because an exact match never passes through query_specs, whose
  // own check covers only the fallback.
  require_zone_grant(state, context, "specs");
  const Scope scope = state.require_loaded(context);
  // The lambda captures by reference, which holds because it runs, if at all, before
  // exact_or_semantic returns. The question limit applies only on that fallback path, where the id
  // becomes the question.
  return exact_or_semantic(state, context, scope.system->specs, "specs", spec_id,
                           [&] { return query_specs(state, context, spec_id, 10); });
}

Json get_code(ServerState& state, const mcp::RequestContext& context, const std::string& path) {
  require_zone_grant(state, context, "code");
  const Scope scope = state.require_loaded(context);
  // The fallback searches with the path as the question, for up to 5 hits and without a language
  // filter.
  return exact_or_semantic(state, context, scope.system->code, "code", path,
                           [&] { return query_code(state, context, path, 5); });
}

Json get_bug(ServerState& state, const mcp::RequestContext& context, const std::string& bug_id) {
  require_zone_grant(state, context, "bugs");
  const Scope scope = state.require_loaded(context);
  // A bug id that is not found is searched as a symptom, limited to 3 hits and without graph
  // expansion.
  return exact_or_semantic(state, context, scope.system->bugs, "bug_memory", bug_id,
                           [&] { return query_bugs(state, context, bug_id, 3); });
}

Json get_devops_item(ServerState& state, const mcp::RequestContext& context, const std::string& work_item_id) {
  require_zone_grant(state, context, "devops");
  const Scope scope = state.require_loaded(context);
  // The fallback sets neither the state nor the type filter, so items in any state can come back,
  // 3 at most.
  return exact_or_semantic(state, context, scope.system->devops, "devops", work_item_id,
                           [&] { return query_devops(state, context, work_item_id, 3); });
}

Json tovik_docs(ServerState& state, const std::string& question, std::int64_t k) {
  const auto settings = state.settings();
  if (!settings) return Json{{"error", "server not initialized"}};
  // Zero passes through as asked; only a negative count falls back to the default.
  const int count = k < 0 ? 5 : static_cast<int>(std::min<std::int64_t>(k, MAX_K));
  check_question(question);
  // Declared outside the try block because the rendering after it still needs the result.
  core::QueryResult result;
  result.question = question;
  try {
    // Until the guide is seeded its project is not registered: there is nothing
    // to search, and a system built for it would be thrown away after each call.
    const Json not_seeded = {{"error", "tovik-help corpus not seeded yet; run `tovik-admin seed-help` to load the "
                                       "built-in user guide."}};
    const auto seeded = state.existing_projects(*settings);
    if (std::find(seeded.begin(), seeded.end(), HELP_PROJECT) == seeded.end()) return not_seeded;
    // Uses the server's settings with the project swapped for the guide's, so the session's own
    // project plays no part.
    const auto system = state.system_for(settings, std::string(HELP_PROJECT));
    result = run_query(*system->specs, question, count, std::nullopt);
    // A search of a corpus that holds anything finds something: no hit means
    // the guide is registered but empty (a seeding that failed half-way).
    if (result.hits.empty() && count > 0) return not_seeded;
  } catch (const std::exception& error) {
    // Covers the project lookup, building the system and the search alike; the cause is kept in
    // the message.
    return Json{{"error", std::string("tovik-help corpus unavailable (") + error.what() +
                              "); run `tovik-admin seed-help`."}};
  }
  Json out = Json::object();
  out["source"] = "tovik-help (built-in user guide)";
  out["question"] = result.question;
  // No graph is handed over, and expansion is off to match.
  out["hits"] = hits_with_graph(result.hits, nullptr, false, wrap_untrusted(state));
  return out;
}

}  // namespace tovik::server

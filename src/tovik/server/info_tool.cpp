/*
 * Assembles the reply that tells a client which project, environment, collections, models and
 * limits its session is bound to. tovik_info resolves the session's scope first and reads settings
 * and system through it, so the bindings it reports belong together. The graph part is decided
 * separately: a caller whose grant covers the graph gets the store's statistics from graph_info,
 * another learns just whether a graph exists and why its counts are withheld. A graph whose
 * statistics throw a standard exception costs the reply its counts, not the rest of its content.
 */
#include "tovik/server/info_tool.h"

#include "tovik/config/axes.h"
#include "tovik/config/models_catalog.h"
#include "tovik/server/grant_checks.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

using mcp::Json;

constexpr const char* kAbout =
    "Tovik - organizational memory server. Three retrieval axes (specs, bug_memory, devops) plus an optional "
    "knowledge graph that captures structural relationships between entities. Use vector tools (query_*) for "
    "content similarity and graph tools (graph_*) for hierarchy / impact / paths.";

constexpr std::size_t kGraphErrorChars = 200;

// The outer list holds key and value pairs and becomes an object, while the inner lists hold plain
// strings and become arrays, the two-member prefix list included.
Json routing_guide() {
  return Json{{"use_graph_for",
               {"hierarchy (parents, children, ancestors)", "impact analysis (what's affected by X)",
                "paths between two specific entities", "exact id filters", "drift detection (AC vs files vs bugs)"}},
              {"use_vector_for",
               {"content similarity / 'find me cases like this'", "free-text natural language questions",
                "novelty matching across the corpus"}},
              {"user_override_prefixes", {"graph:", "vector:"}}};
}

// A missing key and a stored null both give the fallback, while a stored 0 or false is kept. With
// {"total_nodes": null} and fallback 0 the result is 0.
Json value_or(const core::Value& stats, const char* key, Json fallback) {
  const auto found = stats.find(key);
  return found == stats.end() || found->is_null() ? fallback : *found;
}

// Anything but an object, a missing key included, becomes {}, so a client can walk the counts
// without checking their type.
Json count_map(const core::Value& stats, const char* key) {
  const auto found = stats.find(key);
  return found == stats.end() || !found->is_object() || found->empty() ? Json::object() : *found;
}

}  // namespace

Json graph_info(const factory::TovikSystem& system) {
  if (!system.graph) return Json{{"enabled", false}};
  core::Value stats;
  try {
    stats = system.graph->stats();
  } catch (const std::exception& error) {
    // Caught here so that tovik_info can still answer with its other fields; "enabled" stays true
    // because the graph exists and only its statistics failed.
    return Json{{"enabled", true}, {"error", std::string(util::text::truncate_cp(error.what(), kGraphErrorChars))}};
  }
  // With an empty object in place of a malformed answer, the lookups below all take their
  // fallbacks: null for the path and the read-only flag, 0 for the totals, {} for the counts by
  // type.
  if (!stats.is_object()) stats = core::Value::object();
  return Json{{"enabled", true},
              {"db_path", value_or(stats, "db_path", nullptr)},
              {"read_only", value_or(stats, "read_only", nullptr)},
              {"total_nodes", value_or(stats, "total_nodes", 0)},
              {"total_edges", value_or(stats, "total_edges", 0)},
              {"nodes_by_type", count_map(stats, "nodes_by_type")},
              {"edges_by_type", count_map(stats, "edges_by_type")}};
}

Json tovik_info(ServerState& state, const mcp::RequestContext& context) {
  const Scope scope = state.require_loaded(context);
  const config::Settings& settings = *scope.settings;
  const factory::TovikSystem& system = *scope.system;
  // Taken once, so the prefix shown and the collection names derived from it below agree.
  const std::string prefix = system.effective_prefix();
  Json info = Json::object();
  info["about"] = kAbout;
  info["routing_guide"] = routing_guide();
  info["project"] = settings.project;
  info["project_id"] = system.project_id;
  info["environment"] = settings.environment;
  info["effective_prefix"] = prefix;
  info["store"] = settings.store;
  info["pipeline"] = settings.pipeline;
  info["embed_model"] = settings.embed_model;
  Json collections = Json::object();
  for (const auto& axis : config::PROSE_AXES) {
    collections[std::string(axis.name)] = config::axis_collection(settings, axis, prefix);
  }
  info["collections"] = collections;
  info["sources"] = Json{{"specs_dir", settings.specs_source_dir.string()},
                         {"bugs_dir", settings.bugs_source_dir.string()},
                         {"devops_dir", settings.devops_source_dir.string()}};
  info["chunking"] = Json{{"size", settings.chunk_size}, {"overlap", settings.chunk_overlap}};
  info["top_k"] = settings.top_k;
  // The last member tells only whether a token was found in the environment; the token itself
  // stays out of the reply.
  info["ghmodels"] = Json{{"model", settings.ghmodels_model},
                          {"reasoning_effort", settings.ghmodels_reasoning_effort},
                          {"max_completion_tokens", settings.ghmodels_max_completion_tokens},
                          {"token_present", config::resolve_token_from_env().has_value()}};
  info["family_aliases"] = Json{{"gpt", settings.family_gpt},
                                {"claude", settings.family_claude},
                                {"sonnet", settings.family_sonnet},
                                {"opus", settings.family_opus}};
  // The graph's counts describe items of every axis.
  info["graph"] = grant_covers_graph(state, context)
                      ? graph_info(system)
                      : Json{{"enabled", system.graph != nullptr}, {"error", graph_refusal(state, context)}};
  if (scope.unregistered_note) info["note"] = *scope.unregistered_note;
  return info;
}

}  // namespace tovik::server

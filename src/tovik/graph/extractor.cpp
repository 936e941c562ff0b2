/*
 * Builds a document's graph slice from its metadata and, for eligible ids, adds what a model reads
 * from its text. The deterministic slice is computed first and is the fallback at every later
 * step: a throwing call, a reply that is no map and an unusable reply all return it unchanged. A
 * usable reply is parsed into its own slice, checked item by item and only then merged. The
 * helpers treat reply values as untyped and turn missing or falsy members into empty ones.
 */
#include "tovik/graph/extractor.h"

#include "tovik/config/resources.h"
#include "tovik/core/errors.h"
#include "tovik/graph/canonicalize.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <set>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace tovik::graph {

namespace {

using core::Document;
using core::GraphEdge;
using core::GraphNode;
using core::Value;

// The only metadata members that reach the prompt; any other stays out of the excerpt.
constexpr const char* kExcerptKeys[] = {"id",          "title",        "work_item_type", "state",
                                        "kind",        "parent_id",    "parent_title",   "epic",
                                        "area_path",   "assigned_to",  "severity"};

util::log::Logger& extractor_logger() { return util::log::get_logger("tovik.graph.extractor"); }

const Value* member(const Value& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The elements of a reply member that should be a list. A missing or empty
// value has none; a text or map is walked like Python walks them, yielding no
// objects; anything else cannot be walked.
std::vector<const Value*> elements(const Value& data, const char* key) {
  std::vector<const Value*> out;
  const Value* v = member(data, key);
  if (!v || !util::json::py_truthy(*v) || v->is_string() || v->is_object()) return out;
  if (!v->is_array()) throw core::TypeError(std::string("\"") + key + "\" is not a list: " + util::json::py_repr(*v));
  for (const auto& element : *v) out.push_back(&element);
  return out;
}

// Ids need not be text: a number 42 becomes "42". A missing or falsy id gives an empty string.
std::string id_of(const Value& item, const char* key) {
  const Value* v = member(item, key);
  if (!v || !util::json::py_truthy(*v)) return "";
  return std::string(util::text::strip(detail::text_form(*v)));
}

Value attrs_of(const Value& item) {
  const Value* v = member(item, "attrs");
  return v && v->is_object() ? *v : core::empty_map();
}

// The shared null is static so that the returned reference stays valid; it lets a missing type
// reach the canonicalizer as a null value.
const Value& or_null(const Value* v) {
  static const Value null_value;
  return v ? *v : null_value;
}

}  // namespace

std::string read_extract_prompt() { return config::resources::read_text("tovik.graph.prompts", "extract.prompt.md"); }

GraphExtractor::GraphExtractor(std::shared_ptr<core::LlmRunner> runner, const PromptReader& read_prompt)
    : runner_(std::move(runner)) {
  // Tests the member, because the parameter has already been moved from and is null.
  if (runner_) prompt_template_ = read_prompt();
}

// Falsy members are left out of the excerpt, while the text goes in whole. Without a runner the
// template is empty and the prompt starts at the separator.
std::string GraphExtractor::build_prompt(const Document& doc) const {
  Value excerpt = core::empty_map();
  if (doc.metadata.is_object()) {
    for (const char* key : kExcerptKeys) {
      const Value* v = member(doc.metadata, key);
      if (v && util::json::py_truthy(*v)) excerpt[key] = *v;
    }
  }
  std::string prompt = prompt_template_;
  prompt += "\n\n---\n\n## Document\n\n**id**: ";
  prompt += doc.id;
  prompt += "\n**metadata** (excerpt):\n```json\n";
  prompt += detail::safe_dump(excerpt);
  prompt += "\n```\n\n**body**:\n```\n";
  prompt += doc.text;
  prompt += "\n```\n";
  return prompt;
}

GraphSlice GraphExtractor::extract(const Document& doc) {
  // Stands outside the try blocks, so its errors reach the caller; ingest_into_graph counts such a
  // document as failed.
  GraphSlice deterministic = extract_deterministic(doc);
  if (!runner_ || !detail::is_agentic_eligible(doc)) return deterministic;

  std::optional<Value> reply;
  try {
    reply = runner_->run_json(build_prompt(doc));
  } catch (const std::exception& e) {
    extractor_logger().warning("agentic extraction raised on %s: %s", doc.id, e.what());
    return deterministic;
  }
  if (!reply || !reply->is_object()) {
    extractor_logger().info("agentic extraction returned no JSON for %s", doc.id);
    return deterministic;
  }
  GraphSlice agent;
  try {
    // Parsing fills a separate slice, so a reply that throws halfway leaves nothing behind in the
    // deterministic one.
    agent = detail::parse_agent_output(*reply, doc.id);
  } catch (const std::exception& e) {
    extractor_logger().warning("agentic extraction returned an unusable reply for %s: %s — keeping the deterministic result",
                     doc.id, e.what());
    return deterministic;
  }
  return detail::merge(std::move(deterministic), std::move(agent));
}

namespace detail {

// The prefix test is case-sensitive: "WI-12" qualifies, "wi-12" does not.
bool is_agentic_eligible(const Document& doc) { return doc.id.starts_with("WI-") || doc.id.starts_with("BUG-"); }

GraphSlice parse_agent_output(const Value& data, std::string_view doc_id) {
  GraphSlice out;
  // Ids of the nodes kept so far. Nodes must be read before edges, which are checked against this
  // set.
  std::unordered_set<std::string> accepted;
  for (const Value* item : elements(data, "nodes")) {
    if (!item->is_object()) continue;
    std::string id = id_of(*item, "id");
    if (!is_valid_id(id)) {
      extractor_logger().info("agent: dropping node with invalid id %r (doc=%s)", id, doc_id);
      continue;
    }
    const Value* label = member(*item, "label");
    out.first.push_back(GraphNode{id, canonicalize_reply_type(or_null(member(*item, "type"))),
                                  label && util::json::py_truthy(*label) ? text_form(*label) : std::string(),
                                  attrs_of(*item)});
    accepted.insert(std::move(id));
  }
  for (const Value* item : elements(data, "edges")) {
    if (!item->is_object()) continue;
    std::string from = id_of(*item, "from");
    std::string to = id_of(*item, "to");
    // Resolved before the endpoint check because the log line names it. A type that throws
    // therefore rejects the whole reply, even on an edge that would have been dropped.
    std::string type = canonicalize_reply_edge_type(or_null(member(*item, "type")));
    // Both ends must be listed as nodes in this same reply; being present in the deterministic
    // slice is not enough.
    if (!accepted.contains(from) || !accepted.contains(to)) {
      extractor_logger().info("agent: dropping edge %s -[%s]-> %s on %s (endpoint(s) not in extracted nodes)", from, type, to,
                    doc_id);
      continue;
    }
    out.second.push_back(GraphEdge{std::move(from), std::move(to), std::move(type), attrs_of(*item)});
  }
  return out;
}

GraphSlice merge(GraphSlice deterministic, GraphSlice agent) {
  auto& [nodes, edges] = deterministic;
  std::unordered_set<std::string> seen_nodes;
  for (const auto& n : nodes) seen_nodes.insert(n.id);
  for (auto& n : agent.first) {
    // insert() reports whether the id is new, so this also drops repeats within the model's own
    // nodes, the first one winning. Repeats among the deterministic nodes stay.
    if (seen_nodes.insert(n.id).second) nodes.push_back(std::move(n));
  }
  std::set<std::tuple<std::string, std::string, std::string>> seen_edges;
  for (const auto& e : edges) seen_edges.emplace(e.from_id, e.to_id, e.type);
  for (auto& e : agent.second) {
    // The type is part of the key, so two edges between the same nodes survive if their types
    // differ. Attributes are not compared, and a dropped edge's attributes are lost.
    if (seen_edges.emplace(e.from_id, e.to_id, e.type).second) edges.push_back(std::move(e));
  }
  return deterministic;
}

std::string safe_dump(const Value& obj) {
  const util::json::DumpOptions options{.indent = 2, .ensure_ascii = false};
  try {
    return util::json::dumps(obj, options);
  } catch (const std::exception&) {
  }
  if (!obj.is_object()) return "{}";
  // One value that cannot be written costs only itself, not the whole excerpt.
  Value writable = core::empty_map();
  // Each member is written once as a trial: if one of three fails, the other two are still
  // returned.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    try {
      util::json::dumps(*it, options);
      writable[it.key()] = *it;
    } catch (const std::exception&) {
    }
  }
  try {
    return util::json::dumps(writable, options);
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace detail

}  // namespace tovik::graph

#include "tovik/server/hit_render.h"

namespace tovik::server {
namespace {

// A marker followed by "_NEUTRALISED" is no longer a marker, and no replacement can join with
// its neighbours into one.
constexpr std::string_view kNeutralisedSuffix = "_NEUTRALISED>>>";

void append_neutralised(std::string& out, std::string_view marker) {
  out.append(marker.substr(0, marker.size() - 3));
  out.append(kNeutralisedSuffix);
}

}  // namespace

std::string fence_untrusted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + UNTRUSTED_OPEN.size() + UNTRUSTED_CLOSE.size() + 2);
  out.append(UNTRUSTED_OPEN);
  out.push_back('\n');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with(UNTRUSTED_OPEN)) {
      append_neutralised(out, UNTRUSTED_OPEN);
      pos += UNTRUSTED_OPEN.size();
    } else if (rest.starts_with(UNTRUSTED_CLOSE)) {
      append_neutralised(out, UNTRUSTED_CLOSE);
      pos += UNTRUSTED_CLOSE.size();
    } else {
      out.push_back(text[pos++]);
    }
  }
  out.push_back('\n');
  out.append(UNTRUSTED_CLOSE);
  return out;
}

core::Value hit_to_json(const core::Hit& hit, bool wrap_untrusted) {
  core::Value out = core::Value::object();
  out["chunk_id"] = hit.chunk_id;
  out["doc_id"] = hit.doc_id;
  out["score"] = hit.score;
  out["text"] = wrap_untrusted && !hit.text.empty() ? fence_untrusted(hit.text) : hit.text;
  out["metadata"] = hit.metadata.is_null() ? core::empty_map() : hit.metadata;
  return out;
}

core::Value graph_related(core::GraphStore* graph, const std::string& doc_id, int cap) {
  core::Value rows = core::Value::array();
  if (graph == nullptr || doc_id.empty()) return rows;
  std::vector<core::GraphNode> nodes;
  try {
    nodes = graph->neighbors(doc_id, core::NeighborOptions{.depth = 1});
  } catch (...) {
    // The graph only enriches a reply; its failures never fail the search.
    return rows;
  }
  for (const auto& node : nodes) {
    if (static_cast<int>(rows.size()) >= cap) break;
    rows.push_back(core::Value{{"id", node.id}, {"type", node.type}});
  }
  return rows;
}

core::Value hits_with_graph(const std::vector<core::Hit>& hits, core::GraphStore* graph, bool expand_graph,
                            bool wrap_untrusted) {
  core::Value out = core::Value::array();
  for (const auto& hit : hits) {
    core::Value rendered = hit_to_json(hit, wrap_untrusted);
    if (expand_graph) rendered["related"] = graph_related(graph, hit.doc_id);
    out.push_back(std::move(rendered));
  }
  return out;
}

}  // namespace tovik::server

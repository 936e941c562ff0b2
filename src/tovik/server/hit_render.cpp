#include "tovik/server/hit_render.h"

#include "tovik/ingestion/code_pins.h"

namespace tovik::server {
namespace {

// The markers as compared: upper case, without the characters that a variant may add or drop.
constexpr std::string_view kOpenCanonical = "<<<UNTRUSTEDCONTENT>>>";
constexpr std::string_view kCloseCanonical = "<<<ENDUNTRUSTEDCONTENT>>>";
// A marker followed by "_NEUTRALISED" is no longer a marker, and no replacement can join with
// its neighbours into one.
constexpr std::string_view kOpenNeutralised = "<<<UNTRUSTED_CONTENT_NEUTRALISED>>>";
constexpr std::string_view kCloseNeutralised = "<<<END_UNTRUSTED_CONTENT_NEUTRALISED>>>";

// Bytes of the character at `pos` when it renders as nothing (zero-width spaces and joiners,
// direction marks, word joiner, byte order mark, soft hyphen, ...), else 0.
std::size_t invisible_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0; };
  if (byte(0) == 0xC2 && byte(1) == 0xAD) return 2;                                      // U+00AD
  if (byte(0) == 0xCD && byte(1) == 0x8F) return 2;                                      // U+034F
  if (byte(0) == 0xE1 && byte(1) == 0xA0 && byte(2) == 0x8E) return 3;                   // U+180E
  if (byte(0) == 0xE2 && byte(1) == 0x80 && byte(2) >= 0x8B && byte(2) <= 0x8F) return 3;  // U+200B..U+200F
  if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) >= 0xA0 && byte(2) <= 0xA4) return 3;  // U+2060..U+2064
  if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return 3;                   // U+FEFF
  return 0;
}

// Bytes a marker variant may hold between its characters without changing what a reader sees
// in it: invisible characters, white space, underscores and hyphens.
std::size_t filler_length(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '_' || c == '-') return 1;
  return invisible_length(text, pos);
}

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The end of a variant of `canonical` starting exactly at `pos`, or npos.
std::size_t variant_end(std::string_view text, std::size_t pos, std::string_view canonical) {
  std::size_t i = pos;
  for (std::size_t k = 0; k < canonical.size(); ++k) {
    if (k > 0) {
      while (i < text.size()) {
        const std::size_t filler = filler_length(text, i);
        if (filler == 0) break;
        i += filler;
      }
    }
    if (i >= text.size() || upper_ascii(text[i]) != canonical[k]) return std::string_view::npos;
    ++i;
  }
  return i;
}

}  // namespace

std::string neutralise_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '<') {
      if (const std::size_t end = variant_end(text, pos, kOpenCanonical); end != std::string_view::npos) {
        out.append(kOpenNeutralised);
        pos = end;
        continue;
      }
      if (const std::size_t end = variant_end(text, pos, kCloseCanonical); end != std::string_view::npos) {
        out.append(kCloseNeutralised);
        pos = end;
        continue;
      }
    }
    out.push_back(text[pos++]);
  }
  return out;
}

std::string fence_untrusted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + UNTRUSTED_OPEN.size() + UNTRUSTED_CLOSE.size() + 2);
  out.append(UNTRUSTED_OPEN);
  out.push_back('\n');
  out.append(neutralise_markers(text));
  out.push_back('\n');
  out.append(UNTRUSTED_CLOSE);
  return out;
}

core::Value neutralise_strings(const core::Value& value) {
  if (value.is_string()) return neutralise_markers(value.get_ref<const std::string&>());
  if (value.is_array()) {
    core::Value out = core::Value::array();
    for (const auto& item : value) out.push_back(neutralise_strings(item));
    return out;
  }
  if (value.is_object()) {
    core::Value out = core::Value::object();
    for (const auto& [key, item] : value.items()) out[neutralise_markers(key)] = neutralise_strings(item);
    return out;
  }
  return value;
}

core::Value hit_to_json(const core::Hit& hit, bool wrap_untrusted) {
  core::Value out = core::Value::object();
  out["chunk_id"] = hit.chunk_id;
  out["doc_id"] = hit.doc_id;
  out["score"] = hit.score;
  out["text"] = wrap_untrusted && !hit.text.empty() ? fence_untrusted(hit.text) : hit.text;
  // Metadata repeats stored text (titles, stories, criteria) outside the fence: no marker in it
  // may pass for one of the fence's own.
  if (hit.metadata.is_null()) {
    out["metadata"] = core::empty_map();
  } else {
    out["metadata"] = wrap_untrusted ? neutralise_strings(hit.metadata) : hit.metadata;
  }
  // Code documents of earlier versions recorded the server's folder they were read from: never shown.
  auto& metadata = out["metadata"];
  const auto kind = metadata.is_object() ? metadata.find("kind") : metadata.end();
  if (kind != metadata.end() && (*kind == "code" || *kind == "code_summary")) {
    for (const auto key : ingestion::FORMER_ORIGIN_MEMBERS) metadata.erase(std::string(key));
  }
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

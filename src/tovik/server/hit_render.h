#pragma once

// How retrieval hits look in every tool reply: one JSON object per hit, the text optionally
// fenced as untrusted content, and on request the hit document's one-hop graph neighbourhood.

#include <string>
#include <string_view>
#include <vector>

#include "tovik/core/models.h"
#include "tovik/core/protocols.h"

namespace tovik::server {

inline constexpr std::string_view UNTRUSTED_OPEN = "<<<UNTRUSTED_CONTENT>>>";
inline constexpr std::string_view UNTRUSTED_CLOSE = "<<<END_UNTRUSTED_CONTENT>>>";

// Neighbours attached per hit when graph expansion is asked.
inline constexpr int RELATED_CAP = 8;

// `text` with every variant of either marker replaced by a neutralised form: variants differ in
// case, or hold white space, underscores, hyphens or invisible characters between the marker's
// characters.
std::string neutralise_markers(std::string_view text);

// neutralise_markers() on every string of `value`, keys included.
core::Value neutralise_strings(const core::Value& value);

// The text between the two markers, each on its own line. Markers already inside the text are
// neutralised first, so stored content can never close the fence early.
std::string fence_untrusted(std::string_view text);

// "chunk_id", "doc_id", "score", "text", "metadata", in that order. When `wrap_untrusted` is set,
// the text is fenced unless empty, and markers in metadata strings are neutralised. Ids stay as
// stored: they are the keys to fetch a document by.
core::Value hit_to_json(const core::Hit& hit, bool wrap_untrusted);

// Up to `cap` neighbours of the node `doc_id` as {"id", "type"} rows, in the store's order.
// Empty without a graph, for an empty id, and when the graph fails in any way.
core::Value graph_related(core::GraphStore* graph, const std::string& doc_id, int cap = RELATED_CAP);

// The hits in the order given; each carries "related" (possibly empty) when `expand_graph`.
core::Value hits_with_graph(const std::vector<core::Hit>& hits, core::GraphStore* graph, bool expand_graph,
                            bool wrap_untrusted);

}  // namespace tovik::server

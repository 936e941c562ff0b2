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

// The text between the two markers, each on its own line. Markers already inside the text are
// altered first, so stored content can never close the fence early.
std::string fence_untrusted(std::string_view text);

// "chunk_id", "doc_id", "score", "text", "metadata", in that order. The text is fenced when
// `wrap_untrusted` is set and the text is not empty.
core::Value hit_to_json(const core::Hit& hit, bool wrap_untrusted);

// Up to `cap` neighbours of the node `doc_id` as {"id", "type"} rows, in the store's order.
// Empty without a graph, for an empty id, and when the graph fails in any way.
core::Value graph_related(core::GraphStore* graph, const std::string& doc_id, int cap = RELATED_CAP);

// The hits in the order given; each carries "related" (possibly empty) when `expand_graph`.
core::Value hits_with_graph(const std::vector<core::Hit>& hits, core::GraphStore* graph, bool expand_graph,
                            bool wrap_untrusted);

}  // namespace tovik::server

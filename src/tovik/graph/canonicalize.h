#pragma once
// The graph's one vocabulary: the seed entity and edge types, the aliases that
// fold free-form type names onto them, and the shapes of stable node ids.
// Every function is pure and safe from any thread.

#include "tovik/core/models.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::graph {

inline constexpr std::array<std::string_view, 8> SEED_ENTITY_TYPES = {
    "WorkItem", "Spec", "Bug", "Adr", "File", "Person", "Epic", "Area"};

inline constexpr std::array<std::string_view, 11> SEED_EDGE_TYPES = {
    "parent_of",  "mentions", "blocks",  "blocked_by", "implements",  "fixes",
    "touches",    "references", "affects", "depends_on", "derives_from"};

inline constexpr std::string_view UNKNOWN_TYPE = "Unknown";
inline constexpr std::string_view FALLBACK_EDGE_TYPE = "related_to";

// The seed type for a raw entity type name, else the name in PascalCase
// ("service endpoint" -> "ServiceEndpoint"); "Unknown" for nothing. Never empty.
std::string canonicalize_type(std::optional<std::string_view> raw);
// The seed edge type for a raw name, else its snake_case key ("mentioned in"
// -> "mentioned_in"); "related_to" for nothing. Renames only, never reverses.
std::string canonicalize_edge_type(std::optional<std::string_view> raw);

// The same for a value taken from a model's JSON reply: false, 0 and empty
// containers count as nothing; any other non-text value throws core::TypeError.
std::string canonicalize_reply_type(const core::Value& raw);
std::string canonicalize_reply_edge_type(const core::Value& raw);

// Exact membership in the seed sets.
bool is_canonical_type(std::string_view t);
bool is_canonical_edge(std::string_view e);

// Whether `node_id` has the id shape of the seed type `type_`, or the generic
// shape "^[A-Z][A-Z0-9_]*-.+$" when `type_` is absent, empty or not a seed type.
bool is_valid_id(std::string_view node_id, std::optional<std::string_view> type_ = std::nullopt);

// The seed type a stable id's prefix implies ("WI-", "BUG-", "ADR-", "EPIC-",
// "FILE-", "PERSON-", "AREA-", else a 2-6 character upper-case prefix gives
// "Spec"), or nothing.
std::optional<std::string> infer_type_from_id(std::optional<std::string_view> node_id);

}  // namespace tovik::graph

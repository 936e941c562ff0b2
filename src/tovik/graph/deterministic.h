#pragma once
// The graph slice a document's metadata (or, for source files, its text)
// already states, derived without any model call. Pure functions.

#include "tovik/core/models.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::graph {

using GraphSlice = std::pair<std::vector<core::GraphNode>, std::vector<core::GraphEdge>>;

// The document's own node, its metadata relationships and a placeholder for
// every edge endpoint; for metadata kind "code" the file, reference and import
// slice instead. Not de-duplicated. A document whose id has no canonical type
// gives nothing (one INFO line).
GraphSlice extract_deterministic(const core::Document& doc);

namespace detail {

// A node standing for an edge endpoint: the id's text form, the canonical
// type, the label's text form when it is non-empty, no attributes.
core::GraphNode placeholder(const core::Value& node_id, std::string_view type_, const core::Value& label);

// The tokens of a list-valued metadata field: list elements trimmed, a text
// split at runs of commas and white space, empty tokens dropped; other values
// give none.
std::vector<std::string> split_csv(const core::Value& raw);

// "PERSON-" plus an e-mail address verbatim or a lower-case slug of a name;
// a value already starting with "PERSON-" unchanged; nothing when nothing is left.
std::optional<std::string> person_id(std::string_view raw);

// A metadata value as text: text as is, numbers in decimal, other values as
// Python's str() writes them.
std::string text_form(const core::Value& value);

// The file node, "references" edges to canonical ids in the text and
// "depends_on" edges to relatively imported repository files.
GraphSlice extract_code(const core::Document& doc);

// The "FILE-" ids a source text imports by relative TypeScript, JavaScript or
// Python imports, each once, in order of first appearance.
std::vector<std::string> extract_imports(std::string_view text, std::string_view language, std::string_view rel_path);

// A "/"-separated path with "." and ".." collapsed, clamped at the root.
std::string normalize_posix(std::string_view path);

}  // namespace detail

}  // namespace tovik::graph

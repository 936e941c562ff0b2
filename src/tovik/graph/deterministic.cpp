/*
 * Derives graph nodes and edges from a single document by fixed rules. extract_deterministic()
 * sends documents of kind "code" to extract_code(), which scans the text for ids and relative
 * imports. Other documents need an id whose prefix implies a type; their links come from metadata
 * fields, which are read through field(), split or turned into ids, and added as a placeholder
 * node plus an edge. The document's own node comes first in a non-empty slice. The code route
 * drops repeated ids, while the metadata route can return the same id several times, so whoever
 * takes the slice must cope with repeats.
 */
#include "tovik/graph/deterministic.h"

#include "tovik/graph/canonicalize.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/regex.h"
#include "tovik/util/text.h"

#include <algorithm>
#include <unordered_set>

namespace tovik::graph {

namespace {

using core::Document;
using core::GraphEdge;
using core::GraphNode;
using core::Value;
using util::regex::Regex;

util::log::Logger& deterministic_logger() { return util::log::get_logger("tovik.graph.deterministic"); }

// Metadata keys copied into the attributes of a document's own node, in order.
constexpr std::string_view kNodeAttrKeys[] = {"state",    "lifecycle",      "kind",          "area_path",
                                              "iteration_path", "severity", "priority", "classification",
                                              "work_item_type", "devops_url"};

// One metadata field whose listed ids become edges from the document to each id.
struct CsvEdgeField {
  std::string_view key;
  std::string_view edge_type;
  std::string_view prefix;  // put in front of a token that lacks it; "" for none
};

// With a prefix, a bare "12" under related_adrs becomes "ADR-12". Fields without one must list
// whole ids.
constexpr CsvEdgeField kCsvEdgeFields[] = {
    {"related_adrs", "references", "ADR-"}, {"related_bugs", "references", "BUG-"},
    {"related_specs", "references", ""},    {"related_pr", "references", "PR-"},
    {"blocks", "blocks", ""},               {"blocked_by", "blocked_by", ""},
};

// Both person fields give an "affects" edge from the person to the document; only the role in the
// edge's attributes tells them apart.
struct PersonField {
  std::string_view key;
  std::string_view role;
};

constexpr PersonField kPersonFields[] = {{"assigned_to", "assigned"}, {"resolved_by", "resolved_by"}};

// Extensions a TypeScript or JavaScript import may already carry.
constexpr std::string_view kTsSourceExts[] = {"vue", "tsx", "ts", "js", "cjs", "jsx", "mjs"};

std::string space() { return std::string(util::regex::kPythonSpaceClass); }

// A run of commas and white space is one separator, so "a, b" gives two tokens with no empty one
// between them.
const Regex& list_split() {
  static const Regex re("(?:," + std::string("|") + space() + ")+");
  return re;
}

// The closing \b makes the match give back trailing punctuation: "WI-12." yields "WI-12". FILE- is
// not among the prefixes, so file nodes come from imports alone.
const Regex& code_canon_id() {
  static const Regex re(R"(\b((?:WI|BUG|ADR|EPIC|PBI|US|OP|FC|HC|ID|RA|SID|NFR)-[\w.-]+)\b)");
  return re;
}

// The path must begin with a dot, so package imports such as "react" are passed over.
const Regex& ts_js_import() {
  static const Regex re("from" + space() + "+['\"](\\.[^'\"]+)['\"]");
  return re;
}

// Group 1 holds the leading dots, group 2 the module name. At least one dot is required, so
// absolute imports do not match. Multiline mode lets "^" match at each line.
const Regex& py_import() {
  static const Regex re("^" + space() + "*from" + space() + "+(\\.+)([\\w.]*)" + space() + "+import",
                        util::regex::Flags{.multiline = true});
  return re;
}

// Returns a reference into metadata, or to a shared null if the key is absent or metadata is no
// object. Callers can therefore chain tests without checking for presence, but metadata must
// outlive the result.
const Value& field(const Value& metadata, std::string_view key) {
  static const Value null_value;
  if (!metadata.is_object()) return null_value;
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? null_value : *it;
}

bool empty_value(const Value& v) { return !util::json::py_truthy(v); }

// Absent, "", [] and {} are left out of node attributes; 0 and false are kept.
bool usable_attr(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// An empty text is not a number, which keeps a blank epic from turning into a bare "EPIC-".
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

GraphEdge edge(std::string from, std::string to, std::string_view type, Value attrs = core::empty_map()) {
  return GraphEdge{std::move(from), std::move(to), std::string(type), std::move(attrs)};
}

// A file in the root folder gives an empty folder, which join_path() then leaves out without
// adding a slash.
std::string_view folder_of(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
}

std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string join_path(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  std::string out(base);
  out += '/';
  out += rest;
  return out;
}

void add_ts_js_imports(std::string_view text, std::string_view folder, std::vector<std::string>& out,
                       std::unordered_set<std::string>& seen) {
  for (const auto& m : ts_js_import().find_all(text)) {
    std::string spec(m.str(1));
    // The extension is read from the last segment only, so the dots of "../" do not count.
    const std::string last = last_segment(spec);
    const auto dot = last.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : last.substr(dot + 1);
    // An ending outside the list is taken as part of the name: "./user.service" becomes
    // "./user.service.ts", while "./a.js" stays as it is.
    if (std::find(std::begin(kTsSourceExts), std::end(kTsSourceExts), ext) == std::end(kTsSourceExts)) spec += ".ts";
    // From folder "src/app", the import "../lib/util" becomes "src/app/../lib/util.ts" and then
    // the id "FILE-src/lib/util.ts".
    std::string id = "FILE-" + detail::normalize_posix(join_path(folder, spec));
    // The set only filters repeats; out keeps the order of first appearance. The insert copies id,
    // so it must come before the move.
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
}

void add_python_imports(std::string_view text, std::string_view folder, std::vector<std::string>& out,
                        std::unordered_set<std::string>& seen) {
  std::vector<std::string_view> base_parts;
  // The root folder must give no parts at all, because the climb check below counts them.
  if (!folder.empty()) base_parts = util::text::split(folder, "/");
  for (const auto& m : py_import().find_all(text)) {
    const std::size_t level = m.str(1).size();
    std::string_view module = m.str(2);
    while (!module.empty() && module.front() == '.') module.remove_prefix(1);
    while (!module.empty() && module.back() == '.') module.remove_suffix(1);

    // One dot means the file's own folder and each further dot goes up one. The pattern requires a
    // dot, so this cannot drop below zero. In "pkg/api", "from ..core.db import x" climbs 1 to
    // "pkg" and gives "FILE-pkg/core/db.py".
    const std::size_t climb = level - 1;
    if (climb > base_parts.size()) continue;  // reaches above the repository root
    const std::string base =
        climb == 0 ? std::string(folder)
                   : util::text::join(std::vector<std::string_view>(base_parts.begin(), base_parts.end() - climb), "/");
    if (module.empty()) continue;  // "from . import name" names no file

    std::string file(module);
    std::replace(file.begin(), file.end(), '.', '/');
    file += ".py";
    std::string id = "FILE-" + detail::normalize_posix(join_path(base, file));
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
}

}  // namespace

namespace detail {

// Text is returned without quotes; other values take the form Python's str() would give, so the
// number 42 becomes "42".
std::string text_form(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return util::json::py_str(value);
}

// A node for something the document merely refers to. Only its id, type and perhaps a label are
// known here, so the attributes stay empty.
GraphNode placeholder(const Value& node_id, std::string_view type_, const Value& label) {
  return GraphNode{text_form(node_id), canonicalize_type(type_), empty_value(label) ? std::string() : text_form(label),
                   core::empty_map()};
}

// Array elements are trimmed but not split, so an entry with a space in it stays whole, whereas
// the same text in a plain string becomes two tokens. Values that are neither array nor string
// give no tokens.
std::vector<std::string> split_csv(const Value& raw) {
  std::vector<std::string> tokens;
  if (raw.is_array()) {
    for (const auto& element : raw) {
      const std::string text = text_form(element);
      const std::string_view trimmed = util::text::strip(text);
      if (!trimmed.empty()) tokens.emplace_back(trimmed);
    }
  } else if (raw.is_string()) {
    const std::string& text = raw.get_ref<const std::string&>();
    std::size_t start = 0;
    for (const auto& m : list_split().find_all(text)) {
      // Skips the empty piece that a separator at the very start would leave.
      if (m.start() > start) tokens.push_back(text.substr(start, m.start() - start));
      start = m.end();
    }
    if (start < text.size()) tokens.push_back(text.substr(start));
  }
  return tokens;
}

// Tries three forms in turn: an id that already has the prefix, a mail address, and a plain name
// made into a slug. The first two keep their letter case.
std::optional<std::string> person_id(std::string_view raw) {
  const std::string_view value = util::text::strip(raw);
  if (value.empty()) return std::nullopt;
  if (value.starts_with("PERSON-")) return std::string(value);
  // A mail address is recognised by an "@" with a "." somewhere after it.
  if (const auto at = value.find('@'); at != std::string_view::npos && value.find('.', at + 1) != std::string_view::npos) {
    return "PERSON-" + std::string(value);
  }
  std::string slug;
  // A dash is written only when another letter or digit follows, so runs shrink to one dash and
  // none ends the slug: "Team  Lead (QA)" gives "PERSON-team-lead-qa". Bytes outside ASCII count
  // as separators.
  bool pending_dash = false;
  for (const char c : value) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !slug.empty()) slug += '-';
    pending_dash = false;
    slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // A name without any ASCII letter or digit gives no id, and the caller skips that person.
  if (slug.empty()) return std::nullopt;
  return "PERSON-" + slug;
}

// Works on the text alone and never looks at a disk. Empty and "." segments vanish and ".."
// removes the segment before it; at the top ".." is ignored, so "../a" gives "a". The result has
// no leading slash.
std::string normalize_posix(std::string_view path) {
  std::vector<std::string_view> stack;
  for (const auto segment : util::text::split(path, "/")) {
    if (segment == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!segment.empty() && segment != ".") {
      stack.push_back(segment);
    }
  }
  return util::text::join(stack, "/");
}

// Language names must match exactly; any other language gives an empty list. rel_path supplies the
// folder that relative imports start from.
std::vector<std::string> extract_imports(std::string_view text, std::string_view language, std::string_view rel_path) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const std::string_view folder = folder_of(rel_path);
  if (language == "typescript" || language == "javascript") {
    add_ts_js_imports(text, folder, out, seen);
  } else if (language == "python") {
    add_python_imports(text, folder, out, seen);
  }
  return out;
}

GraphSlice extract_code(const Document& doc) {
  const std::string file_id = "FILE-" + doc.id;
  const Value& metadata = doc.metadata;

  Value attrs = core::empty_map();
  // Present keys are copied whatever their value, null included, unlike the attributes chosen by
  // usable_attr().
  for (const std::string_view key : {"language", "path", "loc"}) {
    if (metadata.is_object() && metadata.contains(std::string(key))) attrs[std::string(key)] = metadata.at(std::string(key));
  }
  std::vector<GraphNode> nodes{GraphNode{file_id, "File", last_segment(doc.id), std::move(attrs)}};
  std::vector<GraphEdge> edges;
  // Shared by the id scan and the import scan, so a target gets one node and one edge however
  // often the text names it.
  std::unordered_set<std::string> seen;

  std::size_t refs = 0;
  for (const auto& m : code_canon_id().find_all(doc.text)) {
    std::string id(m.str(1));
    if (!seen.insert(id).second) continue;
    // Prefixes missing from the fixed table fall to the Spec rule, so "PBI-7" gets the type Spec.
    const auto type = infer_type_from_id(id);
    nodes.push_back(placeholder(Value(id), type.value_or(std::string(UNKNOWN_TYPE)), Value()));
    // The node above copies id before this call moves it away, so the two lines must keep their
    // order.
    edges.push_back(edge(file_id, std::move(id), "references"));
    ++refs;
  }

  const Value& language = field(metadata, "language");
  // Null is handled apart so that a missing language becomes an empty text, which matches no
  // language.
  const std::string lang = language.is_null() ? std::string() : text_form(language);
  std::size_t deps = 0;
  for (auto& id : extract_imports(doc.text, lang, doc.id)) {
    if (!seen.insert(id).second) continue;
    // Dropping 5 characters removes "FILE-" and leaves the path for the label. As above, id is
    // copied here and moved in the next statement.
    nodes.push_back(GraphNode{id, "File", last_segment(std::string_view(id).substr(5)), core::empty_map()});
    edges.push_back(edge(file_id, std::move(id), "depends_on"));
    ++deps;
  }

  if (refs != 0 || deps != 0) deterministic_logger().debug("code graph: %s → %d ref(s), %d dep(s)", file_id, refs, deps);
  return {std::move(nodes), std::move(edges)};
}

}  // namespace detail

GraphSlice extract_deterministic(const Document& doc) {
  const Value& metadata = doc.metadata;
  const Value& kind = field(metadata, "kind");
  // Must come before the id test: a code document's id is a path such as "src/a.ts", which implies
  // no type and would be skipped.
  if (kind.is_string() && kind.get_ref<const std::string&>() == "code") return detail::extract_code(doc);

  const auto doc_type = infer_type_from_id(doc.id);
  if (!doc_type) {
    deterministic_logger().info("deterministic: skipping doc with non-canonical id %r", doc.id);
    return {};
  }

  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;

  Value attrs = core::empty_map();
  for (const std::string_view key : kNodeAttrKeys) {
    const Value& v = field(metadata, key);
    if (usable_attr(v)) attrs[std::string(key)] = v;
  }
  const Value& title = field(metadata, "title");
  nodes.push_back(GraphNode{doc.id, *doc_type, empty_value(title) ? std::string() : detail::text_form(title),
                            std::move(attrs)});

  // This edge runs from the parent to the document. A parent id whose prefix implies no type is
  // taken to be a WorkItem.
  if (const Value& parent = field(metadata, "parent_id"); !empty_value(parent)) {
    const std::string parent_id = detail::text_form(parent);
    const std::string type = infer_type_from_id(parent_id).value_or("WorkItem");
    nodes.push_back(detail::placeholder(Value(parent_id), type, field(metadata, "parent_title")));
    edges.push_back(edge(parent_id, doc.id, "parent_of"));
  }

  if (const Value& epic = field(metadata, "epic"); !empty_value(epic)) {
    std::string epic_id(util::text::strip(detail::text_form(epic)));
    // A bare number is completed, so 12 or "12" becomes "EPIC-12". Other text stays as written,
    // and a title such as "Payments" then fails the id test and adds nothing.
    if (!epic_id.starts_with("EPIC-") && all_ascii_digits(epic_id)) epic_id = "EPIC-" + epic_id;
    if (is_valid_id(epic_id)) {
      nodes.push_back(detail::placeholder(Value(epic_id), "Epic", Value()));
      edges.push_back(edge(doc.id, epic_id, "references"));
    }
  }

  for (const auto& row : kCsvEdgeFields) {
    const Value& value = field(metadata, row.key);
    if (empty_value(value)) continue;
    for (const auto& token : detail::split_csv(value)) {
      const std::string target =
          row.prefix.empty() || token.starts_with(row.prefix) ? token : std::string(row.prefix) + token;
      const auto type = infer_type_from_id(target);
      // A target needs either a prefix that implies a type or the generic id shape. "FEATURE-3" is
      // kept as Unknown, while a stray word in "blocks" is dropped.
      if (!type && !is_valid_id(target)) continue;
      nodes.push_back(detail::placeholder(Value(target), type.value_or(std::string(UNKNOWN_TYPE)), Value()));
      edges.push_back(edge(doc.id, target, row.edge_type));
    }
  }

  // No emptiness test is needed, since a missing field gives no tokens. The label is the path as
  // listed, not just its last segment.
  for (const auto& token : detail::split_csv(field(metadata, "files_touched"))) {
    const std::string file_id = "FILE-" + token;
    nodes.push_back(detail::placeholder(Value(file_id), "File", Value(token)));
    edges.push_back(edge(doc.id, file_id, "touches"));
  }

  for (const auto& row : kPersonFields) {
    const Value& value = field(metadata, row.key);
    if (empty_value(value)) continue;
    // The value is taken whole and not split, so a first and last name stay one person. The label
    // keeps the name as written.
    const std::string name = detail::text_form(value);
    const auto pid = detail::person_id(name);
    if (!pid) continue;
    nodes.push_back(detail::placeholder(Value(*pid), "Person", Value(name)));
    edges.push_back(edge(*pid, doc.id, "affects", Value::object({{"role", std::string(row.role)}})));
  }

  return {std::move(nodes), std::move(edges)};
}

}  // namespace tovik::graph

/*
 * Folds free-form type names onto the graph's fixed vocabulary and judges node ids by their shape.
 * A name is trimmed, lower-cased and has its separators normalised to form a key; an alias table
 * is tried with that key, and a miss falls back to a name built from the input. Values from JSON
 * replies first pass through text_or_nothing() and then take the same route. The id functions use
 * anchored patterns and a prefix table instead. Tables and compiled patterns are local statics,
 * built on first use and constant from then on.
 */
#include "tovik/graph/canonicalize.h"

#include "tovik/core/errors.h"
#include "tovik/util/json.h"
#include "tovik/util/regex.h"
#include "tovik/util/text.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace tovik::graph {

namespace {

using util::regex::Flags;
using util::regex::Regex;

// Keys must be lower case without spaces, "_" or "-", since canonicalize_type() removes those
// before the lookup: "Work Item" is looked up as "workitem". Close names can differ in result:
// "story" gives WorkItem, "user story" gives Spec.
const std::unordered_map<std::string_view, std::string_view>& type_aliases() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"workitem", "WorkItem"}, {"task", "WorkItem"}, {"feature", "WorkItem"}, {"pbi", "WorkItem"},
      {"productbacklogitem", "WorkItem"}, {"story", "WorkItem"},
      {"userstory", "Spec"}, {"spec", "Spec"}, {"specification", "Spec"}, {"requirement", "Spec"},
      {"bug", "Bug"}, {"defect", "Bug"}, {"issue", "Bug"}, {"incident", "Bug"},
      {"adr", "Adr"}, {"architecturedecisionrecord", "Adr"}, {"decision", "Adr"},
      {"file", "File"}, {"sourcefile", "File"}, {"module", "File"}, {"path", "File"},
      {"person", "Person"}, {"developer", "Person"}, {"contributor", "Person"}, {"author", "Person"},
      {"owner", "Person"},
      {"epic", "Epic"}, {"theme", "Epic"}, {"initiative", "Epic"},
      {"area", "Area"}, {"domain", "Area"}, {"subsystem", "Area"}, {"component", "Area"},
  };
  return table;
}

// Keys here keep "_", because canonicalize_edge_type() turns spaces and "-" into it. That is why
// "implementedby" and "implemented_by" are separate entries.
const std::unordered_map<std::string_view, std::string_view>& edge_aliases() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"parent", "parent_of"}, {"parent_of", "parent_of"}, {"child_of", "parent_of"}, {"has_child", "parent_of"},
      {"mention", "mentions"}, {"mentions", "mentions"},
      {"references", "references"}, {"reference", "references"}, {"cites", "references"},
      {"block", "blocks"}, {"blocks", "blocks"},
      {"blocked_by", "blocked_by"}, {"blocked", "blocked_by"},
      {"implement", "implements"}, {"implements", "implements"}, {"implementedby", "implements"},
      {"implemented_by", "implements"},
      {"fix", "fixes"}, {"fixes", "fixes"}, {"fixed_by", "fixes"},
      {"touch", "touches"}, {"touches", "touches"}, {"modifies", "touches"}, {"edits", "touches"},
      {"affect", "affects"}, {"affects", "affects"}, {"impacts", "affects"},
      {"depend", "depends_on"}, {"depends", "depends_on"}, {"depends_on", "depends_on"}, {"requires", "depends_on"},
      {"derives_from", "derives_from"}, {"derived_from", "derives_from"}, {"supersedes", "derives_from"},
      {"extends", "derives_from"},
  };
  return table;
}

// The patterns below use this as one alternative inside a group, so it has to be a complete regex
// element by itself.
std::string space_class() { return std::string(util::regex::kPythonSpaceClass); }

// Runs of white space, "_" and "-" (type keys and PascalCase pieces).
const Regex& type_separators() {
  static const Regex re("(?:" + space_class() + "|[_\\-])+");
  return re;
}

// Runs of white space and "-" (edge keys).
const Regex& edge_separators() {
  static const Regex re("(?:" + space_class() + "|-)+");
  return re;
}

struct IdPattern {
  std::string_view type;
  Regex regex;
};

// One pattern per seed type. The "^" and "$" are needed because is_valid_id() searches anywhere in
// the text. Only Adr and Epic ignore case: "adr-12" passes, "wi-12" does not. A Spec id needs no
// dash.
const std::vector<IdPattern>& id_patterns() {
  static const std::vector<IdPattern> patterns = [] {
    std::vector<IdPattern> out;
    out.push_back({"WorkItem", Regex(R"(^WI-\d+$)")});
    out.push_back({"Bug", Regex(R"(^BUG-\d+$)")});
    out.push_back({"Adr", Regex(R"(^ADR-\d+$)", Flags{.caseless = true})});
    out.push_back({"Epic", Regex(R"(^EPIC-\d+$)", Flags{.caseless = true})});
    out.push_back({"Spec", Regex(R"(^[A-Z][A-Z0-9-]*$)")});
    out.push_back({"File", Regex(R"(^FILE-.+$)")});
    out.push_back({"Person", Regex(R"(^PERSON-.+$)")});
    out.push_back({"Area", Regex(R"(^AREA-[a-z0-9-]+$)")});
    return out;
  }();
  return patterns;
}

const Regex& generic_id() {
  static const Regex re(R"(^[A-Z][A-Z0-9_]*-.+$)");
  return re;
}

// Two to six characters before the dash: "AUTH-3" fits, while "X-1" is too short and "FEATURE-3"
// too long.
const Regex& spec_prefix() {
  static const Regex re(R"(^[A-Z][A-Z0-9]{1,5}-)");
  return re;
}

// These prefixes also fit spec_prefix(), so they must be tried before it or such ids would all
// become Spec.
constexpr std::pair<std::string_view, std::string_view> kPrefixTypes[] = {
    {"WI-", "WorkItem"}, {"BUG-", "Bug"},       {"ADR-", "Adr"},   {"EPIC-", "Epic"},
    {"FILE-", "File"},   {"PERSON-", "Person"}, {"AREA-", "Area"},
};

// A JSON value as an optional text: text as is; false, 0, null and empty
// containers as nothing; anything else is a type error.
std::optional<std::string_view> text_or_nothing(const core::Value& raw, std::string_view what) {
  // The result views the string inside raw, so raw must outlive it.
  if (raw.is_string()) return std::string_view(raw.get_ref<const std::string&>());
  if (!util::json::py_truthy(raw)) return std::nullopt;
  throw core::TypeError(std::string(what) + " must be text, got " + util::json::py_repr(raw));
}

}  // namespace

// Text made only of white space or separators leaves no key and no pieces, and so ends as
// "Unknown" too.
std::string canonicalize_type(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return std::string(UNKNOWN_TYPE);
  const std::string_view trimmed = util::text::strip(*raw);
  const std::string key = type_separators().replace(util::text::ascii_lower(trimmed), "");
  if (auto it = type_aliases().find(key); it != type_aliases().end()) return std::string(it->second);

  std::string out;
  std::size_t start = 0;
  // Capitals inside a piece are lowered: "api_HTTP gateway" becomes "ApiHttpGateway".
  auto add_piece = [&out](std::string_view piece) {
    if (piece.empty()) return;
    out += util::text::ascii_upper(piece.substr(0, 1));
    out += util::text::ascii_lower(piece.substr(1));
  };
  for (const auto& m : type_separators().find_all(trimmed)) {
    add_piece(trimmed.substr(start, m.start() - start));
    start = m.end();
  }
  // The text after the last separator, or the whole name if it has none.
  add_piece(trimmed.substr(start));
  return out.empty() ? std::string(UNKNOWN_TYPE) : out;
}

std::string canonicalize_edge_type(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return std::string(FALLBACK_EDGE_TYPE);
  // Stripping first keeps outer spaces from becoming "_". A run counts as one separator, so
  // "mentioned - in" gives "mentioned_in".
  const std::string key = edge_separators().replace(util::text::ascii_lower(util::text::strip(*raw)), "_");
  if (auto it = edge_aliases().find(key); it != edge_aliases().end()) return std::string(it->second);
  return key;
}

// The second argument only names the value in the error message.
std::string canonicalize_reply_type(const core::Value& raw) { return canonicalize_type(text_or_nothing(raw, "node type")); }

std::string canonicalize_reply_edge_type(const core::Value& raw) {
  return canonicalize_edge_type(text_or_nothing(raw, "edge type"));
}

// Case counts and aliases are not applied: "workitem" and "Unknown" both give false.
bool is_canonical_type(std::string_view t) {
  return std::find(SEED_ENTITY_TYPES.begin(), SEED_ENTITY_TYPES.end(), t) != SEED_ENTITY_TYPES.end();
}

// FALLBACK_EDGE_TYPE is not in the seed set, so "related_to" gives false.
bool is_canonical_edge(std::string_view e) {
  return std::find(SEED_EDGE_TYPES.begin(), SEED_EDGE_TYPES.end(), e) != SEED_EDGE_TYPES.end();
}

bool is_valid_id(std::string_view node_id, std::optional<std::string_view> type_) {
  if (node_id.empty()) return false;
  if (type_ && !type_->empty()) {
    for (const auto& pattern : id_patterns()) {
      // The pattern of a seed type decides alone, with no second try at the generic shape: "WI-12"
      // is not valid as a Bug. Types are compared exactly, so "bug" goes to the generic shape.
      if (pattern.type == *type_) return pattern.regex.search(node_id).has_value();
    }
  }
  return generic_id().search(node_id).has_value();
}

// Looks only at the prefix and its case. "WI-abc" implies WorkItem although is_valid_id() refuses
// it for that type, and "adr-3" implies nothing.
std::optional<std::string> infer_type_from_id(std::optional<std::string_view> node_id) {
  if (!node_id || node_id->empty()) return std::nullopt;
  for (const auto& [prefix, type] : kPrefixTypes) {
    if (node_id->starts_with(prefix)) return std::string(type);
  }
  if (spec_prefix().match(*node_id)) return std::string("Spec");
  return std::nullopt;
}

}  // namespace tovik::graph

/*
 * Decides whether metadata passes a filter, and compares zone bundles. matches_where looks up each
 * filter key, entry_holds picks the test from the form of the expected value, and contained_in
 * does the "$in" search; equality goes to values_equal, so 1 matches 1.0.
 */
#include "tovik/core/protocols.h"

#include "tovik/core/errors.h"

#include <algorithm>

namespace tovik::core {

namespace {

// One static null, so matches_where can bind a reference to it that stays valid.
const Value& null_value() {
  static const Value null_json;
  return null_json;
}

// Membership as a Python `in` test on the operand's kind.
bool contained_in(const Value& actual, const Value& operand) {
  if (operand.is_array()) {
    return std::any_of(operand.begin(), operand.end(),
                       [&](const Value& element) { return values_equal(actual, element); });
  }
  if (operand.is_string()) {
    if (!actual.is_string()) {
      throw TypeError("'in <string>' requires string as left operand, not " + std::string(actual.type_name()));
    }
    // A text operand is searched for a substring: "ab" is in "cab", and empty text is in any text.
    return operand.get_ref<const std::string&>().find(actual.get_ref<const std::string&>()) != std::string::npos;
  }
  if (operand.is_object()) {
    if (actual.is_array() || actual.is_object()) {
      throw TypeError("unhashable type: '" + std::string(actual.is_array() ? "list" : "dict") + "'");
    }
    if (!actual.is_string()) return false;  // keys are always text
    return operand.contains(actual.get_ref<const std::string&>());
  }
  throw TypeError("argument of type '" + std::string(operand.type_name()) + "' is not iterable");
}

bool entry_holds(const Value& actual, const Value& expected) {
  if (!expected.is_object()) return values_equal(actual, expected);
  if (auto in = expected.find("$in"); in != expected.end()) return contained_in(actual, *in);
  if (auto ne = expected.find("$ne"); ne != expected.end()) return !values_equal(actual, *ne);
  return false;
}

}  // namespace

bool ZoneBundle::operator==(const ZoneBundle& o) const {
  if (ids != o.ids || embeddings != o.embeddings || documents != o.documents) return false;
  if (metadatas.size() != o.metadatas.size()) return false;
  for (std::size_t i = 0; i < metadatas.size(); ++i) {
    if (!values_equal(metadatas[i], o.metadatas[i])) return false;
  }
  return true;
}

bool matches_where(const Metadata& metadata, const MetadataFilter& where) {
  for (auto it = where.begin(); it != where.end(); ++it) {
    auto found = metadata.is_object() ? metadata.find(it.key()) : metadata.end();
    // An absent key takes part as null: {"$ne": "x"} holds for it, {"$in": ["x"]} does not, and a
    // text "$in" operand throws.
    const Value& actual = (metadata.is_object() && found != metadata.end()) ? *found : null_value();
    // The first failing entry ends the check, so an unsearchable "$in" operand after it is not
    // reached and does not throw.
    if (!entry_holds(actual, it.value())) return false;
  }
  return true;
}

}  // namespace tovik::core

/*
 * Implements the equality shared by the records and metadata filters, the document id check and
 * the in-memory document source. Each record's operator== written here compares plain fields
 * directly and hands its map field to values_equal, which recurses through lists and maps and
 * sends numbers to integral_equal.
 */
#include "tovik/core/models.h"

#include "tovik/util/text.h"

#include <algorithm>

namespace tovik::core {

namespace {

bool is_numeric(const Value& v) { return v.is_number() || v.is_boolean(); }

double numeric_value(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return v.get<double>();
}

bool integral_equal(const Value& a, const Value& b) {
  // Compare exactly when both sides are integers, so large ids never collide through doubles.
  auto as_int = [](const Value& v) -> std::optional<long long> {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    return std::nullopt;
  };
  auto x = as_int(a);
  auto y = as_int(b);
  if (x && y) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<unsigned long long>() == b.get<unsigned long long>();
    // An unsigned value above LLONG_MAX wraps when read as long long: 18446744073709551615 would
    // become -1 and equal a real -1. No signed value or boolean can match it, so the answer is
    // false.
    if (a.is_number_unsigned() && a.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) return false;
    if (b.is_number_unsigned() && b.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) return false;
    return *x == *y;
  }
  return numeric_value(a) == numeric_value(b);
}

}  // namespace

bool is_valid_doc_id(std::string_view id) {
  if (id.empty()) return false;
  if (!util::text::is_valid_utf8(id)) return id.size() <= MAX_DOC_ID_LENGTH;
  // Length counts code points, not bytes: 256 two-byte letters take 512 bytes and still pass.
  const std::u32string code_points = util::text::to_code_points(id);
  if (code_points.size() > MAX_DOC_ID_LENGTH) return false;
  return std::none_of(code_points.begin(), code_points.end(),
                      [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

// Skipping the lookup means a key already present would be stored twice; get_ref throws when the
// value is not an object.
void append_new_member(Metadata& object, std::string key, Value value) {
  object.get_ref<Metadata::object_t&>().emplace_back(std::move(key), std::move(value));
}

bool values_equal(const Value& a, const Value& b) {
  // Numbers come before the type check because integer, real and boolean are different JSON types:
  // 1, 1.0 and true compare equal, while 1 and "1" do not.
  if (is_numeric(a) || is_numeric(b)) {
    return is_numeric(a) && is_numeric(b) && integral_equal(a, b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::null:
      return true;
    case Value::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      // With unique keys, equal sizes and every key of one map found in the other prove the same
      // key set, whatever the order.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !values_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool Document::operator==(const Document& o) const {
  return id == o.id && text == o.text && values_equal(metadata, o.metadata);
}

bool Chunk::operator==(const Chunk& o) const {
  return id == o.id && doc_id == o.doc_id && text == o.text && values_equal(metadata, o.metadata);
}

Hit Hit::with_score(double new_score) const {
  Hit copy = *this;
  copy.score = new_score;
  return copy;
}

bool Hit::operator==(const Hit& o) const {
  return chunk_id == o.chunk_id && doc_id == o.doc_id && text == o.text && score == o.score &&
         values_equal(metadata, o.metadata);
}

bool GraphNode::operator==(const GraphNode& o) const {
  return id == o.id && type == o.type && label == o.label && values_equal(attrs, o.attrs);
}

bool GraphEdge::operator==(const GraphEdge& o) const {
  return from_id == o.from_id && to_id == o.to_id && type == o.type && values_equal(attrs, o.attrs);
}

std::optional<Document> DocumentList::next() {
  // The document is moved out, so each is handed over once; after the last one, further calls keep
  // returning nothing.
  if (position_ >= documents_.size()) return std::nullopt;
  return std::move(documents_[position_++]);
}

}  // namespace tovik::core

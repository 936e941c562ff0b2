#pragma once
// Plain value records shared by the retrieval pipeline and the knowledge graph.
// Records are immutable by convention: hand them out as const values and make
// changed copies (`with_score`) instead of mutating.

#include <nlohmann/json.hpp>

#include <climits>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::core {

// A JSON-representable value; map fields of the records are JSON objects whose
// key order is the insertion order, as the producers wrote them.
using Value = nlohmann::ordered_json;
using Metadata = nlohmann::ordered_json;

// A fresh empty JSON object (the default of every map field).
inline Metadata empty_map() { return Metadata::object(); }

// Appends the member `key` to the object `object` without first looking for
// it, as operator[] does with a linear search: for building large maps whose
// keys the caller knows to be new. Requires object.is_object().
void append_new_member(Metadata& object, std::string key, Value value);

// Value equality with the semantics the system's filters and records use:
// maps by content regardless of key order, lists element by element, numbers by
// numeric value (an integer equals a real of the same value, and true equals 1),
// text by content, null only with null.
bool values_equal(const Value& a, const Value& b);

// The longest document id, in code points.
inline constexpr std::size_t MAX_DOC_ID_LENGTH = 256;

// What a document id must be for the store to keep and later delete it: not
// empty, at most MAX_DOC_ID_LENGTH code points, no control characters.
bool is_valid_doc_id(std::string_view id);

// One source document: what loaders, agents and write-back produce.
struct Document {
  std::string id;
  std::string text;
  Metadata metadata = empty_map();

  bool operator==(const Document& other) const;
};

// One piece of a document, the unit that is embedded and stored.
struct Chunk {
  std::string id;
  std::string doc_id;
  std::string text;
  Metadata metadata = empty_map();

  bool operator==(const Chunk& other) const;
};

// One retrieved chunk; the scale of `score` depends on the operation that found it.
struct Hit {
  std::string chunk_id;
  std::string doc_id;
  std::string text;
  double score = 0.0;
  Metadata metadata = empty_map();

  // A copy of this hit with another score (all other fields unchanged).
  Hit with_score(double new_score) const;
  bool operator==(const Hit& other) const;
};

// A pipeline's answer to one question: hits, most relevant first (may be empty).
struct QueryResult {
  std::string question;
  std::vector<Hit> hits;

  bool operator==(const QueryResult& other) const = default;
};

// An entity of the knowledge graph, keyed in the store by `id` alone.
struct GraphNode {
  std::string id;
  std::string type;
  std::string label;
  Metadata attrs = empty_map();

  bool operator==(const GraphNode& other) const;
};

// A directed relationship, keyed in the store by (from_id, to_id, type).
struct GraphEdge {
  std::string from_id;
  std::string to_id;
  std::string type;
  Metadata attrs = empty_map();

  bool operator==(const GraphEdge& other) const;
};

// What one document's extraction gives the graph. `source` is the document's
// own node id; the other nodes are placeholders for what it points at.
struct GraphContribution {
  std::string source;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};

// A single-pass, pull-based sequence of documents. Loaders produce their
// documents lazily through it, so an error surfaces on the pull that meets it.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // The next document, or nothing when the sequence is exhausted.
  virtual std::optional<Document> next() = 0;
};

// A DocumentSource over documents already in memory.
class DocumentList final : public DocumentSource {
 public:
  explicit DocumentList(std::vector<Document> documents) : documents_(std::move(documents)) {}
  std::optional<Document> next() override;

 private:
  std::vector<Document> documents_;
  std::size_t position_ = 0;
};

}  // namespace tovik::core

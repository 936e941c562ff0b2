#pragma once
// Interfaces of the swappable components. Optional capabilities are separate
// interfaces that callers probe at run time with dynamic_cast.

#include "tovik/core/models.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik::util::sqlite {
class Connection;
}

namespace tovik::core {

// A map from metadata key (or "doc_id"/"id" where a store offers them) to an
// expected value: a plain value that must be equal, {"$in": [...]} or {"$ne": x}.
// Any other map never matches, so a filter can only narrow results.
using MetadataFilter = Metadata;

using Vector = std::vector<float>;

// Named options of the search operations.
struct SearchOptions {
  int k = 5;
  std::optional<MetadataFilter> where = std::nullopt;  // absent: no filter; present (even empty): filtering asked
};

// Named options of listing.
struct ListOptions {
  std::optional<MetadataFilter> where = std::nullopt;
  std::optional<int> limit = std::nullopt;  // absent or 0: every matching row
};

// The store-independent form of one whole collection: four parallel lists;
// every metadata map carries the chunk's "doc_id".
struct ZoneBundle {
  std::vector<std::string> ids;
  std::vector<Vector> embeddings;
  std::vector<std::string> documents;
  std::vector<Metadata> metadatas;

  bool operator==(const ZoneBundle& other) const;
};

// Turns text into dense vectors.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The width of every vector produced (may load the model on first use).
  virtual int dimension() = 0;
  // One vector per text, in input order.
  virtual std::vector<Vector> embed(const std::vector<std::string>& texts) = 0;
};

// Persists chunks and retrieves them by vector similarity.
class VectorStore {
 public:
  virtual ~VectorStore() = default;
  // Stores each chunk with the vector at the same position, replacing a chunk with the same id.
  virtual void upsert(const std::vector<Chunk>& chunks, const std::vector<Vector>& embeddings) = 0;
  // At most `k` hits, most similar first, each satisfying `where` when given.
  virtual std::vector<Hit> search(const Vector& embedding, const SearchOptions& options = {}) = 0;
};

// Optional: writes that replace whole documents, so a reader never finds a document missing
// while it is re-written.
class SupportsDocumentReplace {
 public:
  virtual ~SupportsDocumentReplace() = default;
  // In one step: removes every stored chunk of `doc_ids`, then stores the chunks as upsert does.
  virtual void replace_documents(const std::vector<std::string>& doc_ids, const std::vector<Chunk>& chunks,
                                 const std::vector<Vector>& embeddings) = 0;
};

// Optional: a version of the stored chunks that changes with every write, whoever writes, so
// results cached from an older version can be dropped; a store made anew in the place of
// another does not repeat its versions. None while nothing is stored.
class SupportsVersion {
 public:
  virtual ~SupportsVersion() = default;
  virtual std::optional<std::int64_t> version() = 0;
};

// Optional: one fused dense + keyword query.
class SupportsHybridSearch {
 public:
  virtual ~SupportsHybridSearch() = default;
  virtual std::vector<Hit> hybrid_search(const Vector& embedding, const std::string& query_text,
                                         const SearchOptions& options = {}) = 0;
};

// Optional: logical export and import of one collection; import never embeds.
class SupportsZoneSnapshot {
 public:
  virtual ~SupportsZoneSnapshot() = default;
  virtual ZoneBundle export_zone() = 0;
  virtual void import_zone(const ZoneBundle& data) = 0;
  virtual void clear_zone() = 0;
};

// Optional, of a store or a pipeline: every stored chunk as a hit with score 0.0, filtered and
// limited. NotImplementedError (with the reason) where the rows underneath cannot be listed.
class SupportsListing {
 public:
  virtual ~SupportsListing() = default;
  virtual std::vector<Hit> list(const ListOptions& options = {}) = 0;
};

// Optional: removal of whole documents.
class SupportsDocumentDelete {
 public:
  virtual ~SupportsDocumentDelete() = default;
  // Removes every stored chunk of `doc_ids`; returns how many of them had chunks.
  virtual int delete_stored_docs(const std::vector<std::string>& doc_ids) = 0;
};

// Optional: the ids of the documents stored.
class SupportsDocumentIds {
 public:
  virtual ~SupportsDocumentIds() = default;
  // The distinct document ids, none while nothing is stored.
  virtual std::vector<std::string> doc_ids() = 0;
};

// Optional: the width a store's vectors must have.
class SupportsVectorWidth {
 public:
  virtual ~SupportsVectorWidth() = default;
  // The width fixed by the stored table; none while there is no table.
  virtual std::optional<int> table_dimension() = 0;
};

// Optional second stage: re-scores candidates and keeps the best `k` in the new order.
class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::vector<Hit> rerank(const std::string& query, const std::vector<Hit>& hits, int k) = 0;
};

// The ingestion and retrieval facade the server and command lines use.
class RagPipeline {
 public:
  virtual ~RagPipeline() = default;
  // Chunks, embeds and stores the documents, pulling them one by one.
  virtual void ingest(DocumentSource& documents) = 0;
  // The best `k` hits for the question, each satisfying `where` when given.
  virtual QueryResult query(const std::string& question, const SearchOptions& options = {}) = 0;

  void ingest(std::vector<Document> documents) {
    DocumentList source(std::move(documents));
    ingest(source);
  }
};

// Optional, of a pipeline: the vector store it reads and writes.
class SupportsStoreAccess {
 public:
  virtual ~SupportsStoreAccess() = default;
  virtual const std::shared_ptr<VectorStore>& store() const = 0;
};

// Optional, of a pipeline: a whole document by its id rather than by similarity.
class SupportsExactGet {
 public:
  virtual ~SupportsExactGet() = default;
  // The document reassembled from its chunks in chunk order, as one hit; nothing when unknown.
  virtual std::optional<QueryResult> get(const std::string& doc_id) = 0;
};

// Documents and chunks a pipeline has written since it was made.
struct IngestTotals {
  long long documents = 0;
  long long chunks = 0;
};

// Optional, of a pipeline: running totals of what it wrote.
class SupportsIngestTotals {
 public:
  virtual ~SupportsIngestTotals() = default;
  virtual IngestTotals ingest_totals() const = 0;
};

struct NeighborOptions {
  std::optional<std::string> edge_type = std::nullopt;
  std::string direction = "both";  // "out", "in" or "both"
  int depth = 1;
};

struct PathOptions {
  int max_depth = 3;
};

struct SubgraphOptions {
  int depth = 2;
};

// Persists graph entities and relationships. Ids are canonical; nodes are keyed
// by id, edges by (from_id, to_id, type).
class GraphStore {
 public:
  virtual ~GraphStore() = default;
  virtual void upsert_nodes(const std::vector<GraphNode>& nodes) = 0;
  virtual void upsert_edges(const std::vector<GraphEdge>& edges) = 0;
  virtual int delete_nodes(const std::vector<std::string>& ids) = 0;
  // Each contribution replaces whatever its source contributed before; edges
  // and nodes that other sources also give stay.
  virtual void replace_contributions(const std::vector<GraphContribution>& contributions) = 0;
  // Takes back what the sources contributed: a node goes only when no other
  // source gives it and no edge touches it. Returns the number of non-empty sources.
  virtual int withdraw_contributions(const std::vector<std::string>& sources) = 0;
  virtual std::vector<GraphNode> neighbors(const std::string& node_id, const NeighborOptions& options = {}) = 0;
  // A chain of edges linking the nodes in at most max_depth hops, or nothing.
  virtual std::optional<std::vector<GraphEdge>> path(const std::string& from_id, const std::string& to_id,
                                                     const PathOptions& options = {}) = 0;
  virtual std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> subgraph(const std::string& node_id,
                                                                             const SubgraphOptions& options = {}) = 0;
  virtual Value stats() = 0;
};

// A graph store on a SQLite connection of its own per thread: conn() is the
// calling thread's (for readers that query its tables themselves, such as
// whole-graph algorithms); close() ends it, so the files can be removed.
class SupportsOwnConnection {
 public:
  virtual ~SupportsOwnConnection() = default;
  virtual util::sqlite::Connection& conn() = 0;
  virtual void close() = 0;
};

// Whether `metadata` satisfies `where`: every entry must hold; a missing key reads
// as null; "$in" is tested before "$ne"; an unknown operator or a literal map never
// matches. Throws TypeError for an "$in" operand that cannot be searched.
bool matches_where(const Metadata& metadata, const MetadataFilter& where);

}  // namespace tovik::core

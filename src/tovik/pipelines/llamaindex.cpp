/*
 * Turns documents into embedded text pieces in a vector store and answers questions by searching
 * that store. Ingest reads its whole source into memory, splits and embeds the text, then hands
 * everything over in one replacing write. Nodes and vectors travel as parallel lists, so their
 * order must stay the same from splitting to storing. Query embeds the question with the same
 * embedder, which keeps both sides in one vector space.
 */
#include "tovik/pipelines/llamaindex.h"

#include "tovik/pipelines/chunking.h"
#include "tovik/core/errors.h"
#include "tovik/util/json.h"

#include <openssl/rand.h>

#include <cstdio>
#include <set>
#include <stdexcept>

namespace tovik::pipelines {
namespace {

// A random (version 4) UUID, as node ids are.
std::string new_node_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a node id");
  // Stamps the version into the high half of byte 6 and the variant into the top two bits of byte
  // 8: 0xff becomes 0x4f in the first and 0xbf in the second.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace

// store_ is declared before replacing_, so it is already filled when the cast reads it. The raw
// pointer stays valid because store_ keeps the same object alive.
LlamaIndexPipeline::LlamaIndexPipeline(std::shared_ptr<core::Embedder> embedder,
                                       std::shared_ptr<core::VectorStore> store, LlamaIndexPipelineOptions options)
    : embedder_(std::move(embedder)),
      store_(std::move(store)),
      replacing_(dynamic_cast<core::SupportsDocumentReplace*>(store_.get())),
      options_(std::move(options)) {
  if (replacing_ == nullptr) {
    throw std::invalid_argument("the alternative pipeline needs a store that replaces documents");
  }
  // The splitter refuses bad sizes now rather than at the first ingest.
  build_splitter({.chunk_size = options_.chunk_size, .chunk_overlap = options_.chunk_overlap});
}

void LlamaIndexPipeline::ingest(core::DocumentSource& documents) {
  const RecursiveTokenSplitter splitter =
      build_splitter({.chunk_size = options_.chunk_size, .chunk_overlap = options_.chunk_overlap});
  std::vector<core::Chunk> nodes;
  std::vector<std::string> texts;
  std::set<std::string> doc_ids;
  while (auto document = documents.next()) {
    // Recorded before splitting, so a document that yields no pieces is still named in the
    // replacing write, with no nodes of its own.
    doc_ids.insert(document->id);
    for (std::string& piece : splitter.split_text(document->text)) {
      // Copied here because the next statement moves the piece into its node.
      texts.push_back(piece);
      nodes.push_back({.id = new_node_id(), .doc_id = document->id, .text = std::move(piece),
                       .metadata = document->metadata});
    }
  }
  if (doc_ids.empty()) return;
  const std::vector<core::Vector> vectors = texts.empty() ? std::vector<core::Vector>{} : embedder_->embed(texts);
  // Re-ingesting a document replaces its nodes instead of adding a second
  // set, in one write: a failed insert keeps the old ones.
  replacing_->replace_documents(std::vector<std::string>(doc_ids.begin(), doc_ids.end()), nodes, vectors);
}

core::QueryResult LlamaIndexPipeline::query(const std::string& question, const core::SearchOptions& options) {
  core::QueryResult result{.question = question, .hits = {}};
  if (options.k <= 0) return result;
  // Nothing stored yet: no need to load the model for the question.
  if (auto* versioned = dynamic_cast<core::SupportsVersion*>(store_.get()); versioned && !versioned->version()) {
    return result;
  }
  // The question goes in as a batch of one; at(0) throws std::out_of_range if no vector comes
  // back.
  result.hits = store_->search(embedder_->embed({question}).at(0), options);
  for (core::Hit& hit : result.hits) {
    if (hit.metadata.is_object() && hit.metadata.contains("doc_id")) {
      hit.doc_id = util::json::py_str(hit.metadata["doc_id"]);
    }
  }
  return result;
}

std::vector<core::Hit> LlamaIndexPipeline::list(const core::ListOptions&) {
  throw core::NotImplementedError(LIST_UNSUPPORTED);
}

}  // namespace tovik::pipelines

/*
 * Drives the default pipeline with fake components that count calls and record requests, and with
 * a Lance store on disk where replacing rows and table versions matter. Ingest is checked for its
 * windows, its log lines and what a failure leaves behind. Queries are checked for cache keys,
 * expansion and the number of candidates fetched for reranking, and get for rebuilding a document
 * from its chunks. Several tests reuse one store or embedder across steps, so the expected counts
 * depend on the order of the calls.
 */
#include "tovik/pipelines/default.h"

#include "tovik/pipelines/chunking.h"
#include "tovik/core/errors.h"
#include "tovik/util/log.h"

#include "support/fake_components.h"
#include "support/temp_dir.h"
#include "tovik/stores/lance_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovik::pipelines {
namespace {

using core::Document;
using core::Metadata;
using testing::CountingEmbedder;
using testing::HybridListingStore;
using testing::VectorOnlyStore;
using ::testing::ElementsAre;

// A document that chunks to exactly `n` pieces at a chunk size of one token.
Document doc_with_chunks(const std::string& id, int n) {
  std::string text;
  // With a chunk size of one token no two x can share a piece, and the blank lines between them
  // are dropped. So n = 3 gives "x\n\nx\n\nx" and three chunks, and n = 0 gives an empty text.
  for (int i = 0; i < n; ++i) text += i ? "\n\nx" : "x";
  return Document{id, text, Metadata::object()};
}

// One ingest run: the chunks of each document, where 0 means a document without text, the window
// size, and the log lines expected in order.
struct WindowCase {
  std::vector<int> chunks_per_doc;
  int window;
  std::vector<std::string> lines;
};

TEST(DefaultPipelineIngest, WindowsAndProgressLines) {
  // A batch line is logged for a full window only and gives the running total; a remainder appears
  // just in the summary. So 11 chunks with a window of 5 log 5, then 10, then 11 in 3 batches. The
  // summary names batches only if a window was filled. No documents log nothing, and a window of 0
  // behaves like 1.
  const WindowCase cases[] = {
      {{7}, 5, {"ingest: batch 1 \u2014 5 chunk(s) written", "ingest: 1 doc(s), 7 chunk(s) in 2 batch(es)"}},
      {{3}, 5, {"ingest: 1 doc(s), 3 chunk(s)"}},
      {{5, 5}, 5,
       {"ingest: batch 1 \u2014 5 chunk(s) written", "ingest: batch 2 \u2014 10 chunk(s) written",
        "ingest: 2 doc(s), 10 chunk(s) in 2 batch(es)"}},
      {{11}, 5,
       {"ingest: batch 1 \u2014 5 chunk(s) written", "ingest: batch 2 \u2014 10 chunk(s) written",
        "ingest: 1 doc(s), 11 chunk(s) in 3 batch(es)"}},
      {{0, 0}, 5, {"ingest: 2 doc(s), 0 chunk(s)"}},
      {{}, 5, {}},
      {{2}, 0,
       {"ingest: batch 1 \u2014 1 chunk(s) written", "ingest: batch 2 \u2014 2 chunk(s) written",
        "ingest: 1 doc(s), 2 chunk(s) in 2 batch(es)"}},
  };
  for (const auto& c : cases) {
    auto embedder = std::make_shared<CountingEmbedder>();
    auto store = std::make_shared<VectorOnlyStore>();
    DefaultPipeline pipeline(embedder, store, {.chunk_size = 1, .chunk_overlap = 0, .ingest_batch_chunks = c.window});
    std::vector<Document> docs;
    for (std::size_t i = 0; i < c.chunks_per_doc.size(); ++i) {
      docs.push_back(c.chunks_per_doc[i] == 0 ? Document{"empty" + std::to_string(i), "", Metadata::object()}
                                              : doc_with_chunks("d" + std::to_string(i), c.chunks_per_doc[i]));
    }
    // Created just before ingest, so that only the lines of this run are compared.
    util::log::LogCapture capture;
    pipeline.ingest(docs);
    EXPECT_EQ(capture.messages(), c.lines);
    int total = 0;
    for (int n : c.chunks_per_doc) total += n;
    EXPECT_EQ(static_cast<int>(store->rows.size()), total);
    if (total == 0) {
      EXPECT_EQ(embedder->calls, 0);
    }
  }
}

TEST(DefaultPipelineQuery, CacheKeysAndExpiry) {
  auto embedder = std::make_shared<CountingEmbedder>();
  auto store = std::make_shared<HybridListingStore>();
  DefaultPipeline pipeline(embedder, store, {.query_cache_ttl = 60});
  pipeline.ingest({doc_with_chunks("d", 1)});
  // The ingest above has already used the embedder, so later counts are taken from here. A cached
  // answer shows as a count that does not move.
  const int base = embedder->calls;
  Metadata ab = Metadata::parse(R"({"a":1,"b":2})");
  Metadata ba = Metadata::parse(R"({"b":2,"a":1})");
  pipeline.query("q", {.k = 5, .where = ab});
  pipeline.query("q", {.k = 5, .where = ba});
  EXPECT_EQ(embedder->calls, base + 1) << "same entries in another order share an entry";
  pipeline.query("q", {.k = 5, .where = Metadata::object()});
  pipeline.query("q", {.k = 5});
  EXPECT_EQ(embedder->calls, base + 2) << "an empty filter shares the entry of no filter";
  pipeline.query("q", {.k = 10});
  // The question is not trimmed for the key: "q " with a blank at the end misses the entry of "q".
  // Together with the new k this makes two more calls.
  pipeline.query("q ", {.k = 5});
  EXPECT_EQ(embedder->calls, base + 4);

  // Without a cache time the cache is off, so the same question is embedded twice and nothing is
  // stored.
  DefaultPipeline uncached(embedder, store, {});
  const int before = embedder->calls;
  uncached.query("q");
  uncached.query("q");
  EXPECT_EQ(embedder->calls, before + 2);
  EXPECT_EQ(uncached.cache_size(), 0u);
}

// Fails the embedding of one window after a number of good ones, as a killed or failing run would.
class FailingEmbedder : public CountingEmbedder {
 public:
  explicit FailingEmbedder(int good_calls) : good_calls_(good_calls) {}
  std::vector<core::Vector> embed(const std::vector<std::string>& texts) override {
    // The check comes before the base class does any work, so with good_calls_ at 0 the very first
    // call throws.
    if (calls >= good_calls_) throw std::runtime_error("embedding failed");
    return CountingEmbedder::embed(texts);
  }

 private:
  int good_calls_;
};

TEST(DefaultPipelineOnAStore, ReingestReplacesDocumentsAndCachedResultsFollowTheStore) {
  // Declared first and so destroyed last, after the stores that keep their files in it.
  tovik::testing::TempDir dir;
  auto store = std::make_shared<stores::LanceStore>(dir.path(), "c", 8);
  auto embedder = std::make_shared<CountingEmbedder>();
  // With a window of 2 the three chunks of "a" cannot go out in one write. The long cache time
  // keeps entries from running out during the test, so a fresh result must come from a change in
  // the store.
  DefaultPipeline pipeline(embedder, store, {.chunk_size = 1, .chunk_overlap = 0, .ingest_batch_chunks = 2,
                                             .query_cache_ttl = 3600});
  pipeline.ingest({doc_with_chunks("a", 3), doc_with_chunks("b", 1)});
  EXPECT_EQ(store->count_rows(), 4);
  EXPECT_EQ(pipeline.query("x", {.k = 10}).hits.size(), 4u);

  // A shortened document keeps none of its old chunks, whatever the window it spans.
  pipeline.ingest({doc_with_chunks("a", 1)});
  EXPECT_EQ(store->count_rows(), 2);
  EXPECT_EQ(pipeline.query("x", {.k = 10}).hits.size(), 2u) << "the cached result went with the write";

  // Another writer (another process, say): the cache follows the table's version.
  auto other_store = std::make_shared<stores::LanceStore>(dir.path(), "c", 8);
  DefaultPipeline other(embedder, other_store, {.chunk_size = 1, .chunk_overlap = 0});
  other.ingest({doc_with_chunks("c", 2)});
  // Now "a" and "b" have one chunk each and "c" has two. A stale cache entry would still give 2
  // hits.
  EXPECT_EQ(pipeline.query("x", {.k = 10}).hits.size(), 4u);

  // A run that fails before a document's new chunks are written leaves its old ones in place.
  DefaultPipeline failing(std::make_shared<FailingEmbedder>(0), store, {.chunk_size = 1, .chunk_overlap = 0});
  EXPECT_THROW(failing.ingest({doc_with_chunks("c", 5)}), std::runtime_error);
  // Still 1 + 1 + 2 rows. Deleting the old chunks of "c" before embedding the new ones would leave
  // 2.
  EXPECT_EQ(store->count_rows(), 4);
  // A document that now has no text loses its chunks.
  pipeline.ingest({Document{"c", "", Metadata::object()}});
  EXPECT_EQ(store->count_rows(), 2);
}

TEST(DefaultPipelineQuery, RerankerFetchSizeAndExpansion) {
  auto embedder = std::make_shared<CountingEmbedder>();
  auto store = std::make_shared<HybridListingStore>();
  auto expander = std::make_shared<testing::FixedExpander>("extra words");
  DefaultPipeline pipeline(embedder, store,
                           {.reranker = std::make_shared<testing::ReversingReranker>(), .rerank_fetch_k = 20,
                            .expander = expander});
  // Thirty documents of one chunk each are more than the 20 candidates fetched, so the limit has
  // an effect.
  for (int i = 0; i < 30; ++i) pipeline.ingest({doc_with_chunks("d" + std::to_string(i), 1)});
  auto result = pipeline.query("question", {.k = 5});
  EXPECT_THAT(store->requested_k, ElementsAre(20));
  ASSERT_EQ(result.hits.size(), 5u);
  EXPECT_EQ(result.hits[0].score, 10.0);
  // The hit on top is the last of the 20 candidates, d0 to d19. That shows that the reranker saw
  // all of them and that the cut to k = 5 came afterwards; reranking only five would have put d4
  // first.
  EXPECT_EQ(result.hits[0].doc_id, "d19");
  EXPECT_THAT(store->text_queries, ElementsAre("question extra words"));
  pipeline.query("question", {.k = 30});
  // The store is asked for the larger of k and rerank_fetch_k: 20 for k = 5, but 30 for k = 30.
  EXPECT_EQ(store->requested_k.back(), 30);

  auto plain_store = std::make_shared<VectorOnlyStore>();
  // An expander with nothing to add is a normal case: it is asked once and no message is logged.
  auto silent = std::make_shared<testing::FixedExpander>("");
  DefaultPipeline vector_only(embedder, plain_store, {.expander = silent});
  util::log::LogCapture capture;
  vector_only.query("q", {.k = 3});
  EXPECT_EQ(silent->calls, 1);
  // Without a reranker no extra candidates are needed, so the store is asked for k itself.
  EXPECT_THAT(plain_store->requested_k, ElementsAre(3));
  EXPECT_TRUE(capture.messages().empty());
}

TEST(DefaultPipelineGet, ReassemblesInChunkOrder) {
  auto store = std::make_shared<HybridListingStore>();
  DefaultPipeline pipeline(std::make_shared<CountingEmbedder>(), store, {});
  // The rows go in out of order, so the text comes out right only if get sorts by chunk_index.
  for (int index : {2, 0, 1}) {
    Metadata meta = Metadata::parse(R"({"kind":"spec"})");
    meta["chunk_index"] = index;
    store->rows.push_back(core::Chunk{chunk_id("SPEC-1", index), "SPEC-1", "part" + std::to_string(index), meta});
  }
  // Blanks around the id are trimmed, which is why an id of blanks alone finds nothing further
  // down.
  auto got = pipeline.get("  SPEC-1 ");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->hits.size(), 1u);
  const auto& hit = got->hits[0];
  EXPECT_EQ(hit.text, "part0\n\npart1\n\npart2");
  EXPECT_EQ(hit.chunk_id, "SPEC-1");
  EXPECT_EQ(hit.doc_id, "SPEC-1");
  EXPECT_EQ(hit.score, 1.0);
  // chunk_index belongs to a single chunk, so the rebuilt document does not carry it.
  EXPECT_EQ(hit.metadata.dump(), R"({"kind":"spec"})");
  EXPECT_FALSE(pipeline.get("   ").has_value());
  EXPECT_FALSE(pipeline.get("SPEC-2").has_value());

  // With a store that cannot list its rows, get quietly finds nothing, while list throws.
  DefaultPipeline no_listing(std::make_shared<CountingEmbedder>(), std::make_shared<VectorOnlyStore>(), {});
  EXPECT_FALSE(no_listing.get("SPEC-1").has_value());
  try {
    no_listing.list();
    FAIL() << "list should not be offered";
  } catch (const core::NotImplementedError& error) {
    EXPECT_STREQ(error.what(), "Underlying store does not expose a `list` method.");
  }
}

}  // namespace
}  // namespace tovik::pipelines

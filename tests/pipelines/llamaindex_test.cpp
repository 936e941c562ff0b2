/*
 * Runs LlamaIndexPipeline against a Lance store in a temporary directory. The fixture builds
 * pipelines over one data directory and reads table names and row counts through a separate
 * database connection, so the checks do not rely on the pipeline's own view. The tests cover node
 * and document ids, metadata filters, replacement on a second ingest, and what remains after an
 * ingest that fails.
 */
#include "tovik/pipelines/llamaindex.h"

#include "support/fake_components.h"
#include "support/temp_dir.h"
#include "tovik/core/errors.h"
#include "tovik/embedders/hashed_embedder.h"
#include "tovik/stores/lance_store.h"
#include "tovik/vecdb/database.h"
#include "tovik/vecdb/errors.h"

#include <gtest/gtest.h>

#include <regex>

namespace tovik::pipelines {
namespace {

using testing::TempDir;

// Each test gets a new fixture object and with it a home directory of its own. Pipelines made
// within one test share that directory, so two of them with the same collection work on the same
// table.
class AltPipeline : public ::testing::Test {
 protected:
  LlamaIndexPipeline make(const std::string& collection = "001_dev_specs") {
    return with_embedder(std::make_shared<embedders::HashedEmbedder>(),
                         std::string(embedders::HashedEmbedder::MODEL_ID), collection);
  }
  LlamaIndexPipeline with_embedder(std::shared_ptr<core::Embedder> embedder, const std::string& model,
                                   const std::string& collection = "001_dev_specs") {
    // The width is passed as a callable, not as a number. The lambda holds its own shared_ptr, so
    // the embedder stays alive as long as the callable does.
    auto store = std::make_shared<stores::LanceStore>(home / "data", stores::plain_table(collection),
                                                      [embedder] { return embedder->dimension(); });
    return LlamaIndexPipeline(embedder, std::move(store),
                              {.embed_model = model, .chunk_size = 64, .chunk_overlap = 8});
  }
  std::int64_t rows(const std::string& collection = "001_dev_specs") {
    return vecdb::Database::connect(home / "data").open_table(collection).count_rows();
  }
  TempDir home;
};

std::vector<core::Document> corpus() {
  std::vector<core::Document> documents;
  for (int i = 0; i < 24; ++i) {
    // The texts differ only in their number, and the tags alternate, which gives 12 even and 12
    // odd documents.
    core::Document document{.id = "DOC-" + std::to_string(i),
                            .text = "Checkout retries payment number " + std::to_string(i) + " with backoff.",
                            .metadata = {{"tag", i % 2 == 0 ? "even" : "odd"}}};
    documents.push_back(document);
  }
  return documents;
}

TEST_F(AltPipeline, TableIsNamedAsTheCollectionAndHitsCarryNodeIdsAndSourceIds) {
  auto pipeline = make();
  pipeline.ingest(corpus());
  EXPECT_EQ(vecdb::Database::connect(home / "data").table_names(), std::vector<std::string>{"001_dev_specs"});
  const core::QueryResult result = pipeline.query("payment number 7 backoff", {.k = 3});
  EXPECT_EQ(result.question, "payment number 7 backoff");
  ASSERT_EQ(result.hits.size(), 3u);
  // The form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& hit : result.hits) {
    EXPECT_TRUE(std::regex_match(hit.chunk_id, uuid)) << hit.chunk_id;
    EXPECT_EQ(hit.doc_id.rfind("DOC-", 0), 0u);
    EXPECT_GT(hit.score, 0.0);
  }
  EXPECT_EQ(result.hits[0].doc_id, "DOC-7");
}

TEST_F(AltPipeline, FilterLooksBeyondKAndReadsOnlyTheMetadata) {
  auto pipeline = make();
  pipeline.ingest(corpus());
  const auto odd = pipeline.query("payment", {.k = 5, .where = core::MetadataFilter{{"tag", "odd"}}});
  // Filtering only the 5 nearest nodes would drop the even ones among them and could return fewer
  // than 5 hits.
  ASSERT_EQ(odd.hits.size(), 5u);
  for (const auto& hit : odd.hits) EXPECT_EQ(hit.metadata["tag"], "odd");
  // doc_id is not a metadata key of these nodes, so an equality on it matches nothing.
  EXPECT_TRUE(pipeline.query("payment", {.k = 5, .where = core::MetadataFilter{{"doc_id", "DOC-1"}}}).hits.empty());
  EXPECT_EQ(pipeline.query("payment", {.k = 5, .where = core::MetadataFilter::object()}).hits.size(), 5u);
}

TEST_F(AltPipeline, MetadataDocIdWinsOverTheSourceId) {
  auto pipeline = make();
  pipeline.ingest({core::Document{.id = "SRC-1", .text = "ledger export", .metadata = {{"doc_id", 42}}}});
  const auto hits = pipeline.query("ledger export", {.k = 1}).hits;
  ASSERT_EQ(hits.size(), 1u);
  // The doc_id from the metadata replaces SRC-1, and the number 42 comes back as text.
  EXPECT_EQ(hits[0].doc_id, "42");
}

TEST_F(AltPipeline, ReingestReplacesNodesInsteadOfDuplicating) {
  auto pipeline = make();
  pipeline.ingest(corpus());
  const auto before = rows();
  pipeline.ingest(corpus());
  EXPECT_EQ(rows(), before);
  pipeline.ingest({core::Document{.id = "DOC-3", .text = "short", .metadata = core::Metadata::object()}});
  // The total stays the same because DOC-3 gives a single node before and after.
  EXPECT_EQ(rows(), before);
}

TEST_F(AltPipeline, AFailedReingestKeepsTheOldNodes) {
  auto pipeline = make();
  pipeline.ingest(corpus());
  const auto before = rows();
  // An embedder of another width: the insert fails after the old nodes were found.
  LlamaIndexPipeline other = with_embedder(std::make_shared<tovik::testing::CountingEmbedder>(), "other/model");
  EXPECT_THROW(other.ingest({core::Document{.id = "DOC-3", .text = "new text", .metadata = core::Metadata::object()}}),
               vecdb::WidthMismatch);
  EXPECT_EQ(rows(), before);
  // The row count alone would not show which rows are left, so a search makes sure that DOC-3 is
  // among them. k = 24 leaves room for every document of the corpus.
  bool found = false;
  for (const auto& hit : pipeline.query("payment number 3", {.k = 24}).hits) found = found || hit.doc_id == "DOC-3";
  EXPECT_TRUE(found);
}

TEST_F(AltPipeline, QueryBeforeAnyIngestIsEmptyAndListIsRefused) {
  auto pipeline = make("001_dev_code");
  // Nothing was ingested into this collection, and the query must give an empty result instead of
  // an error.
  EXPECT_TRUE(pipeline.query("anything").hits.empty());
  try {
    pipeline.list();
    FAIL() << "list must fail";
  } catch (const core::NotImplementedError& error) {
    EXPECT_STREQ(error.what(), LlamaIndexPipeline::LIST_UNSUPPORTED);
  }
}

}  // namespace
}  // namespace tovik::pipelines

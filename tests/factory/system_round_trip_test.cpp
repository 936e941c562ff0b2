// A real system end to end: the weight-free embedder, real vector tables in a
// temporary persist folder, queries with and without filters, exact get, and a
// second process that reopens the same store and must see the same answers.
#include "tovik/factory/factory.h"

#include "support/own_test_run.h"
#include "support/temp_dir.h"
#include "tovik/config/settings.h"
#include "tovik/embedders/hashed_embedder.h"
#include "tovik/pipelines/default.h"
#include "tovik/util/env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>

namespace tovik::factory {
namespace {

namespace fs = std::filesystem;

// The writer, the reopened system and the child process all take their settings from here, so only
// the folder can vary and queries are embedded by the same model as the stored chunks. The small
// chunk size makes each document split into several chunks.
std::shared_ptr<config::Settings> settings_for(const fs::path& persist_dir) {
  const std::string hashed(embedders::HashedEmbedder::MODEL_ID);
  return std::make_shared<config::Settings>(config::make_settings(
      {.values = {{"persist_dir", persist_dir.string()},
                  {"project", "round-trip"},
                  {"embed_model", hashed},
                  {"code_embed_model", hashed},
                  {"rerank_enabled", "false"},
                  {"query_expansion_enabled", "false"},
                  {"chunk_size", "40"},
                  {"chunk_overlap", "5"}},
       .env_files = std::vector<fs::path>{}}));
}

// Builds US-100 to US-135, six documents for each topic. Status follows i % 3 and topic i % 6, so
// only "payment retries" (remainder 0) and "search ranking" (remainder 3) are ever "done".
std::vector<core::Document> corpus() {
  const std::vector<std::string> topics = {"payment retries",  "invoice export", "login throttling",
                                           "search ranking",   "cart pricing",   "email digests"};
  std::vector<core::Document> documents;
  for (int i = 0; i < 36; ++i) {
    const std::string& topic = topics[i % topics.size()];
    std::string text = "# US-" + std::to_string(100 + i) + " " + topic + "\n\n";
    for (int paragraph = 0; paragraph < 3; ++paragraph)
      text += "The " + topic + " story " + std::to_string(i) + " covers paragraph " + std::to_string(paragraph) +
              " with acceptance criteria, edge cases and the rollout plan for " + topic + ".\n\n";
    documents.push_back({.id = "US-" + std::to_string(100 + i),
                         .text = text,
                         .metadata = {{"status", i % 3 == 0 ? "done" : "open"}, {"topic", topic}}});
  }
  return documents;
}

// The answers both processes must agree on, as one JSON text.
std::string answers(const TovikSystem& system) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Keeps ids and text in rank order, so a change in order counts as a difference; scores are left
  // out.
  auto record = [&](const core::QueryResult& result) {
    nlohmann::ordered_json hits = nlohmann::ordered_json::array();
    for (const auto& hit : result.hits) hits.push_back({hit.chunk_id, hit.doc_id, hit.text});
    out.push_back(hits);
  };
  record(system.specs->query("invoice export rollout", {.k = 4}));
  // Every "login throttling" document has i % 6 == 2 and is therefore "open", so the filter forces
  // the hits to come from other topics.
  record(system.specs->query("login throttling", {.k = 5, .where = core::MetadataFilter{{"status", "done"}}}));
  return out.dump();
}

TEST(SystemRoundTripChild, PrintAnswers) {
  const auto dir = util::env::get("TOVIK_TEST_ROUND_TRIP_DIR");
  // In an ordinary run the variable is unset and the test skips itself; the parent test sets it to
  // the folder to reopen.
  if (!dir) GTEST_SKIP() << "runs only as a child of SystemRoundTrip";
  // The marker lets the parent find this line among the test runner's own output.
  std::cout << "ANSWERS " << answers(build_system(settings_for(*dir), {.graph_read_only = true})) << std::endl;
}

TEST(SystemRoundTrip, IngestQueryGetAndReopenInAnotherProcess) {
  testing::TempDir home;
  const fs::path persist = home / "data";
  {
    // Only this first build registers the project. The block destroys the writer before the store
    // is opened again, so what follows is read from a reopened store.
    const TovikSystem writer = build_system(settings_for(persist), {.auto_register = true});
    writer.specs->ingest(corpus());
  }
  const TovikSystem system = build_system(settings_for(persist));
  // The first project registered in a fresh folder gets this id.
  EXPECT_EQ(system.project_id, "001");

  const auto plain = system.specs->query("invoice export rollout", {.k = 4});
  ASSERT_EQ(plain.hits.size(), 4u);
  EXPECT_NE(plain.hits[0].text.find("invoice export"), std::string::npos);

  const auto filtered =
      system.specs->query("login throttling", {.k = 5, .where = core::MetadataFilter{{"status", "done"}}});
  // Without this check the loop below would pass on an empty result.
  ASSERT_FALSE(filtered.hits.empty());
  for (const auto& hit : filtered.hits) EXPECT_EQ(hit.metadata["status"], "done");

  // get is called on the concrete pipeline, and the cast gives null for any other type, so the
  // assertion must come before the first use.
  auto* specs = dynamic_cast<pipelines::DefaultPipeline*>(system.specs.get());
  ASSERT_NE(specs, nullptr);
  // US-107 is i = 7: topic 7 % 6 = 1, "invoice export", with paragraphs 0 to 2 to be found in
  // order.
  const auto whole = specs->get("US-107");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->hits.size(), 1u);
  // The document spans several chunks; get stitches them back in order.
  const std::string& text = whole->hits[0].text;
  const auto first = text.find("story 7 covers paragraph 0");
  const auto last = text.find("story 7 covers paragraph 2");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(last, std::string::npos) << text;
  EXPECT_LT(first, last);
  EXPECT_FALSE(specs->get("US-999"));

  // The parent's system stays open meanwhile, so the child reads the store alongside it.
  const auto child = testing::run_own_test("SystemRoundTripChild.PrintAnswers",
                                           {{"TOVIK_TEST_ROUND_TRIP_DIR", persist.string()}}, std::chrono::seconds(120));
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  const auto marker = child.out.find("ANSWERS ");
  ASSERT_NE(marker, std::string::npos) << child.out;
  // 8 is the length of "ANSWERS ". The JSON is dumped without indentation and escapes line breaks
  // inside texts, so the first real newline after the marker ends the answer.
  const std::string theirs = child.out.substr(marker + 8, child.out.find('\n', marker) - marker - 8);
  EXPECT_EQ(theirs, answers(system));
}

}  // namespace
}  // namespace tovik::factory

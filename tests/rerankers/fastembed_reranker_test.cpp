/*
 * Checks the order in which a reranker returns search hits, and what it returns while its model is
 * missing, loading or failing. A fake model, supplied through the loader option, reads each score
 * from the document's own text and counts load attempts and finished loads. Each test scripts the
 * fake, passes its options to a reranker and looks at what comes back. The fake is declared before
 * the reranker because loader and model keep a pointer to it.
 */
#include "tovik/rerankers/fastembed_reranker.h"

#include "tovik/infer/model_files.h"
#include "tovik/util/log.h"
#include "support/time_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

namespace tovik::rerankers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The text doubles as the score the fake will give, while score is the one from the search. The id
// is repeated in document id and metadata, so comparing whole hits shows a field that was lost or
// mixed up.
core::Hit hit(const std::string& id, const std::string& text, double score = 0.5) {
  return core::Hit{id, "doc-" + id, text, score, core::Metadata{{"k", id}}};
}

// Scores each document by the number in its text; scripted failures.
struct FakeCrossEncoder {
  std::atomic<int> loads = 0;
  std::atomic<int> calls = 0;
  std::function<void()> on_load = [] {};
  bool drop_last_score = false;

  struct Model : infer::TextCrossEncoderModel {
    FakeCrossEncoder* owner;
    explicit Model(FakeCrossEncoder* o) : owner(o) {}
    std::vector<double> rerank(const std::string& query, const std::vector<std::string>& documents) const override {
      ++owner->calls;
      if (query == "explode") throw std::runtime_error("scoring failed");
      std::vector<double> scores;
      for (const auto& d : documents) scores.push_back(d == "nan" ? std::nan("") : std::stod(d));
      if (owner->drop_last_score) scores.pop_back();
      return scores;
    }
  };

  FastEmbedRerankerOptions options(std::chrono::steady_clock::duration retry_after = std::chrono::minutes(5)) {
    return {.loader = [this](const std::string&) -> std::shared_ptr<infer::TextCrossEncoderModel> {
              // attempts rises before on_load and loads after it, so an on_load that throws or
              // blocks leaves attempts one ahead of loads.
              ++attempts;
              on_load();
              ++loads;
              return std::make_shared<Model>(this);
            },
            .retry_after = retry_after};
  }
  std::atomic<int> attempts = 0;
};

std::vector<std::string> ids(const std::vector<core::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

TEST(FastEmbedReranker, ConstructionLoadsNothing) {
  FakeCrossEncoder fake;
  FastEmbedReranker reranker("org/ce", fake.options());
  EXPECT_EQ(reranker.model_name(), "org/ce");
  EXPECT_EQ(FastEmbedReranker().model_name(), "jinaai/jina-reranker-v2-base-multilingual");
  EXPECT_TRUE(reranker.rerank("q", {}, 3).empty());
  EXPECT_EQ(fake.loads, 0);
}

TEST(FastEmbedReranker, OrdersByScoreStablyAndCutsToK) {
  FakeCrossEncoder fake;
  FastEmbedReranker reranker("org/ce", fake.options());
  const std::vector<core::Hit> hits = {hit("a", "1"), hit("b", "3"), hit("c", "2"), hit("d", "3"), hit("e", "nan")};
  struct Case {
    int k;
    std::vector<std::string> expected;
  };
  // The scores are 1, 3, 2, 3 and NaN. The tie at 3 keeps input order, b before d, then come c and
  // a, and NaN goes last. A k of 10 exceeds the five hits and returns them all; zero and negative
  // values give an empty list.
  for (const auto& c : std::vector<Case>{{10, {"b", "d", "c", "a", "e"}}, {2, {"b", "d"}}, {0, {}}, {-1, {}}}) {
    EXPECT_EQ(ids(reranker.rerank("q", hits, c.k)), c.expected) << "k=" << c.k;
  }
  const auto best = reranker.rerank("q", hits, 1);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0], hit("b", "3", 3.0));  // only the score changes
  EXPECT_EQ(hits[1].score, 0.5);           // inputs untouched
  EXPECT_EQ(fake.loads, 1);
}

TEST(FastEmbedReranker, ScoreCountMismatchAndScoringErrorsThrow) {
  FakeCrossEncoder fake;
  FastEmbedReranker reranker("org/ce", fake.options());
  // The model did load here, so the scoring error reaches the caller instead of being covered by
  // search order.
  EXPECT_THROW(reranker.rerank("explode", {hit("a", "1")}, 1), std::runtime_error);
  fake.drop_last_score = true;
  try {
    reranker.rerank("q", {hit("a", "1"), hit("b", "2")}, 2);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("1 scores for 2 documents"));
  }
}

TEST(FastEmbedReranker, FailedLoadIsRetriedInTheBackgroundAfterTheBackOff) {
  FakeCrossEncoder fake;
  fake.on_load = [&] {
    if (fake.attempts == 1) throw infer::ModelUnavailableError("hub unreachable", "org/ce", "/m");
  };
  // A zero back-off has already passed when the next query comes. Attempt 1 fails in model();
  // attempt 2 is started by the query and succeeds.
  FastEmbedReranker reranker("org/ce", fake.options(std::chrono::steady_clock::duration::zero()));
  EXPECT_THROW(reranker.model(), infer::ModelUnavailableError);
  // The query that finds the back-off over answers at once and starts the retry.
  const std::vector<core::Hit> hits = {hit("a", "1"), hit("b", "2")};
  EXPECT_EQ(ids(reranker.rerank("q", hits, 2)), (std::vector<std::string>{"a", "b"}));
  // loads goes up inside the loader, before the reranker has received the model, so reranked order
  // cannot be expected until the model() call below has returned.
  ASSERT_TRUE(tovik::testing::wait_until([&] { return fake.loads > 0; }, std::chrono::minutes(1)));
  ASSERT_EQ(fake.loads, 1);
  reranker.model();  // the background load has finished
  EXPECT_EQ(ids(reranker.rerank("q", hits, 2)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(fake.attempts, 2);
}

TEST(FastEmbedReranker, UnavailableModelWarnsOncePerBackOffAndKeepsSearchOrder) {
  util::log::LogCapture capture(util::log::Level::Debug);
  FakeCrossEncoder fake;
  fake.on_load = [&] {
    throw infer::ModelUnavailableError("Reranker model 'org/ce' is not available: no model.onnx", "org/ce", "/m");
  };
  // The default back-off of five minutes outlasts the test, so a single attempt and a single log
  // line, at whatever level, must cover the six queries and the model() call.
  FastEmbedReranker reranker("org/ce", fake.options());
  const std::vector<core::Hit> hits = {hit("a", "1", 0.9), hit("b", "3", 0.8), hit("c", "2", 0.7)};
  EXPECT_EQ(reranker.rerank("q", hits, 2), (std::vector<core::Hit>{hits[0], hits[1]}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reranker.rerank("q", hits, 5), hits);
  EXPECT_THROW(reranker.model(), infer::ModelUnavailableError);
  EXPECT_EQ(fake.attempts, 1);  // remembered until the back-off has passed
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0],
              HasSubstr("WARNING tovik.rerankers.fastembed_reranker: Reranker model org/ce unavailable"));
}

TEST(FastEmbedReranker, AQueryNeverWaitsForALoadInProgress) {
  FakeCrossEncoder fake;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.on_load = [&] {
    started.set_value();
    released.wait();
  };
  FastEmbedReranker reranker("org/ce", fake.options());
  std::thread warm_up([&] { reranker.model(); });
  started.get_future().wait();
  const std::vector<core::Hit> hits = {hit("a", "1"), hit("b", "2")};
  // The load is held in on_load until release is set further down, so a query that waited for it
  // would hang here.
  EXPECT_EQ(ids(reranker.rerank("q", hits, 2)), (std::vector<std::string>{"a", "b"}));
  release.set_value();
  warm_up.join();
  EXPECT_EQ(ids(reranker.rerank("q", hits, 2)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(fake.loads, 1);
}

TEST(FastEmbedReranker, WarmUpRacingFirstQueryLoadsOnce) {
  FakeCrossEncoder fake;
  // The pause widens the window in which both threads want the model; whichever asks first, one
  // load has to serve both.
  fake.on_load = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  FastEmbedReranker reranker("org/ce", fake.options());
  std::thread warm_up([&] { reranker.model(); });
  // Reranked, or in search order while the warm-up still loads.
  const auto best = ids(reranker.rerank("q", {hit("a", "1"), hit("b", "2")}, 1));
  EXPECT_TRUE(best == std::vector<std::string>{"b"} || best == std::vector<std::string>{"a"});
  warm_up.join();
  EXPECT_EQ(fake.loads, 1);
}

}  // namespace
}  // namespace tovik::rerankers

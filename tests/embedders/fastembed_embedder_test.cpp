/*
 * Tests an embedder that loads its model on first use, mostly against a fake runtime, so load and
 * call counts can be checked without model files. FakeRuntime gives the embedder a loader through
 * its options; the loader counts loads, can fail first, and returns a model whose vectors encode
 * the arguments it received. The tests read those vectors and counters to tell when a load
 * happened and what reached the model. The last two tests leave the fake behind: one checks which
 * embedder a model id selects, the other sends real loading to a local server that answers 404.
 */
#include "tovik/embedders/build_embedder.h"
#include "tovik/embedders/fastembed_embedder.h"
#include "tovik/embedders/hashed_embedder.h"
#include "tovik/infer/model_files.h"
#include "tovik/infer/onnx_runtime.h"
#include "tovik/util/env.h"

#include "support/loopback_server.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tovik::embedders {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A runtime model that embeds a text as {length, batch size used, index}; counts loads and calls.
struct FakeRuntime {
  std::atomic<int> loads = 0;
  // Loads still due to fail; a failing load uses one up and touches neither loads nor loaded_ids.
  std::atomic<int> failures_left = 0;
  std::atomic<int> embed_calls = 0;
  // Has no lock of its own, so the loader must not run on two threads at once.
  std::vector<std::string> loaded_ids;

  struct Model : infer::TextEmbeddingModel {
    // Not owned: the runtime must outlive the model, which holds here because the tests declare it
    // before the embedder.
    FakeRuntime* runtime;
    explicit Model(FakeRuntime* r) : runtime(r) {}
    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                          std::optional<std::size_t> batch_size) const override {
      ++runtime->embed_calls;
      std::vector<std::vector<float>> out;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // With batch size 2, the text "cc" at index 2 becomes {2, 2, 2}; a missing batch size
        // shows up as 0.
        out.push_back(
            {static_cast<float>(texts[i].size()), static_cast<float>(batch_size.value_or(0)), static_cast<float>(i)});
      }
      return out;
    }
  };

  // The loader captures this, so the FakeRuntime must stay in place for as long as an embedder may
  // load.
  FastEmbedOptions options(int batch_size = 64) {
    return {.batch_size = batch_size,
            .loader = [this](const std::string& id) -> std::shared_ptr<infer::TextEmbeddingModel> {
              if (failures_left > 0) {
                --failures_left;
                throw std::runtime_error("load failed");
              }
              // Counted before the sleep, so a second load started during the wait would show in
              // the total.
              ++loads;
              loaded_ids.push_back(id);
              // A slow load widens the window for racing first uses.
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return std::make_shared<Model>(this);
            }};
  }
};

TEST(FastEmbedEmbedder, ConstructionAndModelNameNeverLoad) {
  FakeRuntime runtime;
  FastEmbedEmbedder embedder("org/unknown-model", runtime.options());
  EXPECT_EQ(embedder.model_name(), "org/unknown-model");
  EXPECT_EQ(runtime.loads, 0);
  // This one has no fake loader, so the test reads only values that are known without a model.
  FastEmbedEmbedder defaulted;
  EXPECT_EQ(defaulted.model_name(), "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2");
  EXPECT_EQ(defaulted.batch_size(), 64);
}

TEST(FastEmbedEmbedder, BatchSizeBelowOneBecomesOne) {
  FakeRuntime runtime;
  for (int given : {0, -5}) {
    FastEmbedEmbedder embedder("org/m", runtime.options(given));
    EXPECT_EQ(embedder.batch_size(), 1);
    // The second number is the batch size the model received, so the clamp is checked in the call
    // itself and not just in the accessor.
    EXPECT_EQ(embedder.embed({"abc"})[0][1], 1.0f) << given;
  }
}

TEST(FastEmbedEmbedder, EmbedKeepsOrderAndPassesBatchSize) {
  FakeRuntime runtime;
  FastEmbedEmbedder embedder("org/m", runtime.options(2));
  const auto vectors = embedder.embed({"a", "bbb", "cc"});
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_THAT(vectors[0], ElementsAre(1.0f, 2.0f, 0.0f));
  EXPECT_THAT(vectors[1], ElementsAre(3.0f, 2.0f, 1.0f));
  EXPECT_THAT(vectors[2], ElementsAre(2.0f, 2.0f, 2.0f));
  // Asking for the dimension after an embed must reuse the loaded model: the list of loaded ids
  // below still holds one entry.
  EXPECT_EQ(static_cast<int>(vectors[0].size()), embedder.dimension());
  EXPECT_EQ(runtime.loaded_ids, std::vector<std::string>{"org/m"});
}

TEST(FastEmbedEmbedder, EmptyInputStillLoads) {
  FakeRuntime runtime;
  FastEmbedEmbedder embedder("org/m", runtime.options());
  // An empty batch gives no vectors but still goes through the loader.
  EXPECT_TRUE(embedder.embed({}).empty());
  EXPECT_EQ(runtime.loads, 1);
}

TEST(FastEmbedEmbedder, DimensionProbesOnce) {
  FakeRuntime runtime;
  FastEmbedEmbedder embedder("org/m", runtime.options());
  EXPECT_EQ(embedder.dimension(), 3);
  EXPECT_EQ(embedder.dimension(), 3);
  // The first dimension() measures a vector from one embed call and the second reuses the result,
  // so both counters stay at 1.
  EXPECT_EQ(runtime.embed_calls, 1);
  EXPECT_EQ(runtime.loads, 1);
}

TEST(FastEmbedEmbedder, FailedLoadIsRetried) {
  FakeRuntime runtime;
  runtime.failures_left = 1;
  FastEmbedEmbedder embedder("org/m", runtime.options());
  // The error reaches the caller and is not remembered: the next call loads again, and loads ends
  // at 1 because the failed try was never counted.
  EXPECT_THROW(embedder.dimension(), std::runtime_error);
  EXPECT_EQ(embedder.dimension(), 3);
  EXPECT_EQ(runtime.loads, 1);
}

TEST(FastEmbedEmbedder, ConcurrentFirstUsesLoadOnce) {
  FakeRuntime runtime;
  FastEmbedEmbedder embedder("org/m", runtime.options());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { embedder.embed({"x"}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runtime.loads, 1);
  // Threads that lose the race wait for the one load and then embed with the same model, so all
  // eight calls arrive.
  EXPECT_EQ(runtime.embed_calls, 8);
}

TEST(BuildEmbedder, ChoosesByModelId) {
  auto hashed = build_embedder("tovik/hashed-ngrams-384");
  // A dynamic_cast on a pointer gives null for another type, so the check compares the concrete
  // class.
  EXPECT_NE(dynamic_cast<HashedEmbedder*>(hashed.get()), nullptr);
  EXPECT_EQ(hashed->dimension(), 384);

  auto onnx = build_embedder("sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", {.batch_size = 16});
  auto* fastembed = dynamic_cast<FastEmbedEmbedder*>(onnx.get());
  ASSERT_NE(fastembed, nullptr);
  EXPECT_EQ(fastembed->batch_size(), 16);
}

// Without model files and with a hub that has nothing, the first use fails with
// a message naming the model, the folder looked in and how to provide the files.
TEST(FastEmbedEmbedder, UnavailableModelFailsLoudlyAtFirstUse) {
  if (!infer::onnx_runtime_available()) GTEST_SKIP() << "built without ONNX Runtime";
  testing::TempDir home;
  testing::LoopbackServer hub;
  // The catch-all route is in place before the server starts, so no request can find it without an
  // answer.
  hub.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  hub.start();
  util::env::ScopedVar models("TOVIK_MODELS_DIR", home.path().string());
  util::env::ScopedVar endpoint("HF_ENDPOINT", hub.url(""));

  FastEmbedEmbedder embedder("acme/missing-model");
  try {
    embedder.embed({"text"});
    FAIL() << "no error";
  } catch (const infer::ModelUnavailableError& e) {
    const std::string message = e.what();
    EXPECT_THAT(message, HasSubstr("acme/missing-model"));
    EXPECT_THAT(message, HasSubstr((home.path() / "acme" / "missing-model").string()));
    EXPECT_THAT(message, HasSubstr("HF_ENDPOINT"));
    // The slash in the model id becomes a folder level below the models folder.
    EXPECT_EQ(e.folder(), home.path() / "acme" / "missing-model");
  }
}

}  // namespace
}  // namespace tovik::embedders

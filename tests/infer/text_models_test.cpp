/*
 * Tests the ONNX embedder and reranker, and the way their model files are found or downloaded. Toy
 * models with known arithmetic let the expected vectors and scores be written as sums over token
 * ids. The fixture points TOVIK_MODELS_DIR at a temporary folder, which the tests either fill
 * beforehand or leave for a loopback server, named by HF_ENDPOINT, to supply. Construction of an
 * embedder or reranker does not load the model; the first call that needs it does, so load and
 * fetch errors are expected from that call. The last part covers interrupted downloads and the
 * rules for model ids and hub addresses.
 */
#include "tovik/embedders/fastembed_embedder.h"
#include "tovik/infer/model_files.h"
#include "tovik/rerankers/fastembed_reranker.h"
#include "tovik/util/env.h"

#include "support/build_paths.h"
#include "support/piped_child.h"
#include "support/loopback_server.h"
#include "support/onnx_models.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <cmath>
#include <fstream>
#include <mutex>

namespace tovik::infer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

const fs::path kTokenizer = tovik::testing::fixtures_dir() / "tokenizers" / "wordpiece.json";
constexpr int kVocab = 17;  // the fixture's vocabulary

// Divides by the Euclidean length, so (3, 4) becomes (0.6, 0.8). The input needs a non-zero
// element, since a zero length would yield NaN.
std::vector<float> unit(std::vector<double> v) {
  double norm = 0;
  for (double x : v) norm += x * x;
  std::vector<float> out;
  for (double x : v) out.push_back(static_cast<float>(x / std::sqrt(norm)));
  return out;
}

// A size mismatch ends only this helper, before the loop could index past the shorter vector; the
// calling test carries on. ASSERT_EQ needs the function to return void.
void expect_near(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5) << "element " << i;
}

class TextModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::onnx_models_unavailable()) GTEST_SKIP() << *why;
  }
  // A model folder <models>/<id> with a toy model of `kind` and the fixture tokenizer.
  fs::path model_folder_for(const std::string& id, const std::string& kind, const std::string& weights = "") {
    // An id such as acme/toy contains a slash, so this makes two nested folders. Use an id once
    // per test: copy_file below throws when tokenizer.json is already there.
    const fs::path folder = models_.path() / id;
    fs::create_directories(folder);
    testing::make_onnx_model(
        {kind, (folder / "model.onnx").string(), "--vocab", std::to_string(kVocab), "--weights", weights});
    fs::copy_file(kTokenizer, folder / "tokenizer.json");
    return folder;
  }

  // Members are built in declaration order, so the folder must come before the variable that holds
  // its path. googletest makes a new fixture for each test, which keeps the folders of different
  // tests apart.
  testing::TempDir models_;
  util::env::ScopedVar models_dir_{"TOVIK_MODELS_DIR", models_.path().string()};
  util::env::ScopedVar hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};  // never reached when files are present
};

// Toy embedding: token i is (i, 1, i % 2, 0); [CLS]=2, hello=5, world=6, [SEP]=3.
TEST_F(TextModelsTest, EmbedderMeanPoolsUnmaskedTokensAndNormalises) {
  model_folder_for("acme/toy", "embedding");
  // The tokens are 2, 5, 3: the ids average 10/3, the constant 1, and two of the three ids are
  // odd, giving 2/3. With "world" added the ids 2, 5, 6, 3 sum to 16 over four tokens, two of them
  // odd.
  const auto hello = unit({10.0 / 3, 1, 2.0 / 3, 0});
  const auto hello_world = unit({16.0 / 4, 1, 2.0 / 4, 0});
  // Alone in its batch "hello" needs no padding; beside the longer text it gets a fourth position.
  // Counting that pad would divide by 4 instead of 3, so both batch sizes must give the same
  // vectors.
  for (int batch : {1, 2}) {
    embedders::FastEmbedEmbedder embedder("acme/toy", {.batch_size = batch});
    const auto vectors = embedder.embed({"hello", "Hello world"});
    ASSERT_EQ(vectors.size(), 2u);
    expect_near(vectors[0], hello);  // padded in the batch of 2: the pad must not count
    expect_near(vectors[1], hello_world);
    EXPECT_EQ(embedder.dimension(), 4);
  }
}

TEST_F(TextModelsTest, EmbedderPoolsTheFirstTokenWhenTheModelSaysSo) {
  const fs::path folder = model_folder_for("acme/cls", "embedding");
  fs::create_directories(folder / "1_Pooling");
  std::ofstream(folder / "1_Pooling" / "config.json")
      << R"({"word_embedding_dimension": 4, "pooling_mode_cls_token": true, "pooling_mode_mean_tokens": false})";
  embedders::FastEmbedEmbedder embedder("acme/cls");
  // The first token is [CLS] with id 2, so its row is (2, 1, 0, 0). Mean pooling would give (4, 1,
  // 0.5, 0) before normalising, which points elsewhere.
  expect_near(embedder.embed({"hello world"})[0], unit({2, 1, 0, 0}));
}

TEST_F(TextModelsTest, BrokenModelFileIsUnavailableWithItsFolder) {
  const fs::path folder = model_folder_for("acme/broken", "embedding");
  // Truncating replaces the valid graph but leaves the tokenizer intact, so the load fails on the
  // model file alone. The embedder is built outside the try block because construction must still
  // succeed.
  std::ofstream(folder / "model.onnx", std::ios::trunc) << "not a model";
  embedders::FastEmbedEmbedder embedder("acme/broken");
  try {
    embedder.embed({"x"});
    FAIL() << "no error";
  } catch (const ModelUnavailableError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Embedding model 'acme/broken' cannot be loaded"));
    EXPECT_THAT(e.what(), HasSubstr(folder.string()));
  }
}

// Toy cross-encoder: a pair scores the sum of its token weights (hello 1, world 2).
TEST_F(TextModelsTest, RerankerScoresPairsWithTheCrossEncoder) {
  model_folder_for("acme/ce", "cross-encoder", "5:1,6:2");
  rerankers::FastEmbedReranker reranker("acme/ce");
  const std::vector<core::Hit> hits = {
      {"c1", "d1", "xyz", 0.9, {}}, {"c2", "d2", "hello", 0.8, {}}, {"c3", "d3", "world world", 0.7, {}}};
  // With the query "hello" worth 1, c3 scores 1 + 2 + 2 = 5, c2 scores 1 + 1 = 2 and c1 only the
  // query's 1, as xyz carries no weight. The limit of 2 drops c1 although it came in with the
  // highest score, so the old scores must not decide the order.
  const auto ranked = reranker.rerank("hello", hits, 2);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].chunk_id, "c3");
  EXPECT_DOUBLE_EQ(ranked[0].score, 5.0);
  EXPECT_EQ(ranked[1].chunk_id, "c2");
  EXPECT_DOUBLE_EQ(ranked[1].score, 2.0);
}

// --- fetching from the model hub ---

// Serves the files of one folder as <org>/<name>/resolve/main/<path>; the ONNX
// model goes through a redirect, as large files do on the real hub.
class MockHub {
 public:
  MockHub(const fs::path& source, const std::string& model_id) {
    auto& s = server_.server();
    // For /acme/hubbed/resolve/main/onnx/model.onnx the first group is acme/hubbed and the second
    // onnx/model.onnx. The source and id are captured by value because the constructor's reference
    // parameters do not outlive it, while the handlers do.
    s.Get(R"(/(.*)/resolve/main/(.*))", [this, source, model_id](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the checks, so requests answered with 404 appear in the list too.
      record(req.path);
      const std::string file = req.matches[2];
      if (req.matches[1] != model_id || !fs::is_regular_file(source / file)) {
        res.status = 404;
        return;
      }
      if (file.ends_with(".onnx")) {
        res.status = 302;
        res.set_header("Location", "/blobs/" + file);
        return;
      }
      res.set_content(read(source / file), "application/octet-stream");
    });
    s.Get(R"(/blobs/(.*))", [this, source](const httplib::Request& req, httplib::Response& res) {
      record(req.path);
      res.set_content(read(source / std::string(req.matches[1])), "application/octet-stream");
    });
    server_.start();
  }
  std::string url() const { return server_.url(""); }
  std::vector<std::string> requests() {
    // Handlers append from the server's threads, so the list is copied out under the same lock
    // that record() takes.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void record(const std::string& path) {
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
  }
  testing::LoopbackServer server_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(TextModelsTest, MissingFilesAreFetchedOnceFromTheHub) {
  testing::TempDir published;
  // The graph is published under onnx/ only. A request for model.onnx at the root therefore gets a
  // 404, and the file has to come from the subfolder.
  fs::create_directories(published / "onnx");
  testing::make_onnx_model(
      {"embedding", (published / "onnx" / "model.onnx").string(), "--vocab", std::to_string(kVocab)});
  fs::copy_file(kTokenizer, published / "tokenizer.json");
  MockHub hub(published.path(), "acme/hubbed");
  // The extra slash checks that the endpoint is trimmed: the recorded paths expected below start
  // with a single slash. This variable overrides the unreachable address set by the fixture.
  util::env::ScopedVar endpoint("HF_ENDPOINT", hub.url() + "/");

  embedders::FastEmbedEmbedder first("acme/hubbed");
  expect_near(first.embed({"hello"})[0], unit({10.0 / 3, 1, 2.0 / 3, 0}));
  const fs::path folder = models_.path() / "acme" / "hubbed";
  EXPECT_TRUE(fs::is_regular_file(folder / "onnx" / "model.onnx"));
  EXPECT_TRUE(fs::is_regular_file(folder / "tokenizer.json"));
  const auto requests = hub.requests();
  EXPECT_THAT(requests, ::testing::Contains("/acme/hubbed/resolve/main/model.onnx"));
  EXPECT_THAT(requests, ::testing::Contains("/blobs/onnx/model.onnx"));
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".part-")));  // no leftovers
  }

  // Kept on disk: another embedder of the same model asks the hub nothing.
  embedders::FastEmbedEmbedder second("acme/hubbed");
  // Asking for the dimension makes the second embedder load its model, so an unchanged request
  // count shows that the files on disk were used.
  EXPECT_EQ(second.dimension(), 4);
  EXPECT_EQ(hub.requests().size(), requests.size());
}

TEST_F(TextModelsTest, HubFailuresNameTheHubAndTheFolder) {
  testing::LoopbackServer failing;
  failing.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  failing.start();
  struct Case {
    std::string endpoint;
    std::string says;
  };
  // One server answers with an error and the other address is expected to refuse the connection.
  // ADD_FAILURE, unlike FAIL, does not return, so the second case still runs when the first gives
  // no error.
  for (const auto& c :
       std::vector<Case>{{failing.url(""), "HTTP 500"}, {"http://127.0.0.1:1", "could not be reached"}}) {
    util::env::ScopedVar endpoint("HF_ENDPOINT", c.endpoint);
    rerankers::FastEmbedReranker reranker("acme/nowhere");
    try {
      reranker.model();
      ADD_FAILURE() << "no error for " << c.endpoint;
    } catch (const ModelUnavailableError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
      EXPECT_THAT(e.what(), HasSubstr((models_.path() / "acme" / "nowhere").string()));
      EXPECT_THAT(e.what(), HasSubstr("Reranker model 'acme/nowhere'"));
    }
  }
}

// Regular files and lock files a fetch left in `folder`, by name.
std::vector<std::string> left_files(const fs::path& folder) {
  std::vector<std::string> names;
  // The iterator throws when the folder does not exist, so an empty result means an existing
  // folder without files. Subfolders are walked but not listed.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), folder).string());
  }
  return names;
}

TEST_F(TextModelsTest, AFailedFetchLeavesNoPartOrLockAndClearsPartsAnEarlierOneLeft) {
  testing::LoopbackServer missing;
  missing.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // The response announces 1 MiB, but the provider sends 4096 bytes and returns false, so the
    // client sees a body that ends too early despite the status 200.
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(std::string(4096, 'x').data(), 4096);
                               return false;  // the connection drops halfway
                             });
  });
  missing.start();
  util::env::ScopedVar endpoint("HF_ENDPOINT", missing.url(""));
  const fs::path folder = models_.path() / "acme" / "cut";
  fs::create_directories(folder / "onnx");
  // Stale parts lie both at the root and in onnx/, so clearing just one of the two places would
  // leave a name for the last check to find.
  for (const char* stale : {".model.onnx.part-123", "onnx/.model.onnx.part-9"}) std::ofstream(folder / stale) << "x";
  embedders::FastEmbedEmbedder embedder("acme/cut");
  EXPECT_THROW(embedder.dimension(), ModelUnavailableError);
  EXPECT_THAT(left_files(folder), ::testing::IsEmpty());
}

// Ctrl-C in the middle of a download: the command dies at once, and the model
// folder holds nothing of the half-fetched file, since it never had a name.
TEST_F(TextModelsTest, AFetchCutOffByCtrlCLeavesNothingInTheModelFolder) {
  // The flow is: the child starts a download, the handler sends 64 KiB and blocks, the test sends
  // SIGINT, reaps the child, and only then releases the handler. The download thus cannot finish
  // before the signal arrives.
  const fs::path ingest = testing::binary_dir() / "apps" / "tovik-ingest";
  if (!fs::exists(ingest)) GTEST_SKIP() << "tovik-ingest is not built";
  std::promise<void> sending;
  std::atomic<bool> announced = false;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  testing::LoopbackServer hub;
  hub.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(std::string(65536, 'x').data(), 65536);
                               // A promise can be fulfilled once; a second set_value throws. The
                               // exchange lets only the first call of the provider announce, even
                               // if the child makes several requests.
                               if (!announced.exchange(true)) sending.set_value();
                               std::unique_lock lock(mutex);
                               released_cv.wait(lock, [&] { return released; });
                               return false;
                             });
  });
  hub.start();
  // The flag is set under the mutex so that a handler between testing it and going to sleep cannot
  // miss the wake-up. Each way out after the child has started must call this, or a handler stays
  // blocked.
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  };

  testing::TempDir work;
  fs::create_directories(work / "specs");
  std::ofstream(work / "specs" / "a.md") << "# A\n\nText.\n";
  // The child is steered through the environment, so these variables and the fixture's
  // TOVIK_MODELS_DIR must be in place before it is spawned.
  util::env::ScopedVar home("TOVIK_HOME", (work / "home").string());
  util::env::ScopedVar persist("TOVIK_PERSIST_DIR", std::nullopt);
  util::env::ScopedVar model("TOVIK_EMBED_MODEL", "acme/slow");
  util::env::ScopedVar endpoint("HF_ENDPOINT", hub.url(""));
  int out = -1;
  // A shell may start the tests with SIGINT ignored, which the child would inherit.
  const auto inherited = std::signal(SIGINT, SIG_DFL);
  const pid_t child = testing::spawn_piped(
      {ingest.string(), "specs", "--path", (work / "specs").string(), "--project", "acme"}, out);
  std::signal(SIGINT, inherited);
  ASSERT_GT(child, 0);
  auto sent = sending.get_future();
  // The wait is bounded so that a child which never contacts the hub cannot hang the suite. That
  // path kills and reaps it before failing.
  if (sent.wait_for(tovik::testing::scaled(std::chrono::minutes(2))) != std::future_status::ready) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    release();
    FAIL() << "the command never asked the hub for the model";
  }
  kill(child, SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
  close(out);
  release();
  // The child must die from the signal itself; exiting with a code such as 130 after catching it
  // would not satisfy WIFSIGNALED.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_THAT(left_files(models_.path() / "acme" / "slow"), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(work / "home" / "data")) << "the model is checked before anything is written";
}

TEST(ModelFiles, FolderOfAModelId) {
  testing::TempDir home;
  util::env::ScopedVar models_dir("TOVIK_MODELS_DIR", std::nullopt);
  // With TOVIK_MODELS_DIR unset, the folder falls back to models under TOVIK_HOME.
  util::env::ScopedVar tovik_home("TOVIK_HOME", home.path().string());
  EXPECT_EQ(model_folder("sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"),
            home.path() / "models" / "sentence-transformers" / "paraphrase-multilingual-MiniLM-L12-v2");
  // An id is two names joined by one slash. The list breaks that with no slash or too many, and
  // with dot names, an absolute path and a space, some of which would lead outside the models
  // folder.
  for (const char* bad : {"", "noslash", "a/b/c", "../x", "a/..", "a/.hidden", "/abs", "a b/c"}) {
    EXPECT_FALSE(is_valid_model_id(bad)) << bad;
    EXPECT_THROW(model_folder(bad), std::invalid_argument) << bad;
  }
  {
    util::env::ScopedVar endpoint("HF_ENDPOINT", std::nullopt);
    EXPECT_EQ(hub_endpoint(), "https://huggingface.co");
  }
  util::env::ScopedVar endpoint("HF_ENDPOINT", "http://mirror.local/hub//");
  // Both trailing slashes go, while the path /hub stays part of the endpoint.
  EXPECT_EQ(hub_endpoint(), "http://mirror.local/hub");
}

}  // namespace
}  // namespace tovik::infer

// The code axis under a changed embedding model, through the command's own
// main: a run that reads every file rebuilds the collection into a new table
// with the new model and swaps it in; anything less keeps the old one answering.

#include "tovik/commands/ingest/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/onnx_models.h"
#include "support/temp_dir.h"
#include "tovik/config/embed_meta.h"
#include "tovik/embedders/hashed_embedder.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/vecdb/database.h"

namespace cli = tovik::cli;
namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;
using tovik::util::log::LogCapture;

namespace {

const std::string kHashed(tovik::embedders::HashedEmbedder::MODEL_ID);
constexpr const char* kToy = "acme/toy-code";  // a four-wide model, generated for the test

class CodeAxisModelChange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tovik::testing::onnx_models_unavailable()) GTEST_SKIP() << *why;
    const stdfs::path model = dir / "models" / kToy;
    stdfs::create_directories(model);
    tovik::testing::make_onnx_model({"embedding", (model / "model.onnx").string(), "--vocab", "17"});
    stdfs::copy_file(tovik::testing::fixtures_dir() / "tokenizers" / "wordpiece.json", model / "tokenizer.json");
    for (const char* name : {"app/pay.py", "app/cart.py", "web/total.ts"}) {
      stdfs::create_directories((tree / name).parent_path());
      tovik::util::fs::atomic_write(tree / name, std::string("def ") + (name + 4) + "(): return 1\n");
    }
  }

  int ingest(std::vector<std::string> extra = {}, const stdfs::path& folder = {}) {
    std::vector<std::string> argv = {"code", "--path", (folder.empty() ? tree : folder).string(), "--project", "acme"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ScopedVar project("TOVIK_PROJECT", std::nullopt);  // the command writes its --project there
    return cli::main(argv);
  }

  std::optional<int> width(const std::string& collection) {
    return tovik::stores::LanceStore(store, collection, tovik::stores::open_only).table_dimension();
  }
  std::vector<std::string> tables() { return tovik::vecdb::Database::connect(store).table_names(); }

  TempDir dir;
  stdfs::path tree = dir / "tree";
  stdfs::path store = dir / "home" / "data";
  ScopedVar home{"TOVIK_HOME", (dir / "home").string()};
  ScopedVar persist{"TOVIK_PERSIST_DIR", std::nullopt};
  ScopedVar models{"TOVIK_MODELS_DIR", (dir / "models").string()};
  ScopedVar hub{"HF_ENDPOINT", "http://127.0.0.1:9"};
  ScopedVar prose{"TOVIK_EMBED_MODEL", kHashed};
  ScopedVar code{"TOVIK_CODE_EMBED_MODEL", kToy};
  ScopedVar rerank{"TOVIK_RERANK_ENABLED", "false"};
  ScopedVar graph_model{"TOVIK_GRAPH_AGENTIC_MODEL", ""};
  ScopedVar snapshots{"TOVIK_SNAPSHOT_ENABLED", std::nullopt};
};

TEST_F(CodeAxisModelChange, AFullRunRebuildsTheCollectionWithTheNewModelAndSwapsItIn) {
  ASSERT_EQ(ingest(), 0);
  ASSERT_EQ(width("001_dev_code"), 4);
  ScopedVar changed("TOVIK_CODE_EMBED_MODEL", kHashed);

  {
    // An incremental run cannot re-embed what it does not read: refused, with the remedy that works.
    LogCapture capture;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ingest(), 1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("or rebuild it with `tovik-ingest code --full --path <code folder> --project acme --env "
                          "dev`."));
    EXPECT_EQ(width("001_dev_code"), 4);
  }
  {
    // A rebuild that cannot finish (no code files) keeps the old collection and leaves no trace.
    stdfs::create_directories(dir / "empty");
    EXPECT_EQ(ingest({"--full", "--yes"}, dir / "empty"), 1);
    EXPECT_EQ(width("001_dev_code"), 4);
    EXPECT_THAT(tables(), Not(Contains(HasSubstr("rebuild"))));
    EXPECT_EQ(tovik::config::embed_meta::load(store).at("001_dev_code"), kToy);
  }
  {
    LogCapture capture;
    EXPECT_EQ(ingest({"--full"}), 0);
    EXPECT_THAT(capture.messages(),
                Contains("The code collection holds vectors of " + std::string(kToy) + "; rebuilding it with " +
                         kHashed + " into 001_dev_code_rebuild, swapped in when complete."));
    EXPECT_THAT(capture.messages(), Contains("Code collection 001_dev_code rebuilt with " + kHashed +
                                             " and swapped in (was " + kToy + ")."));
  }
  EXPECT_EQ(width("001_dev_code"), 384);
  EXPECT_EQ(tovik::stores::LanceStore(store, "001_dev_code", tovik::stores::open_only).doc_ids().size(), 3u);
  EXPECT_EQ(tovik::config::embed_meta::load(store).at("001_dev_code"), kHashed);
  EXPECT_FALSE(tovik::config::embed_meta::load(store).contains("001_dev_code_rebuild"));
  EXPECT_THAT(tables(), Not(Contains(HasSubstr("rebuild"))));
  EXPECT_FALSE(stdfs::exists(store / "code_manifest_001_dev_code_rebuild.json"));

  // The rebuild's manifest is the collection's now: the next run has nothing to do.
  LogCapture capture;
  EXPECT_EQ(ingest(), 0);
  EXPECT_THAT(capture.messages(), Contains("Code axis up to date — 3 file(s), 0 changed."));
}

}  // namespace

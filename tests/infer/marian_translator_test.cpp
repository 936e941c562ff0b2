/*
 * Runs Marian translation end to end on a toy model that is built on disk anew for each test. The
 * fixture trains a SentencePiece model, derives the vocabulary and config from its ids, then has
 * the ONNX graphs made with those same ids, so the steps must stay in that order. The tests load
 * the folder through the translator or the expander and compare the output with the source after
 * dog has become cat, or read the error for a deleted graph.
 */
#include "tovik/infer/marian_translator.h"
#include "tovik/infer/model_files.h"
#include "tovik/pipelines/query_expansion.h"
#include "tovik/util/log.h"

#include "support/onnx_models.h"
#include "support/spm_models.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sentencepiece_processor.h>

#include <fstream>

namespace tovik::infer {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A toy Marian model folder: SentencePiece model, vocab.json with the
// SentencePiece ids plus "<pad>", and encoder/decoder graphs that copy the
// source, turning "▁dog" into "▁cat".
class MarianTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::onnx_models_unavailable()) GTEST_SKIP() << *why;
    testing::train_sentencepiece(dir_ / "source.spm", {"a dog barks at the cat", "the cat and the dog", "dog cat dog"});
    ASSERT_TRUE(sp_.Load((dir_ / "source.spm").string()).ok());
    dog_ = sp_.PieceToId(
        "\xE2\x96\x81"
        "dog");
    cat_ = sp_.PieceToId(
        "\xE2\x96\x81"
        "cat");
    // PieceToId returns the unknown id for a piece that training did not produce. Going on with it
    // would map unknown tokens instead of the two words.
    ASSERT_NE(dog_, sp_.unk_id());
    ASSERT_NE(cat_, sp_.unk_id());

    // With N pieces the ids run from 0 to N - 1, so "<pad>" takes N and the graphs below need a
    // vocabulary of N + 1.
    const int pad = sp_.GetPieceSize();
    nlohmann::json vocab;
    for (int id = 0; id < pad; ++id) vocab[sp_.IdToPiece(id)] = id;
    vocab["<pad>"] = pad;
    std::ofstream(dir_ / "vocab.json") << vocab.dump();
    std::ofstream(dir_ / "config.json") << nlohmann::json{
        {"eos_token_id", sp_.eos_id()},
        {"pad_token_id", pad},
        {"decoder_start_token_id", pad},
        {"max_length", 512}}.dump();
    testing::make_onnx_model({"marian", dir_.path().string(), "--vocab", std::to_string(pad + 1), "--map",
                              std::to_string(dog_) + ":" + std::to_string(cat_)});
  }

  testing::TempDir dir_;
  sentencepiece::SentencePieceProcessor sp_;
  int dog_ = 0;
  int cat_ = 0;
};

TEST_F(MarianTest, GreedyDecodingTranslatesPieces) {
  const auto translator = load_marian_translator(dir_.path());
  std::vector<std::string> pieces;
  ASSERT_TRUE(sp_.Encode("the dog", &pieces).ok());
  std::vector<std::string> expected = pieces;
  std::replace(expected.begin(), expected.end(),
               std::string("\xE2\x96\x81"
                           "dog"),
               std::string("\xE2\x96\x81"
                           "cat"));
  EXPECT_EQ(translator->translate(pieces), expected);
}

TEST_F(MarianTest, ExpanderTranslatesWithTheOnnxModel) {
  LocalCTranslate2Expander expander(dir_.path());
  EXPECT_EQ(expander.expand_sync("a dog barks at the dog 42"), "a cat barks at the cat");
}

TEST_F(MarianTest, MissingGraphIsReportedByName) {
  // SetUp left a complete folder, so the deleted decoder is the only reason for the load to fail.
  fs::remove(dir_ / "decoder_model.onnx");
  try {
    load_marian_translator(dir_.path());
    FAIL() << "no error";
  } catch (const ModelUnavailableError& e) {
    EXPECT_THAT(e.what(), HasSubstr("LocalCTranslate2Expander: no decoder_model.onnx in " + dir_.path().string()));
  }
}

}  // namespace
}  // namespace tovik::infer

/*
 * Writes the sentences to a corpus in a temporary folder, trains a unigram model there and copies
 * just the model file to the target.
 */
#include "support/spm_models.h"

#include "support/temp_dir.h"

#include <sentencepiece_trainer.h>

#include <fstream>
#include <stdexcept>

namespace tovik::testing {

void train_sentencepiece(const std::filesystem::path& target, const std::vector<std::string>& sentences, int vocab_size,
                         bool byte_fallback) {
  TempDir work;
  {
    // The inner block closes the stream, so the corpus is flushed to disk before the trainer opens
    // it.
    std::ofstream corpus(work / "corpus.txt");
    // Repeat the corpus so the trainer sees enough material.
    for (int i = 0; i < 20; ++i) {
      for (const auto& s : sentences) corpus << s << '\n';
    }
  }
  const std::string prefix = (work / "m").string();
  // With hard_vocab_limit off, vocab_size is an upper aim: a corpus too small to fill it yields a
  // smaller model instead of an error.
  const auto status = sentencepiece::SentencePieceTrainer::Train(
      "--input=" + (work / "corpus.txt").string() + " --model_prefix=" + prefix +
      " --vocab_size=" + std::to_string(vocab_size) +
      " --model_type=unigram --character_coverage=1.0 --hard_vocab_limit=false --minloglevel=2" +
      (byte_fallback ? " --byte_fallback=true" : ""));
  if (!status.ok()) throw std::runtime_error("training a SentencePiece model failed: " + status.ToString());
  // copy_file does not create missing folders; an existing target is replaced.
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(prefix + ".model", target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace tovik::testing

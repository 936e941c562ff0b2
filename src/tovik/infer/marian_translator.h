#pragma once
// Sentence translation with a Marian encoder-decoder exported to ONNX: the
// folder holds "encoder_model.onnx", "decoder_model.onnx", "vocab.json" (piece
// to id) and "config.json" (the special token ids and length limit). Input and
// output are SentencePiece pieces; cutting text into pieces is the caller's.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovik::infer {

class PieceTranslator {
 public:
  virtual ~PieceTranslator() = default;
  // The best translation of one sentence, as target pieces (no end marker).
  virtual std::vector<std::string> translate(const std::vector<std::string>& source_pieces) const = 0;
};

// Loads the translator of `model_dir`. Throws ModelUnavailableError when the
// build has no ONNX Runtime or the folder lacks a file, and std::runtime_error
// for files the runtime or the JSON reader cannot use.
std::shared_ptr<PieceTranslator> load_marian_translator(const std::filesystem::path& model_dir);

}  // namespace tovik::infer

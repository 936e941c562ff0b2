/*
 * Translates one sentence by greedy decoding. The encoder runs once over the source ids; the
 * decoder then runs again for each new token over everything generated so far, and the
 * highest-scoring id is appended until the end marker or the length limit. The vocabulary is held
 * in both directions, piece to id for the input and id to piece for the output. Everything is
 * loaded and checked in the constructor, and translating leaves the members unchanged.
 */
#include "tovik/infer/marian_translator.h"

#include "tovik/infer/model_files.h"
#include "tovik/infer/onnx_runtime.h"
#include "tovik/infer/onnx_session.h"
#include "tovik/util/fs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace tovik::infer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Also a ceiling: a config may lower the limit, but a max_length of 512 still gives 256.
constexpr std::int64_t kMaxDecodingLength = 256;
constexpr std::string_view kModelName = "local/opus-mt-mul-en";

// Parse errors are rethrown with the path, which the JSON library's message lacks; read errors
// pass through as they are.
json read_json(const fs::path& path) {
  try {
    return json::parse(util::fs::read_file(path));
  } catch (const json::exception& e) {
    throw std::runtime_error("cannot parse " + path.string() + ": " + e.what());
  }
}

// A key that is present but null or not an integer counts as absent.
std::int64_t config_id(const json& config, const char* key, std::int64_t fallback) {
  return config.contains(key) && config[key].is_number_integer() ? config[key].get<std::int64_t>() : fallback;
}

class MarianTranslator final : public PieceTranslator {
 public:
  explicit MarianTranslator(const fs::path& dir)
      : encoder_(OnnxSession::open(dir / "encoder_model.onnx")),
        decoder_(OnnxSession::open(dir / "decoder_model.onnx")) {
    const json vocab = read_json(dir / "vocab.json");
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
      const auto id = it.value().get<std::int64_t>();
      source_ids_.emplace(it.key(), id);
      // JSON objects iterate in key order, not id order, so the table grows whenever a higher id
      // turns up. Ids the vocabulary skips keep an empty piece.
      if (id >= static_cast<std::int64_t>(target_pieces_.size()))
        target_pieces_.resize(static_cast<std::size_t>(id) + 1);
      target_pieces_[static_cast<std::size_t>(id)] = it.key();
    }
    const json config = std::filesystem::exists(dir / "config.json") ? read_json(dir / "config.json") : json::object();
    const auto id_of = [&](const char* piece, std::int64_t fallback) {
      auto it = source_ids_.find(piece);
      return it == source_ids_.end() ? fallback : it->second;
    };
    // The order matters: unk and start fall back to pad, so pad must be settled first. Without a
    // config entry or "<pad>" piece, pad is the last id, 99 for a table of 100.
    eos_id_ = config_id(config, "eos_token_id", id_of("</s>", 0));
    pad_id_ = config_id(config, "pad_token_id", id_of("<pad>", static_cast<std::int64_t>(target_pieces_.size()) - 1));
    unk_id_ = id_of("<unk>", pad_id_);
    start_id_ = config_id(config, "decoder_start_token_id", pad_id_);
    max_length_ = std::min(config_id(config, "max_length", kMaxDecodingLength), kMaxDecodingLength);
    // Checked at load, so an unsuitable export fails here and not in the first translation.
    for (const char* input : {"input_ids", "encoder_hidden_states", "encoder_attention_mask"}) {
      if (!decoder_->has_input(input)) throw OnnxError("decoder_model.onnx has no " + std::string(input) + " input");
    }
  }

  std::vector<std::string> translate(const std::vector<std::string>& source_pieces) const override {
    std::vector<std::int64_t> source;
    for (const auto& piece : source_pieces) {
      auto it = source_ids_.find(piece);
      source.push_back(it == source_ids_.end() ? unk_id_ : it->second);
    }
    source.push_back(eos_id_);
    // All ones, because a single sentence is sent without padding. The tensors are built from
    // pointers into these vectors, which must stay alive and unmoved during each run.
    const std::vector<std::int64_t> mask(source.size(), 1);
    const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(source.size())};

    std::vector<TensorInput> encoder_inputs = {{"input_ids", shape, source.data()}};
    if (encoder_->has_input("attention_mask")) encoder_inputs.push_back({"attention_mask", shape, mask.data()});
    const FloatTensor hidden = std::move(encoder_->run(encoder_inputs, {encoder_->output_names().front()}).front());

    std::vector<std::int64_t> target = {start_id_};
    std::vector<std::string> pieces;
    // `target` includes the start token, so a limit of 256 allows 256 generated tokens.
    while (static_cast<std::int64_t>(target.size()) <= max_length_) {
      // Rebuilt at each step, since push_back changes the length and may move the data.
      const std::vector<TensorInput> inputs = {
          {"input_ids", {1, static_cast<std::int64_t>(target.size())}, target.data()},
          {"encoder_hidden_states", hidden.shape, hidden.data.data()},
          {"encoder_attention_mask", shape, mask.data()},
      };
      const FloatTensor logits = std::move(decoder_->run(inputs, {decoder_->output_names().front()}).front());
      if (logits.shape.size() != 3) throw OnnxError("decoder_model.onnx gave logits of an unexpected shape");
      const auto width = static_cast<std::size_t>(logits.shape[2]);
      // Only the last position predicts the next token: with shape 1x3x100 its scores start at 200
      // of 300.
      const float* last = logits.data.data() + (logits.data.size() - width);
      std::int64_t best = -1;
      float best_score = -std::numeric_limits<float>::infinity();
      for (std::size_t id = 0; id < width; ++id) {
        if (static_cast<std::int64_t>(id) == pad_id_) continue;  // never generated
        // The first candidate is taken whatever its score; on a tie the lower id stays.
        if (best < 0 || last[id] > best_score) {
          best = static_cast<std::int64_t>(id);
          best_score = last[id];
        }
      }
      // `best` is still -1 when there was no id to choose besides pad.
      if (best < 0 || best == eos_id_) break;
      target.push_back(best);
      // An unknown token stays in `target` as context for later steps but adds nothing to the
      // output.
      if (best != unk_id_ && static_cast<std::size_t>(best) < target_pieces_.size()) {
        pieces.push_back(target_pieces_[static_cast<std::size_t>(best)]);
      }
    }
    return pieces;
  }

 private:
  std::shared_ptr<const OnnxSession> encoder_;
  std::shared_ptr<const OnnxSession> decoder_;
  std::unordered_map<std::string, std::int64_t> source_ids_;
  std::vector<std::string> target_pieces_;
  std::int64_t eos_id_ = 0;
  std::int64_t pad_id_ = 0;
  std::int64_t unk_id_ = 0;
  std::int64_t start_id_ = 0;
  std::int64_t max_length_ = kMaxDecodingLength;
};

}  // namespace

std::shared_ptr<PieceTranslator> load_marian_translator(const std::filesystem::path& model_dir) {
  if (!onnx_runtime_available()) {
    throw ModelUnavailableError(
        "LocalCTranslate2Expander requires the onnxruntime and sentencepiece libraries to be installed "
        "(this build has no ONNX Runtime)",
        std::string(kModelName), model_dir);
  }
  // config.json is not required here, as the constructor has fallbacks for its values.
  for (const char* name : {"encoder_model.onnx", "decoder_model.onnx", "vocab.json"}) {
    if (!fs::exists(model_dir / name)) {
      throw ModelUnavailableError("LocalCTranslate2Expander: no " + std::string(name) + " in " + model_dir.string() +
                                      " (the folder needs a Marian model exported to ONNX: encoder_model.onnx, "
                                      "decoder_model.onnx, vocab.json, config.json and the SentencePiece models)",
                                  std::string(kModelName), model_dir);
    }
  }
  return std::make_shared<MarianTranslator>(model_dir);
}

}  // namespace tovik::infer

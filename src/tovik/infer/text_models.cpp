/*
 * Turns a model id into a text embedder or a cross-encoder running on ONNX. Both go through
 * load_text_model(), which gets the files, opens the tokenizer and session, and settles the token
 * limit. A call then tokenizes its texts in slices, pads each slice into a Batch, runs the session
 * and reduces the output to one vector or one score per text. The loaded model is not changed
 * after construction, so calls share it without locking.
 */
#include "tovik/infer/text_models.h"

#include "tovik/infer/model_files.h"
#include "tovik/infer/onnx_runtime.h"
#include "tovik/infer/onnx_session.h"
#include "tovik/infer/tokenizer_json.h"
#include "tovik/util/fs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace tovik::infer {
namespace {

using nlohmann::json;

// Longest input the models are run with (their position tables allow at least this).
constexpr std::size_t kMaxLength = 512;
// Used by embed() when the caller gives no batch size.
constexpr std::size_t kDefaultBatch = 256;

// Order matters within a role: files at the top of the folder come before those under onnx/, and
// the plain model before its optimized and quantized forms. The role names are the keys used later
// with files.at() and read_json_or_empty().
const std::vector<ModelFile>& text_model_files() {
  static const std::vector<ModelFile> files = {
      {"model",
       {"model.onnx", "model_optimized.onnx", "model_quantized.onnx", "onnx/model.onnx", "onnx/model_optimized.onnx",
        "onnx/model_quantized.onnx"}},
      {"tokenizer", {"tokenizer.json"}},
      {"tokenizer_config", {"tokenizer_config.json"}, false},
      {"pooling", {"1_Pooling/config.json"}, false},
  };
  return files;
}

// A missing file and an unparsable one both give an empty object, so callers fall back to their
// defaults without telling the two apart.
json read_json_or_empty(const ModelFiles& files, const std::string& role) {
  if (!files.has(role)) return json::object();
  try {
    return json::parse(util::fs::read_file(files.at(role)));
  } catch (const std::exception&) {
    return json::object();  // an optional file that cannot be read changes nothing
  }
}

// The model's files, tokenizer and session, or ModelUnavailableError saying
// what is wrong and where.
struct LoadedTextModel {
  ModelFiles files;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::shared_ptr<const OnnxSession> session;
  std::size_t max_length = kMaxLength;
};

// The folder is left empty for an invalid id, because model_folder() would throw
// std::invalid_argument and hide the real message.
ModelUnavailableError unavailable(const std::string& model_id, const std::string& what, const std::string& why) {
  return ModelUnavailableError(what + " '" + model_id + "' cannot be loaded: " + why, model_id,
                               is_valid_model_id(model_id) ? model_folder(model_id) : std::filesystem::path());
}

// The model's files, fetched when missing; nothing is loaded.
ModelFiles text_model_files_of(const std::string& model_id, const std::string& what) {
  // Tested here so that a bad id is reported as ModelUnavailableError; locate_model_files() would
  // throw std::invalid_argument instead.
  if (!is_valid_model_id(model_id)) {
    throw unavailable(model_id, what, "a model id has the form '<org>/<name>' (letters, digits, '-', '_', '.')");
  }
  // Comes before locating the files, so a build that cannot run the model does not download it.
  if (!onnx_runtime_available()) throw unavailable(model_id, what, "this build has no ONNX Runtime");
  return locate_model_files(model_id, text_model_files(), what);
}

LoadedTextModel load_text_model(const std::string& model_id, const std::string& what) {
  // Binds the id and the kind of model for the messages below; the infer:: prefix reaches the
  // function this lambda hides.
  auto unavailable = [&](const std::string& why) { return infer::unavailable(model_id, what, why); };
  LoadedTextModel loaded{text_model_files_of(model_id, what), nullptr, nullptr, kMaxLength};
  try {
    loaded.tokenizer = Tokenizer::from_file(loaded.files.at("tokenizer"));
    loaded.session = OnnxSession::open(loaded.files.at("model"));
  } catch (const std::exception& e) {
    throw unavailable(std::string(e.what()) + ". Replace the files in " + loaded.files.folder.string() +
                      " with a working copy");
  }
  // Batch::inputs() passes input_ids unconditionally, so a model without it is refused at load
  // time rather than on the first run.
  if (!loaded.session->has_input("input_ids")) throw unavailable("the ONNX model has no input_ids input");
  // The tokenizer's own truncation length takes precedence; 0 stands for "not given" and leads to
  // the config file.
  std::size_t length = loaded.tokenizer->truncation_max_length().value_or(0);
  if (length == 0) {
    const json config = read_json_or_empty(loaded.files, "tokenizer_config");
    // Accepts only unsigned integers. A negative number, a float, or an integer too large for 64
    // bits, which the JSON parser stores as a float, counts as not given.
    if (config.contains("model_max_length") && config["model_max_length"].is_number_unsigned()) {
      length = config["model_max_length"].get<std::size_t>();
    }
  }
  // kMaxLength is both the default and the ceiling: 128 stays 128, 8192 becomes 512, and 0 becomes
  // 512.
  loaded.max_length = length == 0 ? kMaxLength : std::min(length, kMaxLength);
  return loaded;
}

// The output named `preferred` when the model has one, else its first output.
std::string output_of(const OnnxSession& session, const std::string& preferred) {
  const auto& names = session.output_names();
  return std::find(names.begin(), names.end(), preferred) != names.end() ? preferred : names.front();
}

// A batch of encodings padded to its longest member, as model inputs.
struct Batch {
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> mask;
  std::vector<std::int64_t> types;

  // Cells are stored row by row and padded on the right. Encodings of 3 and 5 tokens give 2 rows
  // by 5 columns: the second row starts at cell 5, and the first row's mask is 1 1 1 0 0. The type
  // ids of a row must not be longer than the columns, or they would run into the next row.
  Batch(const std::vector<Encoding>& encodings, TokenIdValue pad_id) {
    rows = static_cast<std::int64_t>(encodings.size());
    for (const auto& e : encodings) columns = std::max(columns, static_cast<std::int64_t>(e.ids.size()));
    const auto cells = static_cast<std::size_t>(rows * columns);
    ids.assign(cells, pad_id);
    mask.assign(cells, 0);
    types.assign(cells, 0);
    for (std::size_t r = 0; r < encodings.size(); ++r) {
      const auto offset = r * static_cast<std::size_t>(columns);
      std::copy(encodings[r].ids.begin(), encodings[r].ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(offset));
      std::copy(encodings[r].type_ids.begin(), encodings[r].type_ids.end(),
                types.begin() + static_cast<std::ptrdiff_t>(offset));
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(offset), encodings[r].ids.size(), 1);
    }
  }

  // The returned inputs point into this batch's vectors, so the batch must outlive the run. The
  // mask and type ids are added only when the model declares them, as the runtime rejects unknown
  // input names.
  std::vector<TensorInput> inputs(const OnnxSession& session) const {
    const std::vector<std::int64_t> shape = {rows, columns};
    std::vector<TensorInput> out = {{"input_ids", shape, ids.data()}};
    if (session.has_input("attention_mask")) out.push_back({"attention_mask", shape, mask.data()});
    if (session.has_input("token_type_ids")) out.push_back({"token_type_ids", shape, types.data()});
    return out;
  }
};

class OnnxTextEmbedding final : public TextEmbeddingModel {
 public:
  explicit OnnxTextEmbedding(LoadedTextModel loaded) : model_(std::move(loaded)) {
    const json pooling = read_json_or_empty(model_.files, "pooling");
    // CLS pooling applies only when it is switched on and mean pooling is not; with both set, or
    // no pooling file, the mean is used.
    cls_pooling_ = pooling.value("pooling_mode_cls_token", false) && !pooling.value("pooling_mode_mean_tokens", false);
  }

  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                        std::optional<std::size_t> batch_size) const override {
    // A batch size of 0 is raised to 1, since a step of 0 would keep the loop from advancing. With
    // the default, 600 texts run as 256, 256 and 88.
    const std::size_t step = std::max<std::size_t>(1, batch_size.value_or(kDefaultBatch));
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    for (std::size_t start = 0; start < texts.size(); start += step) {
      const std::size_t end = std::min(texts.size(), start + step);
      std::vector<Encoding> encodings;
      for (std::size_t i = start; i < end; ++i)
        encodings.push_back(model_.tokenizer->encode(texts[i], model_.max_length));
      embed_batch(Batch(encodings, model_.tokenizer->pad_id()), vectors);
    }
    return vectors;
  }

 private:
  // Appends one unit-length vector per row to `out`, in row order, which keeps embed()'s results
  // aligned with its texts across batches.
  void embed_batch(const Batch& batch, std::vector<std::vector<float>>& out) const {
    const auto outputs =
        model_.session->run(batch.inputs(*model_.session), {output_of(*model_.session, "last_hidden_state")});
    const FloatTensor& hidden = outputs.front();
    if (hidden.shape.size() == 2 && hidden.shape[0] == batch.rows) {  // already one vector per text
      const auto width = static_cast<std::size_t>(hidden.shape[1]);
      for (std::int64_t r = 0; r < batch.rows; ++r) {
        const auto* row = hidden.data.data() + static_cast<std::size_t>(r) * width;
        out.push_back(normalized(std::vector<float>(row, row + width)));
      }
      return;
    }
    // What remains must be one vector per token, shaped rows by columns by width; the indexing
    // below relies on exactly that layout.
    if (hidden.shape.size() != 3 || hidden.shape[0] != batch.rows || hidden.shape[1] != batch.columns) {
      throw OnnxError("unexpected embedding output shape from " + model_.files.at("model").string());
    }
    const auto width = static_cast<std::size_t>(hidden.shape[2]);
    const auto columns = static_cast<std::size_t>(batch.columns);
    for (std::size_t r = 0; r < static_cast<std::size_t>(batch.rows); ++r) {
      std::vector<double> sum(width, 0.0);
      double count = 0.0;
      for (std::size_t c = 0; c < columns; ++c) {
        // Padding cells carry no text, so they count neither in the sum nor in the divisor.
        if (batch.mask[r * columns + c] == 0) continue;
        const float* token = hidden.data.data() + (r * columns + c) * width;
        for (std::size_t d = 0; d < width; ++d) sum[d] += token[d];
        count += 1.0;
        // Stops after the first unmasked token. The sum then holds that token alone and count is
        // 1, so the division below returns it unchanged.
        if (cls_pooling_) break;
      }
      std::vector<float> pooled(width);
      // The lower bound on the divisor gives a row without tokens a zero vector instead of 0/0.
      for (std::size_t d = 0; d < width; ++d) pooled[d] = static_cast<float>(sum[d] / std::max(count, 1e-9));
      out.push_back(normalized(std::move(pooled)));
    }
  }

  // Scales to length 1, so (3, 4) becomes (0.6, 0.8). A vector with a norm of 1e-12 or less is
  // returned as it is, which avoids dividing by zero.
  static std::vector<float> normalized(std::vector<float> v) {
    double norm = 0.0;
    for (float x : v) norm += static_cast<double>(x) * x;
    norm = std::sqrt(norm);
    if (norm > 1e-12) {
      for (float& x : v) x = static_cast<float>(x / norm);
    }
    return v;
  }

  LoadedTextModel model_;
  bool cls_pooling_ = false;
};

class OnnxCrossEncoder final : public TextCrossEncoderModel {
 public:
  explicit OnnxCrossEncoder(LoadedTextModel loaded) : model_(std::move(loaded)) {}

  // Encodes the query anew with each document, as one pair cut to max_length, and returns raw
  // model outputs without mapping them to a fixed range.
  std::vector<double> rerank(const std::string& query, const std::vector<std::string>& documents) const override {
    std::vector<double> scores;
    scores.reserve(documents.size());
    for (std::size_t start = 0; start < documents.size(); start += kBatch) {
      const std::size_t end = std::min(documents.size(), start + kBatch);
      std::vector<Encoding> encodings;
      for (std::size_t i = start; i < end; ++i) {
        encodings.push_back(model_.tokenizer->encode_pair(query, documents[i], model_.max_length));
      }
      const Batch batch(encodings, model_.tokenizer->pad_id());
      const auto outputs = model_.session->run(batch.inputs(*model_.session), {output_of(*model_.session, "logits")});
      const FloatTensor& logits = outputs.front();
      if (logits.shape.empty() || logits.shape[0] != batch.rows) {
        throw OnnxError("unexpected cross-encoder output shape from " + model_.files.at("model").string());
      }
      // Rows are never zero here, because the loop body needs at least one document. With several
      // values per row the first is the score: 12 values for 4 rows give 3 per row, read at 0, 3,
      // 6 and 9.
      const std::size_t per_row = logits.data.size() / static_cast<std::size_t>(batch.rows);
      for (std::int64_t r = 0; r < batch.rows; ++r)
        scores.push_back(logits.data[static_cast<std::size_t>(r) * per_row]);
    }
    return scores;
  }

 private:
  static constexpr std::size_t kBatch = 64;
  LoadedTextModel model_;
};

}  // namespace

std::shared_ptr<TextEmbeddingModel> load_text_embedding(const std::string& model_id) {
  return std::make_shared<OnnxTextEmbedding>(load_text_model(model_id, "Embedding model"));
}

// Shares the id and runtime checks with loading, then drops the located paths; only the files on
// disk matter.
void fetch_text_embedding(const std::string& model_id) { text_model_files_of(model_id, "Embedding model"); }

std::shared_ptr<TextCrossEncoderModel> load_text_cross_encoder(const std::string& model_id) {
  return std::make_shared<OnnxCrossEncoder>(load_text_model(model_id, "Reranker model"));
}

}  // namespace tovik::infer

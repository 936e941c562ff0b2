#pragma once
// The optional second stage of retrieval: a cross-encoder model, run locally,
// scores every candidate's text against the query; the best `k` are kept in
// score order. Construction is cheap and loads nothing; the model loads on
// first use (rerank or model()), under a lock. A failed load is remembered and
// tried again only after a back-off, on a background thread: a query never
// waits for another thread's load or for a retry.
//
// A reranker is optional: when its model cannot be had (no ONNX Runtime in the
// build, model files neither on disk nor on the hub), each failed attempt logs
// one warning, and rerank hands back the first `k` candidates in their search
// order with their search scores, so queries go on without it.

#include "tovik/core/protocols.h"
#include "tovik/infer/lazy_model.h"
#include "tovik/infer/text_models.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::rerankers {

struct FastEmbedRerankerOptions {
  // Builds the runtime model from the model id; tests substitute their own.
  std::function<std::shared_ptr<infer::TextCrossEncoderModel>(const std::string&)> loader =
      infer::load_text_cross_encoder;
  // How long a failed load is remembered before the next attempt.
  std::chrono::steady_clock::duration retry_after = std::chrono::minutes(5);
};

class FastEmbedReranker final : public core::Reranker {
 public:
  static constexpr std::string_view DEFAULT_MODEL = "jinaai/jina-reranker-v2-base-multilingual";

  explicit FastEmbedReranker(std::string model_name = std::string(DEFAULT_MODEL),
                             FastEmbedRerankerOptions options = {});

  const std::string& model_name() const noexcept { return model_name_; }

  // The loaded cross-encoder, loading it on first use (waiting for a load in
  // progress); the load's error, or within the back-off the remembered one,
  // passes through. A warm-up thread calls only this.
  std::shared_ptr<infer::TextCrossEncoderModel> model() { return model_.get(); }

  // At most `k` copies of `hits`, highest cross-encoder score first (equal
  // scores keep their input order), each carrying its cross-encoder score.
  // Empty `hits` give an empty list without loading the model. Scoring errors
  // and a score count that differs from the hit count throw; an unavailable
  // model, or one that another thread is still loading, degrades as described above.
  std::vector<core::Hit> rerank(const std::string& query, const std::vector<core::Hit>& hits, int k) override;

 private:
  std::string model_name_;
  infer::LazyModel<infer::TextCrossEncoderModel> model_;
};

}  // namespace tovik::rerankers

/*
 * Reorders search hits by the scores a cross-encoder gives their texts. The constructor only hands
 * a loading function to model_; rerank asks model_ for the encoder and, when it gets none, returns
 * the leading hits as they came. With an encoder it sorts indexes instead of hits, so only the
 * hits that are kept get copied.
 */
#include "tovik/rerankers/fastembed_reranker.h"

#include "tovik/infer/model_files.h"
#include "tovik/util/log.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace tovik::rerankers {

// The loader's copy of the name comes from model_name_, since the parameter has been moved from by
// then. The exception is rethrown after logging so that model_ learns of the failure too.
FastEmbedReranker::FastEmbedReranker(std::string model_name, FastEmbedRerankerOptions options)
    : model_name_(std::move(model_name)),
      model_(
          [loader = std::move(options.loader), name = model_name_] {
            try {
              return loader(name);
            } catch (const infer::ModelUnavailableError& e) {
              util::log::get_logger("tovik.rerankers.fastembed_reranker")
                  .warning("Reranker model %s unavailable, results are not reranked: %s", name, e.what());
              throw;
            }
          },
          options.retry_after) {}

std::vector<core::Hit> FastEmbedReranker::rerank(const std::string& query, const std::vector<core::Hit>& hits, int k) {
  if (hits.empty()) return {};
  // For 3 hits, a k of -1 keeps 0 and a k of 10 keeps 3.
  const std::size_t keep = static_cast<std::size_t>(std::clamp<long long>(k, 0, static_cast<long long>(hits.size())));

  std::shared_ptr<infer::TextCrossEncoderModel> encoder;
  try {
    encoder = model_.get_without_waiting();
  } catch (const infer::ModelUnavailableError&) {  // the failed attempt logged it
  }
  if (!encoder) return {hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep)};

  std::vector<std::string> texts;
  texts.reserve(hits.size());
  for (const auto& hit : hits) texts.push_back(hit.text);
  const std::vector<double> scores = encoder->rerank(query, texts);
  // The sort below indexes scores by hit position, so a shorter list would be read past its end.
  if (scores.size() != hits.size()) {
    throw std::runtime_error("Reranker model " + model_name_ + " returned " + std::to_string(scores.size()) +
                             " scores for " + std::to_string(hits.size()) + " documents");
  }

  std::vector<std::size_t> order(hits.size());
  std::iota(order.begin(), order.end(), 0);
  // A NaN score ranks last (and keeps the comparison a strict weak order).
  const auto key = [&](std::size_t i) { return std::isnan(scores[i]) ? -HUGE_VAL : scores[i]; };
  // Scores of 0.2, NaN and 0.9 give the order 2, 0, 1.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  std::vector<core::Hit> ranked;
  ranked.reserve(keep);
  // The hit carries the raw score, so a NaN that makes the cut stays NaN and does not become
  // negative infinity.
  for (std::size_t i = 0; i < keep; ++i) ranked.push_back(hits[order[i]].with_score(scores[order[i]]));
  return ranked;
}

}  // namespace tovik::rerankers

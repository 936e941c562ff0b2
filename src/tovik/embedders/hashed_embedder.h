#pragma once
// The built-in, weight-free embedding model "tovik/hashed-ngrams-384", for
// machines without model files (air-gapped installs, CI, the demo). It is
// selected by its model id like any other model and recorded as such, so its
// vectors never mix with a real model's.
//
// How a text becomes a vector (this is the model: changing any step changes
// every stored vector, so it must stay as it is):
//  1. Words are maximal runs of letters, combining marks and digits (Unicode
//     general categories L, M, N), case-folded code point by code point;
//     everything else separates words ("chunk_documents" is two words). A text
//     without such runs uses its runs of non-space characters instead.
//  2. Features, each with a weight:
//     - every distinct word, weight 1 + ln(count);
//     - every distinct pair of adjacent words, weight 0.5 * (1 + ln(count));
//     - the character 3-, 4- and 5-grams of each distinct word framed as
//       "<word>", each with the word's weight divided by the square root of the
//       word's number of n-grams, so a word's spelling weighs as much as the
//       word itself and shared stems, prefixes and suffixes bring texts close.
//  3. Each feature is hashed (64-bit FNV-1a over its kind and code points,
//     then a 64-bit finaliser) to one of 384 dimensions, with the hash's top
//     bit as its sign, and its weight is added there.
//  4. The vector is scaled to unit length. A text with no features at all
//     (empty or white space only) gets one fixed unit vector.
// Deterministic across runs, machines and threads; no state, so thread-safe.

#include "tovik/core/protocols.h"

#include <string>
#include <string_view>
#include <vector>

namespace tovik::embedders {

class HashedEmbedder final : public core::Embedder {
 public:
  static constexpr std::string_view MODEL_ID = "tovik/hashed-ngrams-384";
  static constexpr int DIMENSION = 384;

  // True for the model id this embedder implements; an embedder factory asks
  // this before resolving a model id to model files.
  static bool handles(std::string_view model_id) noexcept { return model_id == MODEL_ID; }

  HashedEmbedder() = default;

  const std::string& model_name() const noexcept { return model_name_; }
  int dimension() override { return DIMENSION; }
  std::vector<core::Vector> embed(const std::vector<std::string>& texts) override;

  // The vector of one text.
  static core::Vector embed_text(std::string_view text);

 private:
  std::string model_name_{MODEL_ID};
};

}  // namespace tovik::embedders

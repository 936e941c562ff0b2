#pragma once
// The stages of a tokenizer.json pipeline, each built from its JSON object:
// normalisers (text -> text), pre-tokenisers (text -> pieces) and models
// (piece -> token ids). Offsets are not tracked: only ids are needed here.
// Internal to the tokenizer; include tokenizer_json.h instead.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::infer {

using TokenIdValue = std::int64_t;

// A tokenizer file that cannot be read, or uses a part this reader lacks.
class TokenizerFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string text) const = 0;
};

// One piece of pre-tokenised text. `first` marks the piece that begins the
// whole input (some pre-tokenisers treat it differently).
struct PreToken {
  std::string text;
  bool first = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual std::vector<PreToken> split(std::vector<PreToken> pieces) const = 0;
};

class TokenModel {
 public:
  virtual ~TokenModel() = default;
  // Appends the ids of one pre-tokenised piece.
  virtual void tokenize(std::string_view piece, std::vector<TokenIdValue>& out) const = 0;
  virtual std::optional<TokenIdValue> token_to_id(std::string_view token) const = 0;
};

// Null JSON gives nullptr (no stage). Unknown types throw TokenizerFormatError.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& spec);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& spec);
std::unique_ptr<TokenModel> make_token_model(const nlohmann::json& spec);

}  // namespace tovik::infer

#pragma once
// A text tokenizer read from a "tokenizer.json" file: added (special) tokens,
// normaliser, pre-tokeniser, a WordPiece, Unigram or byte-level BPE model and
// a post-processor, giving the ids a transformer model takes. Immutable once
// loaded; safe to use from several threads.

#include "tovik/infer/tokenizer_parts.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::infer {

struct Encoding {
  std::vector<TokenIdValue> ids;
  std::vector<TokenIdValue> type_ids;  // 0 for the first sequence, 1 (or as the template says) for the second
};

class Tokenizer {
 public:
  // Throws TokenizerFormatError naming the file when it cannot be read or uses
  // a part this reader lacks.
  static std::shared_ptr<const Tokenizer> from_file(const std::filesystem::path& path);
  static std::shared_ptr<const Tokenizer> from_json(std::string_view text);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The ids of `text` with the post-processor's special tokens, cut (before
  // the special tokens are added) so the result holds at most `max_length` ids.
  // Ill-formed UTF-8 is read with replacement characters.
  Encoding encode(std::string_view text, std::optional<std::size_t> max_length = std::nullopt) const;
  // The same for a pair, cutting the longer sequence first.
  Encoding encode_pair(std::string_view first, std::string_view second,
                       std::optional<std::size_t> max_length = std::nullopt) const;

  // The file's own truncation length, if it sets one.
  std::optional<std::size_t> truncation_max_length() const { return truncation_max_length_; }
  // The padding id: the file's padding settings, else the id of a usual pad token, else 0.
  TokenIdValue pad_id() const { return pad_id_; }
  std::optional<TokenIdValue> token_to_id(std::string_view token) const;

 private:
  struct AddedToken;
  struct Template;
  Tokenizer();
  // Model ids of one sequence, without special tokens.
  std::vector<TokenIdValue> tokenize(std::string_view text) const;
  Encoding finish(std::vector<TokenIdValue> first, std::optional<std::vector<TokenIdValue>> second,
                  std::optional<std::size_t> max_length) const;

  std::vector<AddedToken> added_;
  std::array<bool, 256> added_first_bytes_{};  // bytes an added token can start with
  std::unique_ptr<Normalizer> normalizer_;
  std::unique_ptr<PreTokenizer> pre_tokenizer_;
  std::unique_ptr<TokenModel> model_;
  std::unique_ptr<Template> single_;
  std::unique_ptr<Template> pair_;
  std::optional<std::size_t> truncation_max_length_;
  TokenIdValue pad_id_ = 0;
};

}  // namespace tovik::infer

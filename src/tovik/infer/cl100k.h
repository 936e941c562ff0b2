#pragma once
// The "cl100k_base" byte-pair encoding: text -> token ids exactly as the public
// reference encodes it, plus counting and decoding.
//
// Text is first cut into pieces by the encoding's pre-tokeniser (contractions,
// letter runs with one leading non-letter, digit groups of at most three,
// punctuation runs, white-space runs), then each piece is merged by rank.
// Input is UTF-8; bytes that are not well-formed UTF-8 are kept and encoded as
// single-byte tokens, so decode(encode(s)) == s for every byte string.
// Special tokens ("<|endoftext|>" and the like) are not recognised: their text
// encodes as ordinary text, which is what counting document text needs.

#include "tovik/infer/bpe.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::infer {

// The rank file cannot be found, read or parsed.
class TokenizerDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Cl100kEncoding {
 public:
  // Loads ranks from a tiktoken rank file (one "<base64 bytes> <rank>" per
  // line, ranks 0..n-1 each once). Throws TokenizerDataError naming the file.
  static std::shared_ptr<const Cl100kEncoding> load(const std::filesystem::path& ranks_file);

  // The process-wide encoding from default_ranks_path(), loaded on first use
  // under a lock; a failed load throws and is retried by the next call.
  static std::shared_ptr<const Cl100kEncoding> shared();

  // <deps dir>/tokenizer/cl100k_base.tiktoken, where the deps dir is the
  // environment variable TOVIK_DEPS_DIR, else the folder chosen at build time.
  static std::filesystem::path default_ranks_path();

  explicit Cl100kEncoding(BpeRanks ranks);
  ~Cl100kEncoding();
  Cl100kEncoding(const Cl100kEncoding&) = delete;
  Cl100kEncoding& operator=(const Cl100kEncoding&) = delete;

  std::vector<TokenId> encode(std::string_view text) const;
  std::size_t count_tokens(std::string_view text) const;
  // Concatenated bytes of the tokens. Throws std::out_of_range for an id that is
  // not an ordinary token of the encoding.
  std::string decode(const std::vector<TokenId>& ids) const;

  const BpeRanks& ranks() const noexcept { return ranks_; }

 private:
  class MergeCache;
  // Appends the tokens of one piece to `out` (at most piece.size() of them) and
  // returns their number.
  std::size_t piece_tokens(std::string_view piece, TokenId* out) const;

  BpeRanks ranks_;
  // Pieces that are no token as a whole repeat (identifiers, long words), and
  // merging them costs dozens of lookups; their results are kept here.
  std::unique_ptr<MergeCache> cache_;
};

// The pre-tokeniser alone: the pieces `text` is cut into, in order, covering it
// exactly. Exposed for tests and diagnostics.
std::vector<std::string_view> cl100k_pieces(std::string_view text);

}  // namespace tovik::infer

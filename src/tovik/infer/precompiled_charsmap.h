#pragma once
// SentencePiece's compiled normalisation rules ("precompiled_charsmap"): a
// double-array trie from UTF-8 sequences to replacement text. A blob is a
// little-endian uint32 trie size in bytes, the trie's 32-bit units, then the
// NUL-terminated replacements the trie's values point into.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::infer {

class PrecompiledCharsmap {
 public:
  // Throws TokenizerFormatError for a blob that is cut short or points outside itself.
  explicit PrecompiledCharsmap(std::string_view blob);

  // Grapheme by grapheme: a grapheme shorter than 6 bytes whose bytes begin
  // with a rule is replaced whole; otherwise each code point with a rule is
  // replaced and the others kept.
  std::string normalize(std::string_view text) const;

  // The replacement of the shortest rule that `chunk` begins with, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

}  // namespace tovik::infer

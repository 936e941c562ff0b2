/*
 * Rewrites text by looking up byte sequences in a double-array trie whose leaves hold offsets into
 * a block of NUL-terminated replacements. The constructor decodes the blob into units_ and
 * replacements_, which then stay unchanged; normalize() splits text into graphemes and asks
 * transform() for each replacement.
 */
#include "tovik/infer/precompiled_charsmap.h"

#include "tovik/infer/tokenizer_parts.h"
#include "tovik/infer/unicode_chars.h"

#include <cstring>

namespace tovik::infer {
namespace {

// Darts-clone unit layout.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
// Drops bit 31, leaving the offset a leaf holds.
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1U << 31) - 1); }
// Keeps bit 31 along with the label byte, so a unit with that bit set never equals an input byte.
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1U << 31) | 0xFF); }
// Bit 9 selects the scale: when set, 512 >> 6 = 8, so the offset is shifted left by 8 more bits.
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }

}  // namespace

PrecompiledCharsmap::PrecompiledCharsmap(std::string_view blob) {
  if (blob.size() < 4) throw TokenizerFormatError("precompiled_charsmap is too short");
  std::uint32_t trie_size = 0;
  // Reads from the highest byte down: 08 00 00 00 gives 8, which is two units.
  for (int i = 3; i >= 0; --i)
    trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(i)]);
  if (trie_size % 4 != 0 || trie_size > blob.size() - 4)
    throw TokenizerFormatError("precompiled_charsmap has a bad trie size");
  units_.resize(trie_size / 4);
  for (std::size_t i = 0; i < units_.size(); ++i) {
    std::uint32_t unit = 0;
    for (int b = 3; b >= 0; --b)
      unit = (unit << 8) | static_cast<unsigned char>(blob[4 + i * 4 + static_cast<std::size_t>(b)]);
    units_[i] = unit;
  }
  replacements_ = std::string(blob.substr(4 + trie_size));
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
  if (units_.empty()) return std::nullopt;
  std::size_t node = offset_of(units_[0]);
  for (const char ch : chunk) {
    const auto label = static_cast<unsigned char>(ch);
    node ^= label;
    if (node >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[node];
    if (label_of(unit) != label) return std::nullopt;
    // Moves to the base of this node's children; if the unit has a leaf, its value sits exactly
    // there.
    node ^= offset_of(unit);
    if (node >= units_.size()) return std::nullopt;
    if (has_leaf(unit)) {
      const std::size_t at = value_of(units_[node]);
      if (at >= replacements_.size()) return std::nullopt;
      // Stops at the replacement's NUL, or at the string's own terminator for an unterminated last
      // one.
      const std::size_t length = std::strlen(replacements_.c_str() + at);
      return std::string_view(replacements_).substr(at, length);
    }
  }
  return std::nullopt;
}

std::string PrecompiledCharsmap::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  unicode::for_each_grapheme(text, [&](std::string_view grapheme) {
    if (grapheme.size() < 6) {
      if (auto replaced = transform(grapheme)) {
        out += *replaced;
        return;
      }
    }
    std::size_t pos = 0;
    while (pos < grapheme.size()) {
      const std::size_t start = pos;
      unicode::next(grapheme, pos);
      const std::string_view one = grapheme.substr(start, pos - start);
      if (auto replaced = transform(one)) {
        out += *replaced;
      } else {
        out += one;
      }
    }
  });
  return out;
}

}  // namespace tovik::infer

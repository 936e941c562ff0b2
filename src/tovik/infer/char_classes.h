#pragma once
// Unicode character classes that tokenisers split text by, with a UTF-8 step
// decoder for their hot loops. Lookups are two table reads, built once per process.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovik::infer {

enum class CharClass : std::uint8_t {
  other = 0,
  letter = 1,  // general category L (Lu, Ll, Lt, Lm, Lo)
  number = 2,  // general category N (Nd, Nl, No)
  space = 3,   // Unicode White_Space
};

// Read-only after construction; safe to share between threads.
class CharClassTable {
 public:
  // The process-wide table (built on first use).
  static const CharClassTable& instance();

  CharClass of(char32_t cp) const noexcept {
    if (cp < 0x80) return static_cast<CharClass>(ascii_[cp]);
    if (cp > 0x10FFFF) return CharClass::other;
    return static_cast<CharClass>(blocks_[(static_cast<std::size_t>(stage1_[cp >> 8]) << 8) | (cp & 0xFF)]);
  }

 private:
  CharClassTable();
  std::uint8_t ascii_[0x80];
  std::vector<std::uint16_t> stage1_;  // code point >> 8 -> block number
  std::vector<std::uint8_t> blocks_;   // 256 classes per distinct block
};

// Code point that stands for a byte which does not start a well-formed UTF-8
// sequence; it is outside Unicode, so it classifies as `other`.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point at `p` (p < end) into `cp` and returns its length in
// bytes. A malformed, overlong, surrogate or truncated sequence yields
// kInvalidCodePoint with length 1, so every byte of the input is consumed once.
inline std::size_t decode_utf8_step(const unsigned char* p, const unsigned char* end, char32_t& cp) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && cont(p[1])) {
      cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && cont(p[1]) && cont(p[2])) {
      const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        cp = c;
        return 3;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && cont(p[1]) && cont(p[2]) && cont(p[3])) {
      const char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        return 4;
      }
    }
  }
  cp = kInvalidCodePoint;
  return 1;
}

}  // namespace tovik::infer

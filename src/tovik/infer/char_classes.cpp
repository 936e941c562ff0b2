#include "tovik/infer/char_classes.h"

#include <unicode/uchar.h>

#include <cstring>
#include <map>
#include <string>

namespace tovik::infer {
namespace {

// Unicode White_Space, listed because it has been stable for many Unicode
// versions and the general categories alone do not give it (tab, line feed…).
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Letters and numbers new in Unicode 16.0, unassigned in the ICU this builds
// against. The reference encoding classifies by Unicode 16, so these are added.
struct Added {
  char32_t first, last;
  CharClass cls;
};
constexpr Added kUnicode16Additions[] = {
    {0x1C89, 0x1C8A, CharClass::letter},   {0xA7CB, 0xA7CD, CharClass::letter},
    {0xA7DA, 0xA7DC, CharClass::letter},   {0x105C0, 0x105F3, CharClass::letter},
    {0x10D40, 0x10D49, CharClass::number}, {0x10D4A, 0x10D65, CharClass::letter},
    {0x10D6F, 0x10D85, CharClass::letter}, {0x10EC2, 0x10EC4, CharClass::letter},
    {0x11380, 0x11389, CharClass::letter}, {0x1138B, 0x1138B, CharClass::letter},
    {0x1138E, 0x1138E, CharClass::letter}, {0x11390, 0x113B5, CharClass::letter},
    {0x113B7, 0x113B7, CharClass::letter}, {0x113D1, 0x113D1, CharClass::letter},
    {0x113D3, 0x113D3, CharClass::letter}, {0x116D0, 0x116E3, CharClass::number},
    {0x11BC0, 0x11BE0, CharClass::letter}, {0x11BF0, 0x11BF9, CharClass::number},
    {0x13460, 0x143FA, CharClass::letter}, {0x16100, 0x1611D, CharClass::letter},
    {0x16130, 0x16139, CharClass::number}, {0x16D40, 0x16D6C, CharClass::letter},
    {0x16D70, 0x16D79, CharClass::number}, {0x18CFF, 0x18CFF, CharClass::letter},
    {0x1CCF0, 0x1CCF9, CharClass::number}, {0x1E5D0, 0x1E5ED, CharClass::letter},
    {0x1E5F0, 0x1E5F0, CharClass::letter}, {0x1E5F1, 0x1E5FA, CharClass::number},
    {0x2EBF0, 0x2EE5D, CharClass::letter},
};

CharClass classify(char32_t cp) {
  if (is_white_space(cp)) return CharClass::space;
  if (u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) {
    for (const Added& a : kUnicode16Additions) {
      if (cp >= a.first && cp <= a.last) return a.cls;
    }
  }
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return CharClass::letter;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return CharClass::number;
    default:
      return CharClass::other;
  }
}

}  // namespace

const CharClassTable& CharClassTable::instance() {
  static const CharClassTable table;
  return table;
}

CharClassTable::CharClassTable() : stage1_(0x110000 >> 8) {
  for (char32_t cp = 0; cp < 0x80; ++cp) ascii_[cp] = static_cast<std::uint8_t>(classify(cp));
  // Most 256-code-point blocks are alike (unassigned planes, CJK, Hangul), so
  // identical blocks are stored once.
  std::map<std::string, std::uint16_t> seen;
  std::string block(256, '\0');
  for (std::size_t b = 0; b < stage1_.size(); ++b) {
    for (std::size_t i = 0; i < 256; ++i) block[i] = static_cast<char>(classify(static_cast<char32_t>((b << 8) | i)));
    auto [it, inserted] = seen.emplace(block, static_cast<std::uint16_t>(seen.size()));
    if (inserted) blocks_.insert(blocks_.end(), block.begin(), block.end());
    stage1_[b] = it->second;
  }
}

}  // namespace tovik::infer

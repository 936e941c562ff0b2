/*
 * Splits UTF-8 text into words in one pass and joins the distinct ones into a quoted OR
 * expression.
 */
#include "tovik/vecdb/fts_query.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <unordered_set>

namespace tovik::vecdb {

namespace {

bool is_word_char(UChar32 c) {
  if (c < 0) return false;  // ill-formed UTF-8 separates words
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0;
}

}  // namespace

std::string fts_match_expression(std::string_view text) {
  std::string expression;
  std::unordered_set<std::string> seen;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // Words are compared byte for byte, so "Cat cat cat" gives "Cat" OR "cat".
    if (seen.insert(word).second) {
      if (!expression.empty()) expression += " OR ";
      // Words hold no quote character, so quoting needs no escaping.
      expression += '"';
      expression += word;
      expression += '"';
    }
    word.clear();
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // Advances i past one whole character and sets c negative on ill-formed input.
    U8_NEXT(bytes, i, length, c);
    if (is_word_char(c)) {
      word.append(text.data() + start, static_cast<std::size_t>(i - start));
    } else {
      flush();
    }
  }
  // A word that ends the text has no separator after it to flush it.
  flush();
  return expression;
}

}  // namespace tovik::vecdb

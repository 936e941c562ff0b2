/*
 * Cuts one text into list items by a ListRule: the separator splits first, whitespace optionally
 * splits again, and one shared step drops blanks and trims.
 */
#include "tovik/util/text_list.h"

#include "tovik/util/text.h"

namespace tovik::util::text {

std::vector<std::string> split_list(std::string_view text, const ListRule& rule) {
  std::vector<std::string> items;
  const auto add = [&](std::string_view piece) {
    // Blankness is judged after strip() even when trimming is off.
    if (!rule.keep_empty && strip(piece).empty()) return;
    items.emplace_back(rule.trim ? strip(piece) : piece);
  };
  for (const std::string_view piece : split(text, rule.separator)) {
    if (!rule.whitespace_separates) {
      add(piece);
      continue;
    }
    for (const std::string_view word : split_whitespace(piece)) add(word);
  }
  return items;
}

}  // namespace tovik::util::text

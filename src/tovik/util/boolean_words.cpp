/*
 * Matches a whole text, lower-cased and trimmed if the set asks, against the yes words first and
 * then the no words.
 */
#include "tovik/util/boolean_words.h"

#include <algorithm>
#include <string>

#include "tovik/util/text.h"

namespace tovik::util::text {

std::optional<bool> read_boolean(std::string_view text, const BooleanWords& words) {
  const std::string word = ascii_lower(words.trim ? strip(text) : text);
  const auto among = [&word](std::span<const std::string_view> set) {
    return std::find(set.begin(), set.end(), word) != set.end();
  };
  if (among(words.yes)) return true;
  if (among(words.no)) return false;
  return std::nullopt;
}

// An unrecognised word gives nullopt, which compares unequal to true, so it counts as not yes.
bool is_yes(std::string_view text, const BooleanWords& words) { return read_boolean(text, words) == true; }

}  // namespace tovik::util::text

/*
 * Joins decoded pairs in their given order, duplicates included; an empty list gives an empty
 * string.
 */
#include "tovik/azure/url.h"

namespace tovik::azure {

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

}  // namespace tovik::azure

/*
 * Hashes a slug to a fixed starting id, then probes upward until the caller's predicate reports a
 * free one. The same slug and the same assigned ids always give the same result.
 */
#include "tovik/factory/ephemeral_id.h"

#include "tovik/config/registry.h"
#include "tovik/util/hash.h"

#include <stdexcept>

namespace tovik::factory {

std::string detail::_ephemeral_id(std::string_view slug) {
  const std::string hex = util::hash::sha256_hex(slug);
  // Four hex digits give 0 to 65535: "03e9" is 1001, which becomes id 1.
  const int first_two_bytes = std::stoi(hex.substr(0, 4), nullptr, 16);
  return config::format_project_id(first_two_bytes % 1000);
}

std::string ephemeral_id_avoiding(std::string_view slug, const std::function<bool(const std::string&)>& is_assigned) {
  const int start = std::stoi(detail::_ephemeral_id(slug));
  // Visits each id at most once; from 998 the order is 998, 999, 0.
  for (int step = 0; step < 1000; ++step) {
    std::string candidate = config::format_project_id((start + step) % 1000);
    if (!is_assigned(candidate)) return candidate;
  }
  throw std::runtime_error("every project id from 000 to 999 is assigned");
}

}  // namespace tovik::factory

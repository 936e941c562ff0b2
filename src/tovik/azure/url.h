#pragma once
// Percent-encoding for request paths, queries and form bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::azure {

// Every byte outside A-Z a-z 0-9 "-._~" (and '/' when `keep_slash`) as %XX.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// "a=1&b=2" with names and values percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tovik::azure

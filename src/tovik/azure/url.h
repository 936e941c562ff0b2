#pragma once
// Percent-encoding for request paths, queries and form bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovik/util/http.h"

namespace tovik::azure {

// Every byte outside A-Z a-z 0-9 "-._~" (and '/' when `keep_slash`) as %XX.
using util::http::percent_encode;

// "a=1&b=2" with names and values percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tovik::azure

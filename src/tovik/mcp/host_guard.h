#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::mcp {

// True when `value` (a Host header such as "localhost:8080", or an Origin such as
// "http://localhost:8080") equals one of `allowed`, ignoring case. An entry ending in ":*"
// accepts any port, and no port at all.
bool matches_allowed(std::string_view value, const std::vector<std::string>& allowed);

}  // namespace tovik::mcp

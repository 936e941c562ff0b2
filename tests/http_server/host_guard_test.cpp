#include "tovik/http_server/host_guard.h"

#include <gtest/gtest.h>

namespace tovik::http_server {
namespace {

TEST(MatchesAllowed, ExactEntriesAndAnyPortWildcards) {
  const std::vector<std::string> allowed = {"127.0.0.1:*", "localhost:8080", "[::1]:*", "tovik.example.com",
                                            "http://localhost:*"};
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.10:8080", false},
      {"127.0.0.1.evil.com:8080", false},
      {"LOCALHOST:8080", true},
      {"localhost:8081", false},
      {"localhost", false},
      {"[::1]:9000", true},
      {"[::1]", true},
      {"::1:9000", false},
      {"tovik.example.com", true},
      {"tovik.example.com:443", false},
      {"evil.example:8080", false},
      {"", false},
      {"http://localhost:3000", true},
      {"http://localhost", true},
      {"https://localhost:3000", false},
      {"http://localhost.evil:3000", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(matches_allowed(value, allowed), expected) << value;
  // An empty list allows nothing, not everything.
  EXPECT_FALSE(matches_allowed("localhost:8080", {}));
}

}  // namespace
}  // namespace tovik::http_server

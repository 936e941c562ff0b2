#pragma once
// Where the grant map lives and how long a loaded copy is trusted, from the
// TOVIK_AUTHZ_ variables.

#include <optional>
#include <string>

namespace tovik::authz {

inline constexpr int DEFAULT_TTL_SECONDS = 60;
inline constexpr int MIN_TTL_SECONDS = 5;

struct AuthzConfig {
  bool enabled = false;  // gates the request-path resolver only
  std::string table_name = "tovikauthz";
  std::optional<std::string> account_url{};
  std::optional<std::string> connection_string{};  // holds a credential: never written anywhere
  int ttl_seconds = DEFAULT_TTL_SECONDS;

  // Whether a table backend is configured at all.
  bool has_backend() const { return account_url.has_value() || connection_string.has_value(); }

  // TOVIK_AUTHZ_TTL (integer, else 60; at least 5), TOVIK_AUTHZ_ENABLED (truthy),
  // TOVIK_AUTHZ_TABLE (trimmed; the default only when unset),
  // TOVIK_AUTHZ_ACCOUNT_URL and TOVIK_AUTHZ_CONNECTION_STRING (trimmed; blank is none).
  static AuthzConfig from_env();

  bool operator==(const AuthzConfig&) const = default;
};

}  // namespace tovik::authz

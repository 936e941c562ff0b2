#include "tovik/server/transport_setup.h"

#include "tovik/util/http.h"
#include "tovik/util/text.h"

namespace tovik::server {

std::optional<std::string> auth_preflight(std::string_view host, bool has_verifier, bool allow_anonymous) {
  if (has_verifier || util::http::is_loopback_host(host) || allow_anonymous) return std::nullopt;
  return "Refusing to start an UNAUTHENTICATED HTTP server on " + std::string(host) +
         " (reachable from the network). Configure TOVIK_API_KEYS (TOVIK_AUTH_MODE=api-key), or pass "
         "--allow-anonymous / set TOVIK_ALLOW_ANONYMOUS=1 to run open behind a trusted boundary.";
}

bool anonymous_opt_in(bool flag, const std::optional<std::string>& env_value) {
  if (flag) return true;
  if (!env_value) return false;
  const std::string value = util::text::ascii_lower(*env_value);
  return value == "1" || value == "true" || value == "yes";
}

std::vector<std::string> parse_allowed_hosts(const std::optional<std::string>& env_value) {
  std::vector<std::string> hosts;
  if (!env_value) return hosts;
  for (const auto piece : util::text::split(*env_value, ",")) {
    const auto trimmed = util::text::strip(piece);
    if (!trimmed.empty()) hosts.emplace_back(trimmed);
  }
  return hosts;
}

TransportSecurity transport_security(std::string_view host, const std::vector<std::string>& extra_hosts,
                                     bool has_verifier) {
  TransportSecurity security;
  security.dns_rebinding_protection = !extra_hosts.empty() || util::http::is_loopback_host(host) || !has_verifier;
  security.allowed_hosts = extra_hosts;
  for (const char* loopback : {"127.0.0.1:*", "localhost:*", "[::1]:*"}) security.allowed_hosts.emplace_back(loopback);
  security.allowed_origins = {"http://127.0.0.1:*", "http://localhost:*", "http://[::1]:*"};
  return security;
}

}  // namespace tovik::server

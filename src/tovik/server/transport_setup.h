#pragma once

// Decisions the server makes before it serves over HTTP: whether an unauthenticated bind may
// start, and the Host/Origin allow-lists. Which bind hosts count as loopback is
// util::http::is_loopback_host's answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::server {

// Nothing when it is safe to start; otherwise the refusal text. Safe means a token verifier is
// active, the bind is loopback, or the operator opted in to anonymous access.
std::optional<std::string> auth_preflight(std::string_view host, bool has_verifier, bool allow_anonymous);

// The anonymous opt-in: the flag, or TOVIK_ALLOW_ANONYMOUS lower-cased (not trimmed) equal to
// "1", "true" or "yes".
bool anonymous_opt_in(bool flag, const std::optional<std::string>& env_value);

// TOVIK_ALLOWED_HOSTS split at ",", each piece trimmed, empty pieces dropped, order kept.
std::vector<std::string> parse_allowed_hosts(const std::optional<std::string>& env_value);

struct TransportSecurity {
  bool dns_rebinding_protection = false;
  std::vector<std::string> allowed_hosts{};
  std::vector<std::string> allowed_origins{};
};

// Protection is on when extra hosts are configured, the bind is loopback, or no token verifier
// guards the server (an anonymous server must not be reachable through a rebound name). Allowed
// hosts are the extras followed by the loopback names with any port; origins are the loopback
// ones only.
TransportSecurity transport_security(std::string_view host, const std::vector<std::string>& extra_hosts,
                                     bool has_verifier);

}  // namespace tovik::server

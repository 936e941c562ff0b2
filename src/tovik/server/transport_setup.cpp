/*
 * Decides, from plain values and without touching a socket, whether an HTTP bind may start and
 * which Host and Origin values it accepts. The opt-in fits the preflight's last parameter, and the
 * parsed host list fits the extras of the allow-lists.
 */
#include "tovik/server/transport_setup.h"

#include "tovik/util/boolean_words.h"
#include "tovik/util/http.h"
#include "tovik/util/text.h"
#include "tovik/util/text_list.h"

namespace tovik::server {

std::optional<std::string> auth_preflight(std::string_view host, bool has_verifier, bool allow_anonymous) {
  if (has_verifier || util::http::is_loopback_host(host) || allow_anonymous) return std::nullopt;
  return "Refusing to start an UNAUTHENTICATED HTTP server on " + std::string(host) +
         " (reachable from the network). Configure TOVIK_API_KEYS (TOVIK_AUTH_MODE=api-key), or pass "
         "--allow-anonymous / set TOVIK_ALLOW_ANONYMOUS=1 to run open behind a trusted boundary.";
}

bool anonymous_opt_in(bool flag, const std::optional<std::string>& env_value) {
  if (flag) return true;
  return env_value && util::text::is_yes(*env_value, util::text::OPT_IN_WORDS);
}

std::vector<std::string> parse_allowed_hosts(const std::optional<std::string>& env_value) {
  // An unset variable counts as no extra hosts, so it does not switch protection on by itself.
  if (!env_value) return {};
  return util::text::split_list(*env_value);
}

TransportSecurity transport_security(std::string_view host, const std::vector<std::string>& extra_hosts,
                                     bool has_verifier) {
  TransportSecurity security;
  // Off in just one case: a verifier is active, the bind is not loopback and no extra hosts are
  // given.
  security.dns_rebinding_protection = !extra_hosts.empty() || util::http::is_loopback_host(host) || !has_verifier;
  security.allowed_hosts = extra_hosts;
  // Appends to the extras, so the assignment above must come first; one extra host gives four
  // entries.
  for (const char* loopback : {"127.0.0.1:*", "localhost:*", "[::1]:*"}) security.allowed_hosts.emplace_back(loopback);
  security.allowed_origins = {"http://127.0.0.1:*", "http://localhost:*", "http://[::1]:*"};
  return security;
}

}  // namespace tovik::server

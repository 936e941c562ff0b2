/*
 * Decides whether a request's Host and Origin headers are on a listener's lists. check_host tries
 * each header against its list through matches_allowed, which compares entry by entry. An empty
 * list matches nothing, so a loopback policy needs with_loopback_defaults applied before it is
 * used.
 */
#include "tovik/http_server/host_guard.h"

#include <algorithm>

namespace tovik::http_server {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Folds ASCII letters only, so the result does not depend on the locale.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool matches(std::string_view value, std::string_view pattern) {
  constexpr std::string_view kAnyPort = ":*";
  if (pattern.size() < kAnyPort.size() || pattern.substr(pattern.size() - kAnyPort.size()) != kAnyPort) {
    return equal_ignoring_case(value, pattern);
  }
  const std::string_view base = pattern.substr(0, pattern.size() - kAnyPort.size());
  if (equal_ignoring_case(value, base)) return true;
  // The length test demands at least one character after the colon and keeps value[base.size()] in
  // range. For "localhost:8080" against "localhost:*", the base has 9 characters, value[9] is the
  // colon and "8080" is the port; "localhost:" fails.
  return value.size() > base.size() + 1 && equal_ignoring_case(value.substr(0, base.size()), base) &&
         value[base.size()] == ':' && is_port(value.substr(base.size() + 1));
}

}  // namespace

bool matches_allowed(std::string_view value, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& pattern) { return matches(value, pattern); });
}

HostPolicy with_loopback_defaults(HostPolicy policy, int port) {
  const std::string port_text = std::to_string(port);
  if (policy.hosts.empty()) policy.hosts = {"127.0.0.1:" + port_text, "localhost:" + port_text, "[::1]:" + port_text};
  if (policy.origins.empty()) {
    // Runs after the hosts are filled, so it covers defaults and given hosts alike; a host ending
    // in ":*" yields an origin that also takes any port.
    for (const std::string& host : policy.hosts) policy.origins.push_back("http://" + host);
  }
  return policy;
}

HostCheck check_host(const HostPolicy& policy, std::optional<std::string_view> host,
                     std::optional<std::string_view> origin) {
  if (!host || !matches_allowed(*host, policy.hosts)) return HostCheck::HostRefused;
  if (origin && !matches_allowed(*origin, policy.origins)) return HostCheck::OriginRefused;
  return HostCheck::Accepted;
}

}  // namespace tovik::http_server

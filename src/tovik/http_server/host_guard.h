#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::http_server {

// True when `value` (a Host header such as "localhost:8080", or an Origin such as
// "http://localhost:8080") equals one of `allowed`, ignoring case. An entry ending in ":*"
// accepts any port, and no port at all.
bool matches_allowed(std::string_view value, const std::vector<std::string>& allowed);

// The Host and Origin values a listener accepts, against DNS rebinding: a page served from another
// name that resolves to this address reaches the listener under that name, and is refused.
struct HostPolicy {
  std::vector<std::string> hosts{};
  std::vector<std::string> origins{};
};

// Fills what `policy` leaves empty for a listener on the loopback `port`: hosts "127.0.0.1",
// "localhost" and "[::1]" with the port, origins "http://" and each accepted host.
HostPolicy with_loopback_defaults(HostPolicy policy, int port);

enum class HostCheck { Accepted, HostRefused, OriginRefused };

// A request passes with a Host header the policy lists, and an Origin header it lists or none.
HostCheck check_host(const HostPolicy& policy, std::optional<std::string_view> host,
                     std::optional<std::string_view> origin);

}  // namespace tovik::http_server

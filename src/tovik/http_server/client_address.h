#pragma once

#include <string>
#include <string_view>

namespace tovik::http_server {

// The caller a request without a verified principal counts as, from the address its connection
// comes from. Every loopback address (127.0.0.0/8, ::1, and 127.x mapped into IPv6) is this
// machine, whose processes may send from any of them: they are one caller, "loopback". Any other
// address is a caller of its own, an IPv4 address mapped into IPv6 named as the IPv4 one.
std::string anonymous_caller(std::string_view client_address);

}  // namespace tovik::http_server

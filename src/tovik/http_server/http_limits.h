#pragma once
// What no single HTTP caller may hold of what every caller needs. A caller is a verified
// principal, or, without one, the machine a connection comes from (anonymous_caller).

#include <chrono>
#include <cstddef>

namespace tovik::http_server {

// A body being read must arrive at least this fast on average once the grace has passed: a client
// that trickles its body would otherwise hold what was set aside for it until the body deadline.
inline constexpr std::size_t MIN_BODY_BYTES_PER_SECOND = 64 * 1024;
inline constexpr std::chrono::milliseconds BODY_RATE_GRACE{5'000};

// Bytes of request bodies one caller may hold at once.
inline constexpr std::size_t BODY_BYTES_IN_FLIGHT_PER_CALLER = 16 * 1024 * 1024;

// Bytes of replies waiting to be written: in all, and of one caller.
inline constexpr std::size_t REPLY_BYTES_WAITING = 64 * 1024 * 1024;
inline constexpr std::size_t REPLY_BYTES_WAITING_PER_CLIENT = 16 * 1024 * 1024;
// A connection's send buffer (the system doubles it): ample for a loopback or LAN client reading
// as it should.
inline constexpr std::size_t SOCKET_SEND_BUFFER_BYTES = 128 * 1024;

// What a 503 for want of room tells the client to wait before it tries again (Retry-After).
inline constexpr std::chrono::seconds RETRY_AFTER{1};

}  // namespace tovik::http_server

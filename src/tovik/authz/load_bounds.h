#pragma once
// How long a load of the grant map may take, and so how soon a changed row counts.

#include <chrono>

namespace tovik::authz {

// A load of the whole grant map (the table's creation before a server's first load, every page,
// every try of each and the token it needs) that runs longer fails: the map held stays in use
// with the warning "authz: refresh failed, using last-good (...)", and the next load starts
// GRANT_RETRY_PAUSE later, on a new connection. So a table that trickles or stalls holds no load.
inline constexpr std::chrono::seconds GRANT_LOAD_DEADLINE{15};
inline constexpr std::chrono::seconds GRANT_RETRY_PAUSE{5};

// A disabled or removed row stops counting at most the time to live (TOVIK_AUTHZ_TTL) and this
// much after it changed, or after the table answers new connections again if it did not then: a
// load under way ends by its deadline, the next starts a pause later, and that one, answered,
// ends by its deadline too.
inline constexpr std::chrono::seconds REVOCATION_MARGIN = 2 * GRANT_LOAD_DEADLINE + GRANT_RETRY_PAUSE;

}  // namespace tovik::authz

#pragma once
// How the calls of a storage client may end before their deadline.

#include <memory>
#include <stop_token>

#include "tovik/util/peer_calls.h"

namespace tovik::azure {

struct ClientOptions {
  // Once this is requested, a call under way ends within about a second and later ones are not
  // sent (AzureError): the command that owns the client is stopping.
  std::stop_token stop{};
  // When set, every call ends by its deadline too (tries, pauses and tokens included), and once a
  // read of this client's service timed out before its answer began, its later calls are not sent
  // (AzureError):
  // the work that owns the client (a start) has one deadline for all it asks.
  std::shared_ptr<util::peer::SharedDeadline> shared_deadline{};
};

}  // namespace tovik::azure

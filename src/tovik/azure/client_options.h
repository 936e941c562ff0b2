#pragma once
// How the calls of a storage client may end before their deadline.

#include <stop_token>

namespace tovik::azure {

struct ClientOptions {
  // Once this is requested, a call under way ends within about a second and later ones are not
  // sent (AzureError): the command that owns the client is stopping.
  std::stop_token stop{};
};

}  // namespace tovik::azure

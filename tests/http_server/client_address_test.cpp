#include "tovik/http_server/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tovik::http_server {
namespace {

// Every process of this machine may send from any loopback address: all of them are one caller.
// Other addresses are callers of their own, whichever way they are written.
TEST(AnonymousCaller, LoopbackAddressesAreOneCallerAndOthersEachTheirOwn) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.0.0.2", "loopback"},
      {"127.255.255.254", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.7", "loopback"},
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.2", "10.0.0.2"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"128.0.0.1", "128.0.0.1"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, caller] : cases) EXPECT_EQ(anonymous_caller(address), caller) << address;
}

}  // namespace
}  // namespace tovik::http_server

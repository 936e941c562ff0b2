/*
 * Pins the decisions made before an HTTP server opens: whether it may start on a host, whether
 * anonymous use was opted into, and which hosts and origins it accepts. The functions are called
 * directly with plain values, so no server or environment is needed.
 */
#include "tovik/server/transport_setup.h"

#include <gtest/gtest.h>

namespace tovik::server {
namespace {

TEST(TransportSetup, PreflightRefusesOnlyAnOpenNetworkBind) {
  EXPECT_EQ(auth_preflight("0.0.0.0", false, false),
            "Refusing to start an UNAUTHENTICATED HTTP server on 0.0.0.0 (reachable from the network). Configure "
            "TOVIK_API_KEYS (TOVIK_AUTH_MODE=api-key), or pass --allow-anonymous / set TOVIK_ALLOW_ANONYMOUS=1 to "
            "run open behind a trusted boundary.");
  // Either flag alone is enough to lift the refusal, and a localhost bind needs neither.
  EXPECT_EQ(auth_preflight("0.0.0.0", true, false), std::nullopt);
  EXPECT_EQ(auth_preflight("0.0.0.0", false, true), std::nullopt);
  EXPECT_EQ(auth_preflight("localhost", false, false), std::nullopt);
  // The bracketed IPv6 form does not count as a local bind here, so it is refused like a network
  // address.
  EXPECT_NE(auth_preflight("[::1]", false, false), std::nullopt);
}

TEST(TransportSetup, AnonymousOptInIsLowerCasedButNotTrimmed) {
  struct Case {
    std::optional<std::string> env;
    bool expected;
  };
  // "True" matches once lower-cased, but " 1" and "yes " keep their spaces and match nothing.
  const Case cases[] = {{std::nullopt, false}, {"1", true},   {"true", true},  {"YES", true}, {"True", true},
                        {"on", false},         {" 1", false}, {"yes ", false}, {"", false},   {"0", false}};
  for (const auto& c : cases) EXPECT_EQ(anonymous_opt_in(false, c.env), c.expected) << c.env.value_or("<unset>");
  EXPECT_TRUE(anonymous_opt_in(true, std::nullopt));
}

TEST(TransportSetup, AllowedHostsAndProtection) {
  EXPECT_TRUE(parse_allowed_hosts(std::nullopt).empty());
  // Entries are trimmed and blank ones between commas dropped, leaving two.
  const auto extras = parse_allowed_hosts(" tovik.example:443 ,, other.example ");
  EXPECT_EQ(extras, (std::vector<std::string>{"tovik.example:443", "other.example"}));

  const auto guarded = transport_security("0.0.0.0", {}, true);
  EXPECT_FALSE(guarded.dns_rebinding_protection);
  const auto open = transport_security("0.0.0.0", {}, false);
  EXPECT_TRUE(open.dns_rebinding_protection);
  EXPECT_EQ(open.allowed_hosts, (std::vector<std::string>{"127.0.0.1:*", "localhost:*", "[::1]:*"}));

  // Extra hosts switch the protection on even where the last argument alone left it off. They
  // precede the loopback hosts and add no origins.
  const auto with_extras = transport_security("0.0.0.0", extras, true);
  EXPECT_TRUE(with_extras.dns_rebinding_protection);
  EXPECT_EQ(with_extras.allowed_hosts,
            (std::vector<std::string>{"tovik.example:443", "other.example", "127.0.0.1:*", "localhost:*", "[::1]:*"}));
  EXPECT_EQ(with_extras.allowed_origins,
            (std::vector<std::string>{"http://127.0.0.1:*", "http://localhost:*", "http://[::1]:*"}));

  EXPECT_TRUE(transport_security("localhost", {}, true).dns_rebinding_protection);
}

}  // namespace
}  // namespace tovik::server

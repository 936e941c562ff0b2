/*
 * Checks how an access token turns into a scope set and a caller identity. The identity must tell
 * credentials apart without exposing the token text, and for tokens with claims it must follow the
 * subject.
 */
#include "tovik/auth/principal.h"

#include <gtest/gtest.h>

namespace tovik::auth {
namespace {

const ScopeSet kRead = {"tovik.read"};

TEST(RequestPrincipal, ScopesFromAccessToken) {
  EXPECT_EQ(scopes_from_access_token(AccessToken{}), ScopeSet{});
  // The repeated scope is expected once, so the result equals the single-entry kRead.
  EXPECT_EQ(scopes_from_access_token(AccessToken{.scopes = {"tovik.read", "tovik.read"}}), kRead);
}

TEST(RequestPrincipal, CallerIdentityNamesTheCredentialWithoutHoldingIt) {
  const Caller key(AccessToken{.token = "secret-key", .client_id = "api-key"});
  EXPECT_EQ(key.identity().find("secret-key"), std::string::npos);
  EXPECT_NE(key.identity(), Caller(AccessToken{.token = "other-key"}).identity());
  // Two tokens of one subject are one caller, so a refreshed token keeps its sessions.
  const auto signed_token = [](std::string token, std::string subject) {
    // Both tokens carry the same claims, so only the token text and the subject vary below.
    return Caller(AccessToken{.token = std::move(token), .subject = std::move(subject),
                              .claims = nlohmann::json{{"sub", "x"}}});
  };
  EXPECT_EQ(signed_token("t1", "alice").identity(), signed_token("t2", "alice").identity());
  EXPECT_NE(signed_token("t1", "alice").identity(), signed_token("t1", "bob").identity());
}

}  // namespace
}  // namespace tovik::auth

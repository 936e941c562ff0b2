#pragma once

// Bearer-token verifiers: static API keys, or tokens of an OpenID Connect provider. This server is
// only a resource server: it checks credentials issued elsewhere and never issues or stores them.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/auth/jwks.h"
#include "tovik/util/log.h"

namespace tovik::config {
struct Settings;
}

namespace tovik::auth {

// What a verifier knows about an accepted token.
struct AccessToken {
  std::string token{};
  std::string client_id{};
  std::vector<std::string> scopes{};
  std::optional<std::string> subject{};
  // Every claim of a verified signed token; null for API keys.
  nlohmann::json claims{};
};

// Checks one bearer credential. Safe to call from several threads at once.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  // The caller the token stands for, or none when it is not accepted. Never throws for a token
  // that is merely wrong.
  virtual std::optional<AccessToken> verify_token(std::string_view token) const = 0;
};

// A configuration that cannot make a verifier (missing issuer, a discovery document without key
// set, an unreachable provider at start-up). One line, no secret.
class AuthConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The keys of a key variable: split at ",", pieces trimmed, empty ones dropped, order and
// duplicates kept. White space inside a piece stays part of the key.
std::vector<std::string> parse_keys(std::string_view raw);

// How far in the future a token's "iat" and "nbf" may lie: the issuer's clock may run a little
// ahead of this one. "exp" gets no such allowance.
inline constexpr std::chrono::seconds TOKEN_CLOCK_LEEWAY{60};

// Rejected credentials logged per minute; the rest are counted in one line.
inline constexpr std::size_t REJECTIONS_LOGGED_PER_MINUTE = 3;

// Accepts the configured keys. Only their SHA-256 digests are kept, and a token is compared with
// every one of them in constant time, so neither where a wrong token differs nor which key matched
// shows in the time taken.
class ApiKeyVerifier : public TokenVerifier {
 public:
  ApiKeyVerifier(const std::vector<std::string>& read_keys, const std::vector<std::string>& admin_keys);
  bool has_keys() const { return !read_digests_.empty() || !admin_digests_.empty(); }
  std::size_t read_key_count() const { return read_digests_.size(); }
  std::size_t admin_key_count() const { return admin_digests_.size(); }
  // A key listed as admin and as read key is an admin key.
  std::optional<AccessToken> verify_token(std::string_view token) const override;

 private:
  std::vector<std::string> read_digests_;
  std::vector<std::string> admin_digests_;
  std::unique_ptr<util::log::RepeatLimiter> rejection_lines_;
};

struct OidcOptions {
  std::string issuer{};
  std::string audience{};
  // Empty: found through the issuer's discovery document.
  std::string jwks_url{};
  std::string role_claim = "roles";
  // Empty: no token is ever administrator.
  std::string admin_role{};
  // For the discovery document and the key set.
  std::chrono::milliseconds timeout{10'000};
  // Ends their fetches under way (the server is stopping).
  std::stop_token stop{};
  std::chrono::milliseconds refetch_interval{60'000};
  // After a fetch of the key set failed while none is held: the wait before the next one.
  std::chrono::milliseconds retry_interval{5'000};
  std::size_t rejections_logged_per_minute = REJECTIONS_LOGGED_PER_MINUTE;
};

// The roles a role claim holds: a text split at runs of white space, or the elements of a list
// (non-texts in their text form); nothing for a missing claim or any other kind of value.
std::set<std::string> roles_from_claims(const nlohmann::json& claims, const std::string& role_claim);

// The key set URL from the issuer's discovery document (the issuer without trailing "/", then
// "/.well-known/openid-configuration"). Throws AuthConfigError.
std::string discover_jwks_url(const std::string& issuer, std::chrono::milliseconds timeout,
                              const std::stop_token& stop = {});

// Accepts tokens signed by the provider's keys with RS256/384/512 or ES256/384 for the configured
// issuer and audience. Every token gets the read scope; the admin scope only when the role claim
// names the admin role.
class OidcVerifier : public TokenVerifier {
 public:
  // Runs discovery when no key set URL is given; throws AuthConfigError when that fails. Then
  // fetches the key set once; when that fails, the reason is logged and tokens are refused until a
  // fetch in the background succeeds, tried again every retry interval whether or not tokens come.
  explicit OidcVerifier(OidcOptions options);
  // Never waits for the provider: a token whose key id is unknown is refused at once, and starts a
  // fetch of the key set in the background when one is due. A rejected token is logged at INFO
  // with the reason, never the token; past a few a minute, rejections are counted rather than
  // logged one by one.
  std::optional<AccessToken> verify_token(std::string_view token) const override;
  const std::string& jwks_url() const { return options_.jwks_url; }
  const JwksClient& keys() const { return *keys_; }

 private:
  // Throws for any reason to refuse the token.
  nlohmann::json verified_claims(std::string_view token) const;

  OidcOptions options_;
  std::unique_ptr<JwksClient> keys_;
  std::unique_ptr<util::log::RepeatLimiter> rejection_lines_;
};

// The verifier the settings ask for: none for auth_mode "none", an OidcVerifier for "oidc", else an
// ApiKeyVerifier over TOVIK_API_KEYS and TOVIK_ADMIN_API_KEYS when they hold a key (none when they
// hold none). Throws AuthConfigError for an incomplete OpenID Connect configuration. The provider's
// fetches end once `stop` is requested.
std::shared_ptr<const TokenVerifier> build_verifier(const config::Settings& settings, std::stop_token stop = {});

}  // namespace tovik::auth

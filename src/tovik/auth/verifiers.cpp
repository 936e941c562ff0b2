/*
 * Decides whether a bearer token is accepted and which scopes it gets, either by comparing its
 * digest with those of configured keys or by checking a signed token. build_verifier picks one of
 * the two from the settings, or returns null when mode or keys ask for no check. On the signed
 * path the token is decoded, its key looked up by id, the signature verified and only then the
 * claims judged. A refusal there is an exception, which verify_token turns into a log line and an
 * empty result. Each verifier logs its refusals through a limiter of its own.
 */
#include "tovik/auth/verifiers.h"

#include <algorithm>
#include <cmath>

#include "tovik/auth/scopes.h"
#include "tovik/config/settings.h"
#include "tovik/util/env.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"
#include "tovik/util/text_list.h"

namespace tovik::auth {
namespace {

util::log::Logger& verifiers_logger() { return util::log::get_logger("tovik.auth.verifiers"); }

std::vector<std::string> digests_of(const std::vector<std::string>& keys) {
  std::vector<std::string> digests;
  digests.reserve(keys.size());
  for (const std::string& key : keys) digests.push_back(util::hash::sha256_hex(key));
  return digests;
}

// Compares with every digest, also after a match.
bool matches(const std::string& digest, const std::vector<std::string>& digests) {
  bool found = false;
  // The |= operator evaluates its right side even when found is already true; with || the later
  // comparisons would be skipped, and the time taken would tell where the match was.
  for (const std::string& candidate : digests) found |= util::hash::digest_equal(digest, candidate);
  return found;
}

// A claim that must be a number of seconds since the epoch.
std::optional<double> time_claim(const nlohmann::json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end()) return std::nullopt;
  // Not-a-number values make every ordered comparison false, so one in "exp" would never count as
  // expired; values that are not finite are therefore refused here.
  if (!found->is_number() || !std::isfinite(found->get<double>())) {
    throw jose::JoseError(std::string("claim ") + name + " is not a number");
  }
  return found->get<double>();
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void check_claims(const nlohmann::json& claims, const OidcOptions& options) {
  // Presence comes first because the dereferenced "exp" and the two at() calls below rely on it. A
  // claim that is present but null passes this loop and fails the type checks further down.
  for (const char* required : {"exp", "iss", "aud"}) {
    if (!claims.contains(required)) throw jose::JoseError(std::string("token has no \"") + required + "\" claim");
  }
  const double now = now_seconds();
  const double leeway = static_cast<double>(TOKEN_CLOCK_LEEWAY.count());
  // With now at 1000, an "exp" of 1000 is already expired and 1001 is still good, while an "nbf"
  // or "iat" of 1060 is accepted and 1061 refused.
  if (*time_claim(claims, "exp") <= now) throw jose::JoseError("token has expired");
  if (const auto nbf = time_claim(claims, "nbf"); nbf && *nbf > now + leeway) {
    throw jose::JoseError("token is not yet valid (nbf)");
  }
  if (const auto iat = time_claim(claims, "iat"); iat && *iat > now + leeway) {
    throw jose::JoseError("token is not yet valid (iat)");
  }
  const nlohmann::json& iss = claims.at("iss");
  // The comparison is exact, so a trailing "/" counts here, although discovery_url drops it when
  // it builds its address.
  if (!iss.is_string() || iss.get<std::string>() != options.issuer) throw jose::JoseError("token has the wrong issuer");
  const nlohmann::json& aud = claims.at("aud");
  bool audience_found = false;
  if (aud.is_string()) {
    audience_found = aud.get<std::string>() == options.audience;
  } else if (aud.is_array()) {
    for (const nlohmann::json& entry : aud) {
      // The loop runs through the whole list, so a non-text entry refuses the token even when the
      // right audience stood before it.
      if (!entry.is_string()) throw jose::JoseError("token audience list holds a non-text");
      audience_found = audience_found || entry.get<std::string>() == options.audience;
    }
  }
  if (!audience_found) throw jose::JoseError("token has the wrong audience");
}

// The first of the claims that is present and not empty, null or false, as text.
std::optional<std::string> first_truthy(const nlohmann::json& claims, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto found = claims.find(name);
    // An empty or null claim is passed over like a missing one, so an empty "azp" lets "appid" be
    // tried next.
    if (found != claims.end() && util::json::py_truthy(*found)) return util::json::py_str(*found);
  }
  return std::nullopt;
}

std::string discovery_url(const std::string& issuer) {
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/.well-known/openid-configuration";
}

}  // namespace

std::vector<std::string> parse_keys(std::string_view raw) { return util::text::split_list(raw); }

ApiKeyVerifier::ApiKeyVerifier(const std::vector<std::string>& read_keys, const std::vector<std::string>& admin_keys)
    : read_digests_(digests_of(read_keys)),
      admin_digests_(digests_of(admin_keys)),
      rejection_lines_(std::make_unique<util::log::RepeatLimiter>(REJECTIONS_LOGGED_PER_MINUTE)) {}

std::optional<AccessToken> ApiKeyVerifier::verify_token(std::string_view token) const {
  const std::string digest = util::hash::sha256_hex(token);
  // Admin keys are tried first because a match returns at once: a key in both lists gets both
  // scopes. Subject and claims stay unset, which makes the caller's identity a digest of the
  // token.
  if (matches(digest, admin_digests_)) {
    return AccessToken{.token = std::string(token), .client_id = "api-key",
                       .scopes = {std::string(SCOPE_READ), std::string(SCOPE_ADMIN)}};
  }
  if (matches(digest, read_digests_)) {
    return AccessToken{.token = std::string(token), .client_id = "api-key", .scopes = {std::string(SCOPE_READ)}};
  }
  // Anyone can send wrong keys as often as they like; the log keeps a count of them.
  rejection_lines_->log(verifiers_logger(), util::log::Level::Info,
                        "API key rejected: it matches no configured key (a key made with tovik-authz or its page is "
                        "used only once it is also listed in TOVIK_API_KEYS or TOVIK_ADMIN_API_KEYS)");
  return std::nullopt;
}

std::set<std::string> roles_from_claims(const nlohmann::json& claims, const std::string& role_claim) {
  std::set<std::string> roles;
  if (!claims.is_object()) return roles;
  const auto found = claims.find(role_claim);
  if (found == claims.end()) return roles;
  // The text "reader admin" gives two roles, but the same text as an element of a list stays one
  // role with a blank in it.
  if (found->is_string()) {
    for (const auto piece : util::text::split_whitespace(found->get_ref<const std::string&>())) roles.emplace(piece);
  } else if (found->is_array()) {
    for (const nlohmann::json& entry : *found) roles.insert(util::json::py_str(entry));
  }
  return roles;
}

std::string discover_jwks_url(const std::string& issuer, std::chrono::milliseconds timeout,
                              const std::stop_token& stop) {
  if (issuer.empty()) throw AuthConfigError("TOVIK_OIDC_ISSUER is required for oidc auth mode.");
  const std::string url = discovery_url(issuer);
  nlohmann::json document;
  try {
    // Fetch errors are rethrown as AuthConfigError, so a caller sees the same type for a failed
    // fetch, a missing issuer and a document without a key set.
    document = fetch_json_object(url, timeout, stop);
  } catch (const std::runtime_error& error) {
    throw AuthConfigError(std::string("OIDC discovery failed: ") + error.what());
  }
  const auto jwks = document.find("jwks_uri");
  if (jwks == document.end() || !jwks->is_string() || jwks->get<std::string>().empty()) {
    throw AuthConfigError("OIDC discovery at " + url + " has no jwks_uri.");
  }
  return jwks->get<std::string>();
}

OidcVerifier::OidcVerifier(OidcOptions options) : options_(std::move(options)) {
  if (options_.jwks_url.empty()) {
    // The address found is written back into options_, because the check below, the key client and
    // jwks_url() all read it from there.
    options_.jwks_url = discover_jwks_url(options_.issuer, options_.timeout, options_.stop);
  }
  // A key set that could never be fetched stops the start rather than refusing every token later.
  try {
    require_fetchable(options_.jwks_url);
  } catch (const std::runtime_error& error) {
    throw AuthConfigError(std::string("OIDC key set: ") + error.what());
  }
  keys_ = std::make_unique<JwksClient>(JwksOptions{.url = options_.jwks_url,
                                                   .timeout = options_.timeout,
                                                   .stop = options_.stop,
                                                   .refetch_interval = options_.refetch_interval,
                                                   .retry_interval = options_.retry_interval});
  rejection_lines_ = std::make_unique<util::log::RepeatLimiter>(options_.rejections_logged_per_minute);
  // Fetched here, once, so that no request waits for the provider; a failure is logged and tried
  // again in the background.
  keys_->fetch_now();
}

nlohmann::json OidcVerifier::verified_claims(std::string_view token) const {
  jose::DecodedToken decoded = jose::decode(token);
  if (decoded.kid.empty()) throw jose::JoseError("token names no signing key (kid)");
  const auto key = keys_->key_for(decoded.kid);
  // The sender chose the algorithm named in the token, so it must fit the key before that key is
  // used with it. Until verify succeeds, nothing decoded from the token has been proved.
  if (!key->suits(decoded.alg)) throw jose::JoseError("token algorithm does not match its signing key");
  if (!key->verify(decoded.alg, decoded.signing_input, decoded.signature)) {
    throw jose::JoseError("signature verification failed");
  }
  check_claims(decoded.claims, options_);
  // The claims are a member of a local object, which return would copy; the explicit move avoids
  // that.
  return std::move(decoded.claims);
}

std::optional<AccessToken> OidcVerifier::verify_token(std::string_view token) const {
  nlohmann::json claims;
  try {
    // Catching std::exception and not only JoseError means that an unexpected error while checking
    // also refuses the token and does not escape to the caller.
    claims = verified_claims(token);
  } catch (const std::exception& error) {
    rejection_lines_->log(verifiers_logger(), util::log::Level::Info, "OIDC token rejected: %s", error.what());
    return std::nullopt;
  }
  AccessToken access{.token = std::string(token), .scopes = {std::string(SCOPE_READ)}};
  // The test for an empty admin role must stay: a role list may hold an empty text, which would
  // otherwise equal the unset role and grant the admin scope.
  if (!options_.admin_role.empty() && roles_from_claims(claims, options_.role_claim).count(options_.admin_role) > 0) {
    access.scopes.emplace_back(SCOPE_ADMIN);
  }
  access.client_id = first_truthy(claims, {"azp", "appid", "sub"}).value_or("oidc");
  access.subject = first_truthy(claims, {"sub"});
  // The claims are moved last, since the role check and both first_truthy calls above still read
  // them.
  access.claims = std::move(claims);
  return access;
}

std::shared_ptr<const TokenVerifier> build_verifier(const config::Settings& settings, std::stop_token stop) {
  if (settings.auth_mode == "none") return nullptr;
  if (settings.auth_mode == "oidc") {
    if (settings.oidc_issuer.empty() || settings.oidc_audience.empty()) {
      throw AuthConfigError(
          "TOVIK_AUTH_MODE=oidc requires TOVIK_OIDC_ISSUER and TOVIK_OIDC_AUDIENCE (and optionally "
          "TOVIK_OIDC_JWKS_URL / TOVIK_OIDC_ADMIN_ROLE).");
    }
    return std::make_shared<OidcVerifier>(OidcOptions{.issuer = settings.oidc_issuer,
                                                      .audience = settings.oidc_audience,
                                                      .jwks_url = settings.oidc_jwks_url,
                                                      .role_claim = settings.oidc_role_claim,
                                                      .admin_role = settings.oidc_admin_role,
                                                      .stop = std::move(stop)});
  }
  // Any mode other than "none" and "oidc" arrives here, and its keys come from the environment,
  // not from the settings.
  const auto keys_of = [](const char* variable) {
    auto keys = parse_keys(util::env::get(variable).value_or(""));
    // Keys are separated by commas only; a list written one key per line is one key with blanks.
    if (std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
          return key.find_first_of(" \t\r\n\f\v") != std::string::npos;
        })) {
      // The value "a b,c" yields the keys "a b" and "c" and one warning. The line names the
      // variable and never the key, and both keys stay in use.
      verifiers_logger().warning(
          "%s holds a key with white space inside it; keys are separated by commas only, so that key must be sent "
          "with its white space. Separate keys with \",\".",
          variable);
    }
    return keys;
  };
  const auto read_keys = keys_of("TOVIK_API_KEYS");
  const auto admin_keys = keys_of("TOVIK_ADMIN_API_KEYS");
  auto verifier = std::make_shared<ApiKeyVerifier>(read_keys, admin_keys);
  if (!verifier->has_keys()) return nullptr;
  return verifier;
}

}  // namespace tovik::auth

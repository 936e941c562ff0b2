/*
 * Obtains bearer tokens for a scope from the first of four sources that yields one: client secret,
 * workload identity, managed identity, then the Azure CLI. Each source returns a token, or adds a
 * reason to a shared list and returns nothing so that the next is tried, or throws
 * CredentialError, which ends the search. The HTTP sources send through one helper that sets size,
 * time and stop limits, and each token passes one check for being non-empty and unexpired. The
 * result is cached with its scope under a lock and reused until it comes near its expiry.
 */
#include "tovik/azure/credential.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "tovik/azure/errors.h"
#include "tovik/azure/url.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/http.h"
#include "tovik/util/peer_calls.h"
#include "tovik/util/process.h"

namespace tovik::azure {
namespace {

using Clock = std::chrono::system_clock;

// A token reply is a few KiB; a longer one is refused unread rather than held.
constexpr std::size_t kMaxTokenReplyBytes = 1u << 20;

// A variable that is unset and one set to an empty text look the same to the chain.
std::string env_or_empty(const char* name) { return util::env::get(name).value_or(""); }

// "https://storage.azure.com/.default" -> "https://storage.azure.com/".
std::string resource_of(std::string_view scope) {
  // The suffix has nine characters but only eight are cut, which keeps the slash: 34 characters
  // become 26 in the example.
  std::string resource(scope);
  if (resource.ends_with("/.default")) resource.resize(resource.size() - 8);
  return resource;
}

nlohmann::json parse_body(const std::string& body, std::string_view source) {
  // Parsing with exceptions off gives a discarded value for malformed text, which is not an object
  // either, so one test covers both. The error leaves the body out, as it may hold a token.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) throw CredentialError(std::string(source) + ": the reply is not a JSON object");
  return json;
}

// A number of seconds given as a JSON number or as decimal text.
std::optional<long long> seconds_of(const nlohmann::json& value) {
  // Fractional numbers are refused, as only integers pass here.
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const long long n = std::stoll(value.get<std::string>(), &used);
      // The whole text must be the number: "3600" uses 4 of 4 characters and passes, "12 h" uses 2
      // of 4 and does not. Text that is no number or overflows makes stoll throw and ends as
      // nullopt.
      if (used == value.get<std::string>().size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

AccessToken checked(AccessToken token, std::string_view source) {
  if (token.token.empty()) throw CredentialError(std::string(source) + ": the reply holds no access token");
  // A lifetime of zero is refused too, since the clock has reached expires_at by now.
  if (token.expires_at <= Clock::now()) throw CredentialError(std::string(source) + ": the token has already expired");
  return token;
}

// Describes a failed reply by its status and, when the body is a JSON object with a textual
// "error", that code, as in "HTTP 400 (invalid_client)". The rest of the body is left out.
std::string reply_error(const util::http::Response& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  const auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (json.is_object() && json.contains("error") && json["error"].is_string()) {
    text += " (" + json["error"].get<std::string>() + ")";
  }
  return text;
}

}  // namespace

CredentialChainOptions CredentialChainOptions::from_env() {
  CredentialChainOptions options;
  options.tenant_id = env_or_empty("AZURE_TENANT_ID");
  options.client_id = env_or_empty("AZURE_CLIENT_ID");
  options.client_secret = env_or_empty("AZURE_CLIENT_SECRET");
  options.federated_token_file = env_or_empty("AZURE_FEDERATED_TOKEN_FILE");
  // Assigned only when set, so the option's default host survives an unset variable. Options not
  // read here keep their defaults as well.
  if (const std::string host = env_or_empty("AZURE_AUTHORITY_HOST"); !host.empty()) options.authority_host = host;
  options.identity_endpoint = env_or_empty("IDENTITY_ENDPOINT");
  options.identity_header = env_or_empty("IDENTITY_HEADER");
  return options;
}

// token_endpoint puts its own '/' after the host, so trailing ones are dropped once here.
DefaultAzureCredential::DefaultAzureCredential(CredentialChainOptions options) : options_(std::move(options)) {
  while (!options_.authority_host.empty() && options_.authority_host.back() == '/') options_.authority_host.pop_back();
}

AccessToken DefaultAzureCredential::get_token(std::string_view scope, const TokenLimits& limits) {
  // Held through the network calls and the CLI run as well: callers that arrive meanwhile wait,
  // then find the new token in the cache instead of fetching their own.
  std::lock_guard guard(lock_);
  // A token counts as stale refresh_margin before it expires, so that a caller has time to use it:
  // with a margin of 5 minutes, one ending at 12:00 is replaced from 11:55 on. One scope is cached
  // at a time, so callers that alternate between two scopes fetch on each change.
  if (cached_ && cached_scope_ == scope && cached_->expires_at - options_.refresh_margin > Clock::now()) {
    return *cached_;
  }
  std::vector<std::string> why;
  // The order matters: explicitly configured identities come before those found on the host. A
  // configured source that fails throws instead of returning nullopt, so the chain doesn't quietly
  // go on as a different identity.
  std::optional<AccessToken> token = from_client_secret(scope, limits, why);
  if (!token) token = from_workload_identity(scope, limits, why);
  if (!token) token = from_managed_identity(scope, limits, why);
  if (!token) token = from_cli(scope, limits, why);
  if (!token) {
    std::string text = "no Azure credential is available";
    // The first reason follows ": " and later ones "; ", giving "no Azure credential is available:
    // client secret: ...; workload identity: ...".
    for (std::size_t i = 0; i < why.size(); ++i) text += (i ? "; " : ": ") + why[i];
    throw CredentialError(text);
  }
  cached_scope_ = std::string(scope);
  // Reached only with a checked token, so a failed fetch leaves the cache untouched. A new token
  // that already lies within the margin is still returned, but the next call fetches again.
  cached_ = token;
  return *token;
}

// Sends one token request for the HTTP sources. A reply over the size limit leaves as
// CredentialError, while other transport failures stay HttpError, because the callers treat them
// differently: token_endpoint makes them final, from_managed_identity mostly moves on. An answer
// with an error status is returned, not thrown.
util::http::Response DefaultAzureCredential::ask(util::http::Request request, std::string_view source,
                                                 const TokenLimits& limits) const {
  const auto connect_timeout = request.connect_timeout;  // a caller's shorter wait stands
  util::peer::bound_as_read(request, options_.timeout);
  // bound_as_read may set a connect timeout of its own, so the shorter of the two is restored.
  // Without this the one-second wait for the metadata endpoint could be lost.
  request.connect_timeout = std::min(request.connect_timeout, connect_timeout);
  request.max_body_bytes = kMaxTokenReplyBytes;
  request.deadline = limits.deadline;
  // The lambda refers to the caller's stop token, which outlives it because the request is
  // finished before this method returns.
  if (limits.stop.stop_possible()) request.cancelled = [&stop = limits.stop] { return stop.stop_requested(); };
  try {
    // The deadline and the stop token go to the retry helper as well as into the request, so they
    // bound the series of tries and not just a single one.
    return util::peer::tried([&](int) { return util::http::send(request); },
                             {.deadline = limits.deadline, .stop = limits.stop});
  } catch (const util::http::HttpError& e) {
    if (e.kind() == util::http::ErrorKind::TooLarge) {
      // The shift turns the byte limit back into MiB: 1048576 >> 20 is 1.
      throw CredentialError(std::string(source) + ": its reply is larger than " +
                            std::to_string(kMaxTokenReplyBytes >> 20) + " MiB; it was not read");
    }
    throw;
  }
}

// Posts a ready form to the tenant's token endpoint and turns the reply into a checked token. Both
// client-secret and workload-identity sign-in end here, so their failures are final for the chain.
AccessToken DefaultAzureCredential::token_endpoint(const std::string& form, std::string_view source,
                                                   const TokenLimits& limits) {
  util::http::Request request;
  request.method = "POST";
  // The tenant id becomes part of the path, hence the percent-encoding.
  request.url = options_.authority_host + "/" + percent_encode(options_.tenant_id) + "/oauth2/v2.0/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form;
  // The form carries a client secret or a signed assertion.
  request.sends_credentials = true;
  util::http::Response response;
  try {
    response = ask(std::move(request), source, limits);
  } catch (const util::http::HttpError& e) {
    throw CredentialError(std::string(source) + ": " + e.what());
  }
  if (response.status != 200) throw CredentialError(std::string(source) + ": " + reply_error(response));
  const auto json = parse_body(response.body, source);
  // An expires_in that is present but no whole number is treated like a missing one. Without a
  // lifetime the cache could not tell when to renew the token.
  const auto lifetime = json.contains("expires_in") ? seconds_of(json["expires_in"]) : std::nullopt;
  if (!lifetime) throw CredentialError(std::string(source) + ": the reply has no expires_in");
  // The lifetime is relative, so it is counted from the moment the reply is handled: 3600 gives an
  // expiry one hour from now.
  return checked({json.value("access_token", ""), Clock::now() + std::chrono::seconds(*lifetime)}, source);
}

std::optional<AccessToken> DefaultAzureCredential::from_client_secret(std::string_view scope,
                                                                      const TokenLimits& limits,
                                                                      std::vector<std::string>& why) {
  // All three settings are needed; a partial set counts as not configured and lets the chain go
  // on.
  if (options_.tenant_id.empty() || options_.client_id.empty() || options_.client_secret.empty()) {
    why.emplace_back("client secret: AZURE_TENANT_ID, AZURE_CLIENT_ID or AZURE_CLIENT_SECRET unset");
    return std::nullopt;
  }
  const std::string form = form_encode({{"grant_type", "client_credentials"},
                                        {"client_id", options_.client_id},
                                        {"client_secret", options_.client_secret},
                                        {"scope", std::string(scope)}});
  return token_endpoint(form, "client secret credential", limits);
}

std::optional<AccessToken> DefaultAzureCredential::from_workload_identity(std::string_view scope,
                                                                          const TokenLimits& limits,
                                                                          std::vector<std::string>& why) {
  // Tested after the client secret source, so with a tenant, client id and secret set, the token
  // file is not used.
  if (options_.federated_token_file.empty() || options_.tenant_id.empty() || options_.client_id.empty()) {
    why.emplace_back("workload identity: AZURE_FEDERATED_TOKEN_FILE, AZURE_TENANT_ID or AZURE_CLIENT_ID unset");
    return std::nullopt;
  }
  std::string assertion;
  try {
    // Read anew for each token request, so a file replaced while the process runs is picked up.
    // One that can't be read ends the chain, because naming it was a deliberate choice.
    assertion = util::fs::read_file(options_.federated_token_file);
  } catch (const util::fs::FsError& e) {
    throw CredentialError(std::string("workload identity: ") + e.what());
  }
  while (!assertion.empty() && (assertion.back() == '\n' || assertion.back() == '\r')) assertion.pop_back();
  // The assertion takes the place of a client secret; its line ends were stripped because they are
  // not part of the token.
  const std::string form =
      form_encode({{"grant_type", "client_credentials"},
                   {"client_id", options_.client_id},
                   {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                   {"client_assertion", assertion},
                   {"scope", std::string(scope)}});
  return token_endpoint(form, "workload identity credential", limits);
}

std::optional<AccessToken> DefaultAzureCredential::from_managed_identity(std::string_view scope,
                                                                         const TokenLimits& limits,
                                                                         std::vector<std::string>& why) {
  util::http::Request request;
  // These endpoints take a resource, not a scope, so the "/.default" ending has to go first.
  std::vector<std::pair<std::string, std::string>> query{{"resource", resource_of(scope)}};
  // A client id selects one user-assigned identity; without it the host's default identity
  // answers.
  if (!options_.client_id.empty()) query.emplace_back("client_id", options_.client_id);
  std::string source;
  // Both values are needed, since the header proves the request comes from inside the host. With
  // only one of them set, the metadata endpoint is tried instead.
  if (!options_.identity_endpoint.empty() && !options_.identity_header.empty()) {
    source = "managed identity endpoint";
    query.insert(query.begin(), {"api-version", "2019-08-01"});
    request.url = options_.identity_endpoint + "?" + form_encode(query);
    request.headers = {{"X-IDENTITY-HEADER", options_.identity_header}};
    // The header's value is a secret, unlike the fixed "Metadata" header of the other branch.
    request.sends_credentials = true;
  } else if (!options_.imds_endpoint.empty()) {
    source = "instance metadata endpoint";
    query.insert(query.begin(), {"api-version", "2018-02-01"});
    request.url = options_.imds_endpoint + "?" + form_encode(query);
    request.headers = {{"Metadata", "true"}};
    request.connect_timeout = std::chrono::milliseconds(1000);  // most hosts have none
  } else {
    why.emplace_back("managed identity: no endpoint");
    return std::nullopt;
  }
  util::http::Response response;
  try {
    response = ask(request, source, limits);
  } catch (const util::http::HttpError& e) {
    // A stop must end the whole search; treated as a missing endpoint, it would lead on to running
    // the CLI.
    if (e.kind() == util::http::ErrorKind::Cancelled) throw CredentialError(source + ": " + e.what());
    // No identity endpoint on this host: go on with the next source.
    why.push_back(source + ": " + e.what());
    return std::nullopt;
  }
  // An endpoint can answer although no identity is assigned to the host, so an error status moves
  // on to the CLI.
  if (response.status != 200) {
    why.push_back(source + ": " + reply_error(response));
    return std::nullopt;
  }
  // After a 200 the source counts as the right one, and a malformed reply throws instead of
  // falling through.
  const auto json = parse_body(response.body, source);
  // -1 marks an expiry not yet found. The absolute expires_on is preferred, as it doesn't depend
  // on when the reply arrived; expires_in is added to the current time only in its absence.
  long long expires_on = -1;
  if (const auto on = json.contains("expires_on") ? seconds_of(json["expires_on"]) : std::nullopt) {
    expires_on = *on;
  } else if (const auto in = json.contains("expires_in") ? seconds_of(json["expires_in"]) : std::nullopt) {
    expires_on = std::time(nullptr) + *in;
  }
  if (expires_on < 0) throw CredentialError(source + ": the reply has no expiry");
  return checked({json.value("access_token", ""), Clock::from_time_t(static_cast<std::time_t>(expires_on))}, source);
}

std::optional<AccessToken> DefaultAzureCredential::from_cli(std::string_view scope, const TokenLimits& limits,
                                                            std::vector<std::string>& why) {
  // Looked up first, so that a host without the CLI gets a plain reason rather than a failed run.
  if (options_.az_program.empty() || !util::process::which(options_.az_program)) {
    why.emplace_back("Azure CLI: not installed");
    return std::nullopt;
  }
  // A CLI that hangs is bounded by the same timeout that the HTTP requests start from.
  util::process::RunOptions run;
  run.timeout = options_.timeout;
  if (limits.stop.stop_possible()) run.cancelled = [&stop = limits.stop] { return stop.stop_requested(); };
  // The CLI signs in from its own login: it gets back none of this process's credentials.
  const auto result = util::process::run(
      {options_.az_program, "account", "get-access-token", "--output", "json", "--resource", resource_of(scope)}, run);
  // Checked before the exit status, since a stopped run would otherwise be reported as an ordinary
  // failure of the CLI.
  if (result.cancelled) throw CredentialError("Azure CLI: stopped before it answered");
  // A CLI that is installed but not signed in ends up here; its exit status becomes the last
  // reason in the list.
  if (result.status != 0) {
    why.push_back("Azure CLI: exit status " + std::to_string(result.status));
    return std::nullopt;
  }
  const auto json = parse_body(result.out, "Azure CLI");
  long long expires_on = -1;
  if (const auto on = json.contains("expires_on") ? seconds_of(json["expires_on"]) : std::nullopt) {
    expires_on = *on;
  } else if (json.contains("expiresOn") && json["expiresOn"].is_string()) {
    // Older versions give local time, "2025-01-31 09:05:07.000000".
    std::tm local{};
    // The format stops after the seconds. strptime then returns a pointer to ".000000", not null,
    // so the fraction is ignored.
    if (::strptime(json["expiresOn"].get<std::string>().c_str(), "%Y-%m-%d %H:%M:%S", &local) != nullptr) {
      // The text doesn't say whether daylight saving time applies; -1 makes mktime work it out
      // from the local time zone. Left at 0, a summer time could come out an hour off.
      local.tm_isdst = -1;
      expires_on = std::mktime(&local);
    }
  }
  // Catches a missing field, unreadable text and a failed mktime alike, since each leaves -1.
  if (expires_on < 0) throw CredentialError("Azure CLI: the reply has no expiry");
  // The CLI spells the field "accessToken", where the HTTP endpoints use "access_token". A missing
  // one becomes an empty text, which the check refuses.
  return checked({json.value("accessToken", ""), Clock::from_time_t(static_cast<std::time_t>(expires_on))},
                 "Azure CLI");
}

}  // namespace tovik::azure

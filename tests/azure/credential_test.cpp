// The credential chain against loopback token endpoints and a stub CLI, and
// the way each kind of credential reaches a (recording) storage endpoint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "support/every_credential.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"
#include "tovik/azure/blob_container.h"
#include "tovik/azure/credential.h"
#include "tovik/azure/errors.h"
#include "tovik/util/env.h"

namespace tovik::azure {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LoopbackServer;
using testing::TempDir;

// Baseline that the chain tests start from: the managed identity address and the CLI program are
// blanked, and a test then fills in just the fields of the source it exercises. A source left on
// here could answer in place of the one under test, and the expected token or error would no
// longer say which source produced it.
CredentialChainOptions nothing_configured() {
  CredentialChainOptions options;
  options.imds_endpoint.clear();  // never the link-local address in tests
  options.az_program.clear();
  options.timeout = std::chrono::milliseconds(5000);
  return options;
}

// Answers every POST with a token numbered by the count of requests so far, so the token text
// shows which request produced it: seeing tok-1 twice means the second came from a cache. The
// constructor registers the handler and starts the server, so the port can be used as soon as the
// object exists.
struct TokenEndpoint {
  LoopbackServer server;
  std::atomic<int> calls{0};
  std::mutex lock;
  std::string last_body;
  std::string path;
  // Lifetime in seconds put into each reply. It is a plain integer read by the handler outside the
  // lock, so change it only between requests.
  long long expires_in = 3600;

  TokenEndpoint() {
    server.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls;
      {
        // The handler runs on a server thread. The block keeps the lock to the two strings and
        // releases it before the reply is built.
        std::lock_guard guard(lock);
        last_body = req.body;
        path = req.path;
      }
      // The raw strings are cut inside the JSON so the numbers can be joined in: the first call
      // gives {"access_token": "tok-1", "expires_in": 3600}.
      res.set_content(R"({"access_token": "tok-)" + std::to_string(calls.load()) + R"(", "expires_in": )" +
                          std::to_string(expires_in) + "}",
                      "application/json");
    });
    server.start();
  }
};

TEST(CredentialChain, ClientSecretTokenIsCachedUntilShortlyBeforeExpiry) {
  TokenEndpoint endpoint;
  auto options = nothing_configured();
  options.tenant_id = "tenant-1";
  options.client_id = "client-1";
  options.client_secret = "s3cret value";
  options.authority_host = "http://127.0.0.1:" + std::to_string(endpoint.server.port());
  DefaultAzureCredential credential(options);
  EXPECT_EQ(credential.get_token(STORAGE_SCOPE).token, "tok-1");
  // A second request would have returned tok-2, so the same text and the count of 1 both show the
  // cached token was used.
  EXPECT_EQ(credential.get_token(STORAGE_SCOPE).token, "tok-1");
  EXPECT_EQ(endpoint.calls, 1);
  EXPECT_EQ(endpoint.path, "/tenant-1/oauth2/v2.0/token");
  // Pins the form encoding: the space in the secret goes as %20, not as a plus sign, and the colon
  // and slashes of the scope are escaped too.
  EXPECT_EQ(endpoint.last_body,
            "grant_type=client_credentials&client_id=client-1&client_secret=s3cret%20value&"
            "scope=https%3A%2F%2Fstorage.azure.com%2F.default");

  // A token inside the refresh margin is renewed.
  endpoint.expires_in = 60;
  // A new object is needed because the first still holds its one-hour token. With 60 seconds of
  // life neither call can reuse a token, so the count goes from 1 to 3.
  DefaultAzureCredential short_lived(options);
  short_lived.get_token(STORAGE_SCOPE);
  short_lived.get_token(STORAGE_SCOPE);
  EXPECT_EQ(endpoint.calls, 3);
}

TEST(CredentialChain, WorkloadIdentitySendsTheTokenFileAsAssertion) {
  TokenEndpoint endpoint;
  TempDir dir;
  // The trailing newline is deliberate: the assertion is expected to be followed directly by the
  // next field's ampersand, so the newline must be stripped before encoding.
  std::ofstream(dir / "token") << "federated.jwt\n";
  auto options = nothing_configured();
  options.tenant_id = "t";
  options.client_id = "c";
  options.federated_token_file = (dir / "token").string();
  options.authority_host = "http://127.0.0.1:" + std::to_string(endpoint.server.port());
  DefaultAzureCredential credential(options);
  EXPECT_EQ(credential.get_token(STORAGE_SCOPE).token, "tok-1");
  EXPECT_THAT(endpoint.last_body, HasSubstr("client_assertion=federated.jwt&"));
  EXPECT_THAT(endpoint.last_body, HasSubstr("client_assertion_type=urn%3Aietf"));
}

TEST(CredentialChain, ManagedIdentityEndpointGetsItsHeaderAndResource) {
  LoopbackServer server;
  std::string header, resource, version;
  server.server().Get("/msi", [&](const httplib::Request& req, httplib::Response& res) {
    header = req.get_header_value("X-IDENTITY-HEADER");
    resource = req.get_param_value("resource");
    version = req.get_param_value("api-version");
    // Here the expiry is an absolute Unix time sent as a quoted string, unlike the numeric
    // lifetime in seconds of the other endpoint, so the parser has to take both forms.
    res.set_content(R"({"access_token": "mi-token", "expires_on": ")" + std::to_string(std::time(nullptr) + 3600) +
                        R"("})",
                    "application/json");
  });
  server.start();
  auto options = nothing_configured();
  options.identity_endpoint = server.url("/msi");
  options.identity_header = "hdr";
  DefaultAzureCredential credential(options);
  EXPECT_EQ(credential.get_token(STORAGE_SCOPE).token, "mi-token");
  EXPECT_EQ(header, "hdr");
  // This endpoint takes a resource, not a scope: the same storage address without the .default
  // ending.
  EXPECT_EQ(resource, "https://storage.azure.com/");
  EXPECT_EQ(version, "2019-08-01");
}

TEST(CredentialChain, CliIsTheLastResortAndExpiredTokensAreRefused) {
  TempDir dir;
  const auto write_az = [&](const std::string& reply) {
    // The stream is a temporary, so the script is closed and complete before it is made executable
    // and run. Each call replaces the previous script. The reply sits in single quotes for the
    // shell and must not contain one.
    std::ofstream(dir / "az") << "#!/bin/sh\necho '" << reply << "'\n";
    std::filesystem::permissions(dir / "az", std::filesystem::perms::owner_all);
  };
  auto options = nothing_configured();
  options.az_program = (dir / "az").string();
  write_az(R"({"accessToken": "cli-token", "expires_on": )" + std::to_string(std::time(nullptr) + 3600) + "}");
  // A fresh credential is built for each reply; a shared one could serve cli-token from its cache
  // and never run the second script.
  EXPECT_EQ(DefaultAzureCredential(options).get_token(STORAGE_SCOPE).token, "cli-token");

  write_az(R"({"accessToken": "old-token", "expires_on": )" + std::to_string(std::time(nullptr) - 10) + "}");
  try {
    DefaultAzureCredential(options).get_token(STORAGE_SCOPE);
    ADD_FAILURE() << "an expired token was accepted";
  } catch (const CredentialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("already expired"));
    EXPECT_THAT(e.what(), Not(HasSubstr("old-token")));
  }
}

// The CLI signs in from its own login: it gets none of this process's credentials, the identity
// secrets the chain itself reads included.
TEST(CredentialChain, TheCliHoldsNoneOfTheProcessCredentials) {
  const testing::EveryCredentialSet credentials;
  TempDir dir;
  // The stub dumps its environment first and then prints a valid token, so the call succeeds and
  // the dump can be examined afterwards.
  std::ofstream(dir / "az") << "#!/bin/sh\nenv > '" << (dir / "az.env").string() << "'\necho '{\"accessToken\": "
                            << "\"cli-token\", \"expires_on\": " << std::time(nullptr) + 3600 << "}'\n";
  std::filesystem::permissions(dir / "az", std::filesystem::perms::owner_all);
  auto options = nothing_configured();
  options.az_program = (dir / "az").string();
  EXPECT_EQ(DefaultAzureCredential(options).get_token(STORAGE_SCOPE).token, "cli-token");
  std::ifstream listing(dir / "az.env");
  // The token check above shows the stub ran, so the dump is read only after it was started and
  // had answered.
  EXPECT_EQ(credentials.held(std::string(std::istreambuf_iterator<char>(listing), {})), std::set<std::string>{});
}

TEST(CredentialChain, NothingConfiguredSaysWhyPerSource) {
  try {
    DefaultAzureCredential(nothing_configured()).get_token(STORAGE_SCOPE);
    ADD_FAILURE() << "a token appeared from nowhere";
  } catch (const CredentialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no Azure credential is available"));
    EXPECT_THAT(e.what(), HasSubstr("client secret"));
    EXPECT_THAT(e.what(), HasSubstr("Azure CLI"));
  }
}

// Also when the provider quotes the secret back in its error, in whatever form it encodes it.
TEST(CredentialChain, TokenEndpointErrorsNeverShowTheSecret) {
  // The slash and plus make the encoded form differ from the raw one, so redaction that looks only
  // for the literal secret would miss it.
  const std::string secret = "hunter2/with+slash";
  const tovik::util::env::ScopedVar configured("AZURE_CLIENT_SECRET", secret);
  LoopbackServer server;
  server.server().Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    // The escapes use lower-case hex, while the request encoding seen above uses upper case, so
    // matching must not depend on the case of the digits.
    res.set_content(R"({"error": "invalid_client: client_secret=hunter2%2fwith%2bslash"})", "application/json");
  });
  server.start();
  auto options = nothing_configured();
  options.tenant_id = "t";
  options.client_id = "c";
  options.client_secret = secret;
  options.authority_host = "http://127.0.0.1:" + std::to_string(server.port());
  try {
    DefaultAzureCredential(options).get_token(STORAGE_SCOPE);
    ADD_FAILURE();
  } catch (const CredentialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("HTTP 401 (invalid_client: client_secret=[REDACTED])"));
    // This prefix reads the same raw or encoded, so finding it would reveal a leak in either form.
    EXPECT_THAT(e.what(), Not(HasSubstr("hunter2")));
  }
}

// A token request ends as soon as its owner stops, also while the endpoint trickles its reply; a
// reply larger than any token is refused unread and named as the token endpoint's.
TEST(CredentialChain, AStopEndsATricklingTokenRequestAndAnOversizedReplyIsNamed) {
  // Shared between the test and the server's threads, hence atomic. They are declared before the
  // server so that they outlive it and its handlers.
  std::atomic<bool> oversized{false}, asked{false}, ended{false};
  LoopbackServer server;
  server.server().Post(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    if (oversized) {
      // Two MiB of spaces followed by a valid token: read whole, it would parse, so only the size
      // limit can make this call fail.
      res.set_content(std::string(2u << 20, ' ') + R"({"access_token": "t", "expires_in": 3600})", "application/json");
      return;
    }
    asked = true;
    // At one byte per 100 ms the announced 4096 bytes would take nearly seven minutes, so the call
    // cannot end by the reply completing.
    res.set_content_provider(4096, "application/json", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Returning false abandons the reply, which lets the handler finish once the test sets the
      // flag.
      return !ended && sink.write(" ", 1);
    });
  });
  server.start();
  auto options = nothing_configured();
  options.tenant_id = "t";
  options.client_id = "c";
  options.client_secret = "a-client-secret-of-some-length";
  options.authority_host = server.url("");
  DefaultAzureCredential credential(options);

  std::stop_source stop;
  // The stop is requested only once the endpoint has been asked, so it interrupts a request under
  // way. The wait is bounded, so the thread can be joined even if no request arrives.
  std::thread stopper([&] {
    tovik::testing::wait_until([&] { return asked.load(); }, std::chrono::minutes(1));
    stop.request_stop();
  });
  try {
    credential.get_token(STORAGE_SCOPE, {.stop = stop.get_token()});
    ADD_FAILURE() << "a token from a trickle";
  } catch (const CredentialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("client secret credential: stopped before an answer came"));
  }
  stopper.join();
  EXPECT_TRUE(asked);

  // The same credential is used again: the stopped call left no token behind, so this one has to
  // ask the endpoint.
  oversized = true;
  try {
    credential.get_token(STORAGE_SCOPE);
    ADD_FAILURE() << "a token from an oversized reply";
  } catch (const CredentialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("client secret credential: its reply is larger than 1 MiB; it was not read"));
  }
  ended = true;
}

// A storage endpoint that records what arrives.
struct RecordingStorage {
  LoopbackServer server;
  std::mutex lock;
  std::string authorization, query, path;

  RecordingStorage() {
    server.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock);
      authorization = req.get_header_value("Authorization");
      path = req.path;
      query.clear();
      // The parameters are kept sorted by name, so sig comes before sv in the recorded text
      // whatever order they were sent in.
      for (const auto& [k, v] : req.params) query += k + "=" + v + ";";
      res.set_content("blob-bytes", "application/octet-stream");
    });
    server.start();
  }
};

class FixedToken : public TokenCredential {
 public:
  AccessToken get_token(std::string_view scope, const TokenLimits&) override {
    // Checks the scope the storage client asks for; the token's one-hour life keeps expiry out of
    // the test.
    EXPECT_EQ(scope, STORAGE_SCOPE);
    return {"bearer-xyz", std::chrono::system_clock::now() + std::chrono::hours(1)};
  }
};

TEST(StorageCredentials, EachKindReachesTheServiceItsOwnWay) {
  RecordingStorage storage;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(storage.server.port()) + "/acct";

  StorageAccount bearer_account;
  bearer_account.account_name = "acct";
  bearer_account.blob_endpoint = endpoint;
  BlobContainer bearer(StorageClient(bearer_account, Service::Blob, std::make_shared<FixedToken>()), "c");
  EXPECT_EQ(bearer.get("zones/a b.json"), "blob-bytes");
  EXPECT_EQ(storage.authorization, "Bearer bearer-xyz");
  EXPECT_EQ(storage.path, "/acct/c/zones/a b.json");

  // The copy carries no bearer token, because the token source was passed to the client separately
  // and not stored in the account.
  StorageAccount sas_account = bearer_account;
  sas_account.sas = checked_sas("?sv=2021-08-06&sig=abc");
  BlobContainer sas(StorageClient(sas_account, Service::Blob), "c");
  sas.get("x");
  // The handler overwrites this on each request, so an empty value means no header was sent, not
  // that the earlier bearer value was cleared. The signature travels in the query instead, with
  // the leading question mark gone.
  EXPECT_EQ(storage.authorization, "");
  EXPECT_EQ(storage.query, "sig=abc;sv=2021-08-06;");

  StorageAccount key_account = bearer_account;
  key_account.account_key = "key";
  BlobContainer keyed(StorageClient(key_account, Service::Blob), "c");
  keyed.get("x");
  // Only the prefix is compared, leaving the signature itself unchecked here.
  EXPECT_THAT(storage.authorization, ::testing::StartsWith("SharedKey acct:"));

  // With no key, signature or token source, the constructor itself throws, before any request is
  // made.
  EXPECT_THROW(StorageClient(StorageAccount{.blob_endpoint = endpoint}, Service::Blob), AzureConfigError);
}

}  // namespace
}  // namespace tovik::azure

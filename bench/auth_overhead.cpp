// What HTTP authentication costs: `query_specs` p50 over loopback HTTP without authentication, with
// an API key and with an RS256 token (three servers in this process over one store, their calls
// taken in turn so that drift of the machine falls on all three alike), and RS256 token
// verifications per second on one core against what `openssl speed rsa2048` reports for bare
// RSA-2048 verifications. Prints one line per server and then
//   apikey_overhead_ms=<…> oidc_overhead_ms=<…> jwt_verify_ratio=<ours/openssl>
//
// Usage: bench_auth_overhead [--docs N] [--calls N] [--seconds S]

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "scratch_store.h"
#include "usage.h"
#include "support/oidc_issuer.h"
#include "tovik/auth/middleware.h"
#include "tovik/auth/verifiers.h"
#include "tovik/config/settings.h"
#include "tovik/factory/factory.h"
#include "tovik/mcp/http_transport.h"
#include "tovik/server/state.h"
#include "tovik/server/tool_table.h"
#include "tovik/util/process.h"

namespace {

using nlohmann::json;
using tovik::bench::Clock;
using tovik::bench::ms_since;

// Fills one temporary store, puts three HTTP transports over the same tool table, and times
// identical queries against them, so that the differences between their medians come from
// authentication. Each transport has its own port, serving thread and client session, while the
// store and server state are shared. Afterwards the verifier object used by the token server is
// timed alone, without HTTP, and set against openssl. The audience below goes into both the token
// and the verifier, which have to agree on it. A failed request or verification throws to main,
// which prints the error and returns 1.
constexpr const char* kAudience = "api://tovik-bench";

// The calls count is per server, so the default makes 3000 queries in total. The seconds apply
// separately to our verification loop and to the openssl run.
struct Options {
  int docs = 2000;
  int calls = 1000;
  double seconds = 2.0;
};

// The handlers write to the local options by reference, so they may run only while parse_flags is
// running. std::stoi and std::stod throw on text that does not start with a number.
Options parse_options(int argc, char** argv) {
  Options options;
  tovik::bench::parse_flags(argc, argv,
                            {{"--docs", [&](const std::string& v) { options.docs = std::stoi(v); }},
                             {"--calls", [&](const std::string& v) { options.calls = std::stoi(v); }},
                             {"--seconds", [&](const std::string& v) { options.seconds = std::stod(v); }}});
  return options;
}

// Takes its argument by value because sorting reorders it; the caller's samples stay in call
// order. Needs at least one sample. An even count yields the upper of the two middle values: 1000
// samples give index 500.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Spec-like sentences over a small vocabulary, the same on every run.
std::string text_of(int n, int words) {
  static const char* kWords[] = {"checkout", "cart",   "discount", "payment", "webhook",  "refund", "tax",
                                 "invoice",  "guest",  "account",  "order",   "currency", "retry",  "ledger",
                                 "session",  "coupon", "basket",   "receipt", "settle",   "audit",  "export"};
  constexpr int kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (!out.empty()) out += ' ';
    // The step from word to word depends on n/7, so texts differ in word order as well as in their
    // first word. For n=8 and i=2 the sum is 248+34+2=284, and 284 % 21 = 11 picks "currency". The
    // word count is not part of the formula, so a shorter text is the beginning of a longer one
    // with the same n.
    out += kWords[(n * 31 + i * 17 + (n / 7) * i) % kCount];
  }
  return out;
}

// Each spec gets the id US-<i> and 40 words. A later question built from the same number is made
// of that spec's first six words, so for numbers below the document count it overlaps a stored
// text.
std::shared_ptr<const tovik::factory::TovikSystem> build_store(int docs) {
  const auto settings = std::make_shared<const tovik::config::Settings>(tovik::config::load_settings());
  auto system = std::make_shared<const tovik::factory::TovikSystem>(
      tovik::factory::build_system(settings, tovik::factory::BuildOptions{.auto_register = true}));
  std::vector<tovik::core::Document> documents;
  for (int i = 0; i < docs; ++i) {
    documents.push_back(tovik::core::Document{"US-" + std::to_string(i), text_of(i, 40), {{"lifecycle", "implemented"}}});
  }
  system->specs->ingest(std::move(documents));
  return system;
}

// One server of the three: a transport on its own port, and a client session on it.
class Served {
 public:
  // Members are initialised in the order they are declared, and that order matters: port 0 lets
  // the system choose a free port, bind() returns it, and only then are the serving thread and the
  // client created. Moving port_ or client_ up in the class would break this.
  Served(const tovik::mcp::Server& server, std::shared_ptr<const tovik::mcp::Authenticator> authenticator,
         std::string token)
      : transport_(server, tovik::mcp::HttpOptions{.port = 0, .authenticator = std::move(authenticator)}),
        port_(transport_.bind()),
        serving_([this] { transport_.serve(); }),
        client_("127.0.0.1", port_),
        token_(std::move(token)) {
    // A kept connection leaves the TCP handshake out of the samples, and without TCP_NODELAY small
    // requests could be held back, adding delays unrelated to authentication.
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);
    client_.set_read_timeout(60, 0);
    const auto opened = post(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                                  {"params", {{"protocolVersion", "2025-11-25"}}}});
    // post() sends the session header once this is set, so initialize goes out without it and
    // later calls carry it.
    session_ = opened->get_header_value("Mcp-Session-Id");
    if (session_.empty()) throw std::runtime_error("no session id from initialize");
  }
  // stop() has to come first so that serve() returns and join() can finish. Joining here also ends
  // the thread before the transport it uses is destroyed; destroying a joinable std::thread would
  // terminate the process.
  ~Served() {
    transport_.stop();
    serving_.join();
  }

  // Milliseconds taken by one `query_specs` call.
  double query(int id) {
    // Building the request is inside the measured time and is the same work for each server;
    // parsing and checking the reply come after the clock has been read.
    const auto t0 = Clock::now();
    const auto reply = post(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                                 {"params", {{"name", "query_specs"}, {"arguments", {{"question", text_of(id, 6)}}}}}});
    const double elapsed = ms_since(t0);
    const json body = json::parse(reply->body);
    // A failing tool still answers with HTTP 200 and marks its result with isError, so the status
    // check in post() is not enough. Without this test, quick failures would count as fast calls.
    if (!body.contains("result") || body["result"].value("isError", false)) {
      throw std::runtime_error("unexpected reply: " + reply->body.substr(0, 300));
    }
    return elapsed;
  }

 private:
  // Returns a reply that exists and has status 200, and throws otherwise, so callers can
  // dereference it directly. An empty token leaves out the Authorization header, which is how the
  // unauthenticated client works.
  httplib::Result post(const json& message) {
    httplib::Headers headers = {{"Accept", "application/json"}, {"Host", "127.0.0.1:" + std::to_string(port_)}};
    if (!token_.empty()) headers.emplace("Authorization", "Bearer " + token_);
    if (!session_.empty()) headers.emplace("Mcp-Session-Id", session_);
    auto reply = client_.Post("/mcp", headers, message.dump(), "application/json");
    if (!reply || reply->status != 200) {
      throw std::runtime_error("HTTP request failed: " + (reply ? std::to_string(reply->status) : std::string("no reply")));
    }
    return reply;
  }

  tovik::mcp::HttpTransport transport_;
  int port_;
  std::thread serving_;
  httplib::Client client_;
  std::string token_;
  std::string session_;
};

// Verifications per second of `token` on this thread.
double verifications_per_second(const tovik::auth::TokenVerifier& verifier, const std::string& token, double seconds) {
  if (!verifier.verify_token(token)) throw std::runtime_error("the benchmark token is not accepted");
  long count = 0;
  const auto t0 = Clock::now();
  while (ms_since(t0) < seconds * 1000.0) {
    for (int i = 0; i < 100; ++i) {
      if (!verifier.verify_token(token)) throw std::runtime_error("a verification failed");
    }
    count += 100;
  }
  return static_cast<double>(count) / (ms_since(t0) / 1000.0);
}

// RSA-2048 verifications per second as `openssl speed` measures them.
double openssl_rsa2048_verifies(double seconds) {
  const auto run = tovik::util::process::run(
      {"openssl", "speed", "-seconds", std::to_string(static_cast<int>(std::ceil(seconds))), "rsa2048"});
  // Skips three columns after the key size (time per signature, time per verification, signatures
  // per second) and captures the fourth, verifications per second.
  const std::regex line(R"(rsa 2048 bits\s+\S+\s+\S+\s+\S+\s+([0-9.]+))");
  std::smatch match;
  if (run.status != 0 || !std::regex_search(run.out, match, line)) {
    throw std::runtime_error("openssl speed gave no rsa2048 figure: " + run.err.substr(0, 200));
  }
  return std::stod(match[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (tovik::bench::asked_for_help(argc, argv, "bench_auth_overhead [--docs N] [--calls N] [--seconds S]")) return 0;
  // Writing to a connection the other end has closed would otherwise end the process by signal
  // instead of returning an error.
  signal(SIGPIPE, SIG_IGN);
  try {
    const Options options = parse_options(argc, argv);
    // Comes before the settings are loaded and the store is built. As the first of these locals it
    // is also destroyed last, after the three servers have stopped their threads.
    const tovik::bench::ScratchStore scratch("bench");
    const auto system = build_store(options.docs);
    tovik::server::ServerState state;
    state.start(std::make_shared<const tovik::config::Settings>(tovik::config::load_settings()), system);
    tovik::mcp::Server server(tovik::server::server_info());
    tovik::server::register_tools(server, state);

    const std::string key = "tv_bench_read_key_0123456789abcdefghijklmnopqrstuv";
    auto keys = std::make_shared<const tovik::auth::ApiKeyVerifier>(std::vector<std::string>{key},
                                                                    std::vector<std::string>{});
    tovik::testing::OidcIssuer issuer;
    const tovik::testing::TestKey signing("RSA", "bench-rsa");
    issuer.publish({&signing});
    // Token times count seconds since the Unix epoch, hence the system clock and not the steady
    // one used for timing. The token expires an hour after this moment, so the run has to finish
    // within that.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The kid in the header names the signing key published by the issuer above, and iss and aud
    // repeat the values given to the verifier below; a mismatch would get the token rejected.
    const std::string token = tovik::testing::sign_token(
        {{"alg", "RS256"}, {"kid", "bench-rsa"}, {"typ", "JWT"}},
        {{"iss", issuer.issuer()}, {"aud", kAudience}, {"sub", "bench-user"}, {"iat", now}, {"exp", now + 3600},
         {"roles", {"reader"}}},
        signing, "SHA256");
    auto oidc = std::make_shared<const tovik::auth::OidcVerifier>(
        tovik::auth::OidcOptions{.issuer = issuer.issuer(), .audience = kAudience});

    // Declared after the server, state and verifiers they use, so they are destroyed first and no
    // serving thread outlives what it reads.
    Served anonymous(server, nullptr, "");
    Served with_key(server, std::make_shared<tovik::auth::AuthMiddleware>(keys), key);
    Served with_token(server, std::make_shared<tovik::auth::AuthMiddleware>(oidc), token);
    std::vector<double> plain, keyed, signed_calls;
    // The same number goes to the three servers in a round, so they answer the same question and
    // differ only in authentication.
    for (int i = 0; i < options.calls; ++i) {
      plain.push_back(anonymous.query(i + 1));
      keyed.push_back(with_key.query(i + 1));
      signed_calls.push_back(with_token.query(i + 1));
    }
    const double p50_plain = median(plain);
    const double p50_key = median(keyed);
    const double p50_token = median(signed_calls);
    std::printf("auth=none tool=query_specs p50_ms=%.3f\n", p50_plain);
    std::printf("auth=api-key tool=query_specs p50_ms=%.3f\n", p50_key);
    std::printf("auth=oidc-rs256 tool=query_specs p50_ms=%.3f\n", p50_token);

    const double ours = verifications_per_second(*oidc, token, options.seconds);
    const double reference = openssl_rsa2048_verifies(options.seconds);
    std::printf("jwt_verify_per_s=%.0f openssl_rsa2048_verify_per_s=%.0f\n", ours, reference);
    // The overheads are differences of medians, so a small one can come out negative through
    // noise. A ratio of 0.80 means our full token check reaches 80% of the rate of the bare RSA
    // operation.
    std::printf("apikey_overhead_ms=%.3f oidc_overhead_ms=%.3f jwt_verify_ratio=%.2f\n", p50_key - p50_plain,
                p50_token - p50_plain, ours / reference);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_auth_overhead: %s\n", error.what());
    return 1;
  }
}

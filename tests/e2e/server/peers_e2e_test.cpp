// The HTTP server beside peers that trickle, stall or answer too much: the grant table (a relay in
// front of the storage emulator's table service), blob storage under a write (a relay in front of
// its blob service) and an identity provider's token endpoint (a loopback stand-in), through the
// real tovik-server and a real HTTP client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/azurite.h"
#include "support/background_server.h"
#include "support/build_paths.h"
#include "support/loopback_server.h"
#include "support/operator_run.h"
#include "support/own_home.h"
#include "support/ports.h"
#include "support/stopped_run.h"
#include "support/storage_relay.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"
#include "tovik/authz/config.h"
#include "tovik/authz/grant.h"
#include "tovik/authz/load_bounds.h"
#include "tovik/authz/table_store.h"
#include "tovik/config/registry.h"
#include "tovik/util/http.h"
#include "tovik/util/peer_calls.h"
#include "tovik/util/process.h"

namespace {

namespace fs = std::filesystem;
namespace process = tovik::util::process;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
using tovik::testing::StorageRelay;

using ServerRun = tovik::testing::BackgroundServer;

struct ToolAnswer {
  int status = 0;            // of the HTTP exchange that failed, or 200
  std::string refusal;       // the body of a refused exchange
  std::optional<std::string> retry_after;
  Json result = nullptr;     // the call's result

  bool is_error() const { return result.is_object() && result.value("isError", false); }
  // What the tool answered: its structured content, or the JSON its text holds.
  Json content() const {
    if (!result.is_object()) return nullptr;
    if (result.contains("structuredContent")) return result["structuredContent"];
    const auto& parts = result.value("content", Json::array());
    return parts.empty() ? Json(nullptr) : Json::parse(parts[0].value("text", ""), nullptr, false);
  }
};

// A JSON-RPC answer as JSON, whether it came as JSON or as one server-sent event.
Json rpc_answer(const tovik::util::http::Response& response) {
  std::string body = response.body;
  if (response.header("content-type").value_or("").starts_with("text/event-stream")) {
    const auto at = body.find("data: ");
    body = at == std::string::npos ? "" : body.substr(at + 6, body.find('\n', at) - at - 6);
  }
  return Json::parse(body, nullptr, false);
}

// One call of `tool` by the caller holding `key`, in a session of its own: initialize, the
// initialized notice, the call, and the session's end.
ToolAnswer call_tool(int port, const std::string& key, const std::string& tool, const Json& arguments = Json::object(),
                     std::chrono::seconds bound = std::chrono::seconds(120)) {
  namespace http = tovik::util::http;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  std::string session;
  const auto post = [&](const Json& message) {
    http::Request request{.method = "POST",
                          .url = url,
                          .headers = {{"Authorization", "Bearer " + key},
                                      {"Content-Type", "application/json"},
                                      {"Accept", "application/json, text/event-stream"}},
                          .body = message.dump(),
                          .timeout = bound};
    if (!session.empty()) request.headers.emplace_back("Mcp-Session-Id", session);
    return http::send(request);
  };
  ToolAnswer answer;
  const auto opened = post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                            {"params", {{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()},
                                        {"clientInfo", {{"name", "peers-e2e"}, {"version", "1"}}}}}});
  answer.status = opened.status;
  if (opened.status != 200) {
    answer.refusal = opened.body;
    answer.retry_after = opened.header("retry-after");
    return answer;
  }
  session = opened.header("mcp-session-id").value_or("");
  post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const auto called = post({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                            {"params", {{"name", tool}, {"arguments", arguments}}}});
  answer.status = called.status;
  answer.result = rpc_answer(called).value("result", Json(nullptr));
  http::Request end{.method = "DELETE", .url = url, .headers = {{"Authorization", "Bearer " + key},
                                                                 {"Mcp-Session-Id", session}}};
  http::send(end);
  return answer;
}

// The projects `key` is shown by list_projects; none when the call failed.
std::vector<std::string> projects_of(int port, const std::string& key) {
  const auto answer = call_tool(port, key, "list_projects");
  std::vector<std::string> projects;
  const Json content = answer.content();
  if (answer.status != 200 || !content.is_object()) return projects;
  for (const auto& entry : content.value("projects", Json::array())) {
    projects.push_back(entry.value("project", ""));
  }
  return projects;
}

// Asks `ready` twice a second until it answers true or `bound` (scaled) passed; whether it did.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds bound) {
  return tovik::testing::wait_until(ready, bound, std::chrono::milliseconds(500));
}

// How the tests run the commands: in `dir`, with a home of their own, no grant table, no snapshots
// and no credentials but those of `extra`.
process::RunOptions run_in(const fs::path& dir, const Env& extra) {
  process::RunOptions run;
  run.cwd = dir;
  run.timeout = std::chrono::minutes(5);
  run.env = tovik::testing::own_home_env(dir);
  run.env.insert(run.env.end(), {{"TOVIK_AUTHZ_ENABLED", std::nullopt},
                                 {"TOVIK_AUTHZ_CONNECTION_STRING", std::nullopt},
                                 {"TOVIK_AUTHZ_ACCOUNT_URL", std::nullopt},
                                 {"TOVIK_SNAPSHOT_ENABLED", std::nullopt},
                                 {"TOVIK_SNAPSHOT_PREFIX", std::nullopt}});
  run.env.insert(run.env.end(), extra.begin(), extra.end());
  return run;
}

// A server home with project acme registered, and the key k1 granted it in the grant table, which
// the server reads through a relay of the table service.
class GrantedServer {
 public:
  static constexpr int kTtl = 5;

  GrantedServer()
      : relay_(azurite_, StorageRelay::Service::Table),
        store_(tovik::authz::AuthzConfig{.enabled = true, .connection_string = azurite_.connection_string()}) {
    auto registry = tovik::config::open_registry(dir_ / "data");
    registry.ensure("acme");
    registry.add_environment("acme", "dev");
    registry.save();
    store_.put("apikey", key_hash(), {.projects = "acme", .scope = "read"});
  }

  StorageRelay& relay() { return relay_; }
  const tovik::authz::TableAuthzStore& table() const { return store_; }
  std::string key_hash() const { return tovik::authz::hash_key(kKey); }
  const fs::path& scratch() const { return dir_.path(); }

  process::RunOptions options() const {
    return run_in(dir_.path(), {{"TOVIK_PROJECT", "acme"},
                                {"TOVIK_API_KEYS", kKey},
                                {"TOVIK_AUTHZ_ENABLED", "1"},
                                {"TOVIK_AUTHZ_CONNECTION_STRING", relay_.connection_string()},
                                {"TOVIK_AUTHZ_TTL", std::to_string(kTtl)}});
  }

  static constexpr const char* kKey = "tv_peers-e2e-read-key";

 private:
  tovik::testing::TempDir dir_;
  tovik::testing::Azurite azurite_;
  StorageRelay relay_;
  tovik::authz::TableAuthzStore store_;
};

bool table_read(const StorageRelay::Request& request) { return request.method == "GET"; }

// While the grant table trickles its answers, every load of the map ends by its deadline: the last
// map stays in use with the warning, so the key is still served; once the table answers new
// connections again, a row disabled meanwhile stops counting within the stated bound. A first load
// stuck the same way ends too and is tried again: callers are told the grants have not loaded,
// then served once the table answers.
TEST(ServerPeers, AGrantTableThatTricklesHoldsNoLoadAndARevokedKeyStopsWithinTheStatedBound) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  GrantedServer s;
  const auto bound = std::chrono::seconds(GrantedServer::kTtl) + tovik::authz::REVOCATION_MARGIN;
  {
    ServerRun server(s.scratch(), s.options());
    const int port = server.port();
    ASSERT_GT(port, 0) << server.log();
    EXPECT_EQ(projects_of(port, GrantedServer::kKey), std::vector<std::string>{"acme"}) << server.log();

    s.relay().set_rule([](const StorageRelay::Request& r) {
      return table_read(r) ? StorageRelay::Action::Trickle : StorageRelay::Action::Relay;
    });
    ASSERT_TRUE(s.table().set_enabled("apikey", s.key_hash(), false, "peers-e2e"));
    ASSERT_TRUE(server.wait_for("WARNING tovik.authz: authz: refresh failed, using last-good (listing grants: no "
                                "complete answer within the 15 s a load of the grant map may take"))
        << server.log();
    EXPECT_GE(s.relay().trickles(), 1);
    // A passing outage locks nobody out: the last map is still the one in use.
    EXPECT_EQ(projects_of(port, GrantedServer::kKey), std::vector<std::string>{"acme"}) << server.log();

    s.relay().set_rule({});
    EXPECT_TRUE(eventually([&] { return projects_of(port, GrantedServer::kKey).empty(); }, bound))
        << "the disabled row still counted " << bound.count() << " s after the table answered again\n"
        << server.log();
    EXPECT_EQ(server.stop().result.status, 0) << server.log();
  }

  ASSERT_TRUE(s.table().set_enabled("apikey", s.key_hash(), true, "peers-e2e"));
  s.relay().set_rule([](const StorageRelay::Request& r) {
    return table_read(r) ? StorageRelay::Action::Trickle : StorageRelay::Action::Relay;
  });
  ServerRun server(s.scratch(), s.options());
  const int port = server.port();
  ASSERT_GT(port, 0) << server.log();
  const auto waiting = call_tool(port, GrantedServer::kKey, "list_projects");
  EXPECT_EQ(waiting.status, 503) << waiting.refusal;
  EXPECT_THAT(waiting.refusal, HasSubstr("grants_not_loaded"));
  EXPECT_EQ(waiting.retry_after, "5");
  ASSERT_TRUE(server.wait_for("WARNING tovik.authz: authz: the grant table could not be loaded (listing grants: no "
                              "complete answer within the 15 s"))
      << server.log();
  s.relay().set_rule({});
  EXPECT_TRUE(eventually([&] { return projects_of(port, GrantedServer::kKey) == std::vector<std::string>{"acme"}; },
                         bound))
      << server.log();
  EXPECT_EQ(server.stop().result.status, 0) << server.log();
}

// A token endpoint of the identity chain, on loopback: it answers every token request with a reply
// larger than any token (announced as such), or trickles its reply a byte at a time.
class TokenEndpoint {
 public:
  enum class Mode { Oversized, Trickle };
  explicit TokenEndpoint(Mode mode) {
    server_.server().Post(R"(/.*)", [this, mode](const httplib::Request&, httplib::Response& res) {
      ++asked_;
      if (mode == Mode::Oversized) {
        res.set_content(std::string(2u << 20, ' ') + R"({"access_token": "t", "expires_in": 3600})", "application/json");
        return;
      }
      res.set_content_provider(4096, "application/json", [this](std::size_t, std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !ended_ && sink.write(" ", 1);
      });
    });
    server_.start();
  }
  ~TokenEndpoint() { ended_ = true; }
  int asked() const { return asked_; }
  // The chain's variables for a client secret asked of this endpoint.
  Env chain() const {
    return {{"AZURE_TENANT_ID", "tenant"},
            {"AZURE_CLIENT_ID", "client"},
            {"AZURE_CLIENT_SECRET", "peers-e2e-client-secret-1f0c"},
            {"AZURE_AUTHORITY_HOST", server_.url("")},
            {"AZURE_FEDERATED_TOKEN_FILE", std::nullopt},
            {"IDENTITY_ENDPOINT", std::nullopt},
            {"IDENTITY_HEADER", std::nullopt}};
  }

 private:
  std::atomic<int> asked_{0};
  std::atomic<bool> ended_{false};
  tovik::testing::LoopbackServer server_;
};

// A grant table reached through its account URL takes its tokens from the identity chain. A token
// reply larger than a token can be is refused unread and named as what it is, not as the grant
// table; a stop while a token request trickles ends the server at once, with status 0.
TEST(ServerPeers, ATokenReplyTooLargeIsNamedAsSuchAndAStopEndsATricklingTokenRequest) {
  const tovik::testing::TempDir dir;
  const auto options = [&](const TokenEndpoint& endpoint) {
    Env env = {{"TOVIK_API_KEYS", GrantedServer::kKey},
               {"TOVIK_AUTHZ_ENABLED", "1"},
               {"TOVIK_AUTHZ_ACCOUNT_URL",
                "http://127.0.0.1:" + std::to_string(tovik::testing::closed_loopback_port()) + "/tovikacct"}};
    const Env chain = endpoint.chain();
    env.insert(env.end(), chain.begin(), chain.end());
    return run_in(dir.path(), env);
  };
  {
    const TokenEndpoint oversized(TokenEndpoint::Mode::Oversized);
    ServerRun server(dir.path(), options(oversized));
    EXPECT_TRUE(server.wait_for("WARNING tovik.authz: authz: the grant table could not be loaded (client secret "
                                "credential: its reply is larger than 1 MiB; it was not read)"))
        << server.log();
    EXPECT_THAT(server.log(), Not(HasSubstr("16 MiB")));
    EXPECT_EQ(server.stop().result.status, 0) << server.log();
  }
  const TokenEndpoint trickling(TokenEndpoint::Mode::Trickle);
  ServerRun server(dir.path(), options(trickling));
  ASSERT_TRUE(eventually([&] { return trickling.asked() > 0; }, std::chrono::seconds(120))) << server.log();
  const auto& stopped = server.stop();
  EXPECT_TRUE(stopped.signalled) << server.log();
  EXPECT_EQ(stopped.result.status, 0) << server.log();
  EXPECT_THAT(server.log(), HasSubstr("INFO tovik.mcp_server: Tovik HTTP MCP server stopped."));
  EXPECT_EQ(trickling.asked(), 1) << server.log();
}

// Blob storage that trickles its answers to a write's reads (ingest_document with snapshots on)
// ends the write once its tries are spent, with an error that says why and nothing written; a
// write of the same project waiting on it meanwhile then goes on.
TEST(ServerPeers, ATricklingSnapshotReadEndsItsWriteWithAnHonestErrorAndTheWriteWaitingGoesOn) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  StorageRelay relay(azurite);
  const tovik::testing::TempDir dir;
  const std::string key = "tv_peers-e2e-admin-key";
  const auto options = [&](const std::string& connection) {
    return run_in(dir.path(), {{"TOVIK_PROJECT", "acme"},
                               {"TOVIK_ADMIN_API_KEYS", key},
                               {"TOVIK_SNAPSHOT_ENABLED", "1"},
                               {"TOVIK_SNAPSHOT_CONNECTION_STRING", connection}});
  };
  fs::create_directories(dir / "specs");
  std::ofstream(dir / "specs" / "US-1.md") << "# US-1 Sign in\n\nA user signs in with a key.\n";
  const auto ingested = tovik::testing::operator_run(
      {(tovik::testing::apps_dir() / "tovik-ingest").string(), "specs", "--path", (dir / "specs").string(),
       "--project", "acme"},
      options(azurite.connection_string()));
  ASSERT_EQ(ingested.status, 0) << ingested.err;

  ServerRun server(dir.path(), options(relay.connection_string()));
  const int port = server.port();
  ASSERT_GT(port, 0) << server.log();
  // Every try of the first read of a zone's snapshot the write makes (its registry's manifest)
  // trickles; blob storage answers at once after that.
  std::atomic<int> reads{0};
  relay.set_rule([&](const StorageRelay::Request& r) {
    const bool zone_read = r.method == "GET" && r.target.find("/zones/") != std::string::npos;
    return zone_read && ++reads <= tovik::util::peer::ATTEMPTS ? StorageRelay::Action::Trickle
                                                                : StorageRelay::Action::Relay;
  });
  const auto document = [](const std::string& id) {
    return Json{{"text", "Gift cards never expire (" + id + ")."}, {"axis", "specs"}, {"doc_id", id}};
  };
  std::optional<ToolAnswer> waiting;
  std::thread second([&] {
    if (eventually([&] { return relay.trickles() > 0; }, std::chrono::seconds(120))) {
      waiting = call_tool(port, key, "ingest_document", document("NOTE-2"), std::chrono::seconds(300));
    }
  });
  const auto first = call_tool(port, key, "ingest_document", document("NOTE-1"), std::chrono::seconds(300));
  second.join();
  ASSERT_EQ(first.status, 200) << first.refusal;
  EXPECT_TRUE(first.is_error()) << first.result.dump();
  const Json said = first.content();
  const std::string error = said.is_object() ? said.value("error", "") : "";
  EXPECT_THAT(error, HasSubstr("the answer came too slowly")) << first.result.dump();
  EXPECT_EQ(relay.trickles(), tovik::util::peer::ATTEMPTS);
  ASSERT_TRUE(waiting.has_value()) << server.log();
  EXPECT_EQ(waiting->status, 200) << waiting->refusal;
  EXPECT_FALSE(waiting->is_error()) << waiting->result.dump();
  EXPECT_EQ(waiting->content().value("ingested", ""), "NOTE-2") << waiting->result.dump();
  EXPECT_EQ(server.stop().result.status, 0) << server.log();
}

}  // namespace

// The tovik-server command as a process: options, the terminal guard and the refused starts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/azurite.h"
#include "support/build_paths.h"
#include "support/loopback_server.h"
#include "support/oidc_issuer.h"
#include "support/own_home.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/stopped_run.h"
#include "support/temp_dir.h"
#include "tovik/server/texts.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"

namespace tovik::server {
namespace {

namespace fs = std::filesystem;
namespace process = util::process;

const fs::path kServer = tovik::testing::binary_dir() / "apps" / "tovik-server";

struct ServerCommandTest : ::testing::Test {
  tovik::testing::TempDir dir;

  // The server's environment: its own home and store, the weight-free embedder, no credentials.
  process::RunOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    process::RunOptions run;
    run.cwd = dir.path();
    run.timeout = std::chrono::milliseconds(60000);
    run.env = tovik::testing::own_home_env(dir.path());
    for (auto& pair : extra) run.env.push_back(std::move(pair));
    return run;
  }
  process::RunResult run(std::vector<std::string> args, process::RunOptions run_options) {
    args.insert(args.begin(), kServer.string());
    return process::run(args, run_options);
  }

  struct Start {
    bool listening = false;  // it logged that it listens, and was then stopped
    int status = 0;          // its exit status when it ended by itself
    std::string err;
  };
  // Runs the server until it says it listens (then ends it) or ends by itself: waits for the
  // event, however long a loaded machine takes to get there, up to `bound`.
  Start start_http(std::vector<std::string> args, process::RunOptions run_options,
                   std::chrono::milliseconds bound = std::chrono::minutes(2)) {
    Start start;
    run_options.timeout = bound;
    run_options.on_line = [&](process::Stream, std::string_view line) {
      if (line.find("Tovik HTTP MCP server listening on ") != std::string_view::npos) start.listening = true;
    };
    run_options.cancelled = [&] { return start.listening; };
    const auto result = run(std::move(args), run_options);
    start.status = result.status;
    start.err = result.err;
    EXPECT_FALSE(result.timed_out) << start.err;
    return start;
  }

  // Runs the server until it says `cue` (by default that it listens), then sends it SIGTERM and
  // waits for it to end, however long a loaded machine takes.
  process::RunResult stop_by_signal(std::vector<std::string> args, process::RunOptions run_options,
                                    std::string_view cue = "Tovik HTTP MCP server listening on ") {
    args.insert(args.begin(), kServer.string());
    run_options.timeout = std::chrono::minutes(2);
    auto run = tovik::testing::run_and_stop_at(args, run_options, cue, dir.path());
    EXPECT_TRUE(run.signalled) << run.result.err;
    EXPECT_FALSE(run.result.timed_out) << run.result.err;
    return run.result;
  }
};

TEST_F(ServerCommandTest, BadOptionsAreUsageErrors) {
  auto result = run({"--env", "Prod"}, options());
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("argument --env: Invalid environment 'Prod': must match ^[a-z][a-z0-9-]{0,31}$"),
            std::string::npos)
      << result.err;
  result = run({"--port", "eighty"}, options());
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("argument --port: invalid int value: 'eighty'"), std::string::npos) << result.err;
  // A whole number past the range is named as given and said to be out of range, negative ones too.
  for (const std::string port : {"9223372036854775808", "-9223372036854775809"}) {
    result = run({"--port", port}, options());
    EXPECT_EQ(result.status, 2) << port;
    EXPECT_NE(result.err.find("argument --port: int value out of range: '" + port +
                              "' (integers from -9223372036854775808 to 9223372036854775807)"),
              std::string::npos)
        << result.err;
  }
  result = run({"--help"}, options());
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("--allow-anonymous"), std::string::npos);
}

TEST_F(ServerCommandTest, StdioFromATerminalPrintsTheHintAndOpensNothing) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  // Everything the child needs is prepared before fork: it only redirects and executes.
  std::vector<std::string> environment = {"TOVIK_HOME=" + (dir / "home").string(),
                                          "TOVIK_PERSIST_DIR=" + (dir / "data").string()};
  for (const auto& [name, value] : util::env::snapshot()) {
    if (name != "TOVIK_HOME" && name != "TOVIK_PERSIST_DIR") environment.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = kServer.string();
  char* argv[] = {program.data(), nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(slave, STDIN_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(slave);
  close(err_pipe[1]);
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof(buffer))) > 0;) err.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(child, &status, 0);
  close(err_pipe[0]);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(err, std::string(TTY_USAGE_HINT));
  EXPECT_FALSE(fs::exists(dir / "data"));
  EXPECT_FALSE(fs::exists(dir / "home"));
}

TEST_F(ServerCommandTest, NetworkBindWithoutCredentialsNeedsTheOptIn) {
  struct Case {
    std::optional<std::string> opt_in;
    bool starts;
  };
  const Case cases[] = {{std::nullopt, false}, {"on", false}, {" 1", false}, {"YES", true}};
  for (const auto& c : cases) {
    const auto result = start_http({"--http", "--host", "0.0.0.0", "--port", "0"},
                                   options({{"TOVIK_ALLOW_ANONYMOUS", c.opt_in}}));
    EXPECT_EQ(result.listening, c.starts) << result.err;
    if (c.starts) {
      EXPECT_NE(result.err.find("WARNING tovik.mcp_server: HTTP auth: DISABLED (anonymous)."), std::string::npos)
          << result.err;
    } else {
      EXPECT_EQ(result.status, 2) << c.opt_in.value_or("<unset>");
      EXPECT_NE(result.err.find("ERROR tovik.mcp_server: Refusing to start an UNAUTHENTICATED HTTP server on 0.0.0.0 "
                                "(reachable from the network)."),
                std::string::npos)
          << result.err;
    }
  }
}

// A socket listening the way another server would (with the port-sharing option set); `port` is 0
// and `error` says why when it could not.
struct ListeningSocket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  std::string error;
  ListeningSocket() {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    } else {
      error = std::strerror(errno);
    }
  }
  ~ListeningSocket() { ::close(fd); }
};

TEST_F(ServerCommandTest, APortInUseStopsTheStartWithStatusTwo) {
  const ListeningSocket other;
  ASSERT_GT(other.port, 0) << "cannot listen on a loopback port: " << other.error;
  const std::string port = std::to_string(other.port);
  const auto result = run({"--http", "--port", port}, options());
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("ERROR tovik.mcp_server: cannot listen on 127.0.0.1:" + port +
                            ": Address already in use — is another server already running there?"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("listening on"), std::string::npos) << result.err;
}

TEST_F(ServerCommandTest, ConfiguredCredentialsServeWhereAskedOrStopTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool starts;
    std::string logged;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(tovik::testing::closed_loopback_port());
  const std::vector<Case> cases = {
      {"keys on the command line", {"--api-keys", "k1-secret,k2-secret"}, {}, true,
       "INFO tovik.mcp_server: HTTP auth: API keys (2 read, 0 admin)."},
      {"keys on a network bind", {"--host", "0.0.0.0"}, {{"TOVIK_ADMIN_API_KEYS", "a1-secret"}}, true,
       "INFO tovik.mcp_server: HTTP auth: API keys (0 read, 1 admin)."},
      {"grant map without a table",
       {"--api-keys", "k1-secret"},
       {{"TOVIK_AUTHZ_ENABLED", "1"}, {"TOVIK_AUTHZ_CONNECTION_STRING", std::nullopt}, {"TOVIK_AUTHZ_ACCOUNT_URL", std::nullopt}},
       false,
       "ERROR tovik.mcp_server: grant map: "},
      {"oidc without audience", {}, {{"TOVIK_AUTH_MODE", "oidc"}, {"TOVIK_OIDC_ISSUER", closed}}, false,
       "ERROR tovik.mcp_server: TOVIK_AUTH_MODE=oidc requires TOVIK_OIDC_ISSUER and TOVIK_OIDC_AUDIENCE"},
      {"oidc issuer down",
       {},
       {{"TOVIK_AUTH_MODE", "oidc"}, {"TOVIK_OIDC_ISSUER", closed}, {"TOVIK_OIDC_AUDIENCE", "tovik"}},
       false,
       "ERROR tovik.mcp_server: OIDC discovery failed: cannot fetch " + closed + "/.well-known/openid-configuration"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--http", "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = start_http(args, options(c.env));
    EXPECT_EQ(result.listening, c.starts) << c.name << "\n" << result.err;
    if (!c.starts) {
      EXPECT_EQ(result.status, 2) << c.name;
    }
    EXPECT_NE(result.err.find(c.logged), std::string::npos) << c.name << "\n" << result.err;
    EXPECT_EQ(result.err.find("-secret"), std::string::npos) << c.name;
    EXPECT_EQ(result.err.find("DISABLED"), std::string::npos) << c.name;
  }
}

// Whatever runs beside the web server (the grant table's reloads, the key set of an identity
// provider, the scheduler), SIGTERM reaches only the thread that stops it: requests in flight are
// answered, the scheduler is stopped, and the process ends with status 0.
TEST_F(ServerCommandTest, SigtermStopsTheHttpServerGracefullyWhateverRunsBesideIt) {
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  std::vector<std::pair<std::string, Env>> cases;
  std::optional<tovik::testing::Azurite> table;
  if (tovik::testing::Azurite::available()) {
    table.emplace();
    cases.push_back({"grants from the grant table",
                     {{"TOVIK_API_KEYS", "k1-secret"},
                      {"TOVIK_AUTHZ_ENABLED", "1"},
                      {"TOVIK_AUTHZ_CONNECTION_STRING", table->connection_string()}}});
  }
  tovik::testing::OidcIssuer issuer;
  const tovik::testing::TestKey key("RSA", "k1");
  issuer.publish({&key});
  cases.push_back({"tokens of an identity provider",
                   {{"TOVIK_AUTH_MODE", "oidc"}, {"TOVIK_OIDC_ISSUER", issuer.issuer()}, {"TOVIK_OIDC_AUDIENCE", "tovik"}}});
  cases.push_back({"the scheduler", {{"TOVIK_SCHED_ENABLED", "1"}}});
  for (const auto& [name, env] : cases) {
    const auto result = stop_by_signal({"--http", "--port", "0"}, options(env));
    EXPECT_EQ(result.status, 0) << name << "\n" << result.err;
    EXPECT_NE(result.err.find("INFO tovik.mcp_server: Tovik HTTP MCP server stopped."), std::string::npos)
        << name << "\n" << result.err;
  }
  if (!table) GTEST_SKIP() << "the grant table case needs azurite (scripts/setup)";
}

// A grant table that takes connections and never answers holds the start no longer than the wait
// for its first load, the table's creation included: the server listens, and a caller
// whose key is valid is told the grants have not loaded (503 with Retry-After) rather than that
// it has none, while the load goes on. A stop while it waits, on the table or on an identity provider
// that never answers, ends the start at once with status 0 and the server's stopped line, as a
// stop of a serving server does; so does a start that ends by itself once it waited.
TEST_F(ServerCommandTest, AStalledGrantTableOrIdentityProviderCannotHoldTheStart) {
  const tovik::testing::SilentPort table;
  std::string key(32, '\0');
  std::random_device random;
  for (auto& byte : key) byte = static_cast<char>(random());
  const auto grant_table_at = [&](const std::string& endpoint) {
    return options({{"TOVIK_API_KEYS", "k1-secret"},
                    {"TOVIK_AUTHZ_ENABLED", "1"},
                    {"TOVIK_AUTHZ_CONNECTION_STRING", "DefaultEndpointsProtocol=http;AccountName=tovikacct;AccountKey=" +
                                                          util::base64::encode(key) + ";TableEndpoint=" + endpoint}});
  };
  const auto env = grant_table_at(table.url("/tovikacct"));
  std::optional<tovik::testing::RawHttpReply> reply;
  {
    process::RunOptions run_options = env;
    run_options.timeout = std::chrono::seconds(50);  // room for a loaded machine
    constexpr std::string_view kListening = "Tovik HTTP MCP server listening on 127.0.0.1:";
    run_options.on_line = [&](process::Stream, std::string_view line) {
      const auto at = line.find(kListening);
      if (at == std::string_view::npos || reply) return;
      const int port = std::atoi(std::string(line.substr(at + kListening.size())).c_str());
      const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                               R"("2025-03-26","capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})";
      reply = tovik::testing::raw_http(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                 "\r\nAuthorization: Bearer k1-secret\r\nContent-Type: "
                                                 "application/json\r\nAccept: application/json, text/event-stream\r\n"
                                                 "Content-Length: " + std::to_string(body.size()) +
                                                 "\r\nConnection: close\r\n\r\n" + body);
    };
    run_options.cancelled = [&] { return reply.has_value(); };
    const auto result = run({"--http", "--port", "0"}, run_options);
    EXPECT_FALSE(result.timed_out) << result.err;
    EXPECT_NE(result.err.find("WARNING tovik.mcp_server: HTTP auth: the grant table has not loaded yet; callers are "
                              "answered 503 (grants not loaded) until it does."),
              std::string::npos)
        << result.err;
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503) << reply->body;
  EXPECT_EQ(reply->headers["retry-after"], "5");
  const auto said = nlohmann::json::parse(reply->body, nullptr, false);
  EXPECT_EQ(said.is_object() ? said.value("error", "") : "", "grants_not_loaded") << reply->body;

  // One whose every answer announces a terabyte and never ends is cut off: the server listens.
  const tovik::testing::FloodingPort flooding;
  const auto flooded = start_http({"--http", "--port", "0"}, grant_table_at(flooding.url("/tovikacct")),
                                  std::chrono::seconds(50));
  EXPECT_TRUE(flooded.listening) << flooded.err;
  EXPECT_LT(flooding.most_taken_by_one(), std::uint64_t{96} << 20);

  // A start that ends by itself after the wait (here on a setting it cannot read) ends at once
  // with its status: the load still waiting on the table ends with it.
  {
    auto unreadable = env;
    unreadable.env.emplace_back("TOVIK_SESSION_IDLE_TIMEOUT", "soon");
    unreadable.timeout = std::chrono::seconds(50);  // room for a loaded machine
    const auto ended = run({"--http", "--port", "0"}, unreadable);
    EXPECT_FALSE(ended.timed_out) << ended.err;
    EXPECT_EQ(ended.status, 2) << ended.err;
    EXPECT_NE(ended.err.find("Invalid TOVIK_SESSION_IDLE_TIMEOUT 'soon'"), std::string::npos) << ended.err;
  }

  // The same for an identity provider that never answers its discovery document.
  const tovik::testing::SilentPort provider;
  const auto oidc = options({{"TOVIK_AUTH_MODE", "oidc"},
                             {"TOVIK_OIDC_ISSUER", provider.url("")},
                             {"TOVIK_OIDC_AUDIENCE", "tovik"}});
  for (const auto& [name, start_options] : {std::pair{"grant table", env}, std::pair{"identity provider", oidc}}) {
    const auto stopped = stop_by_signal({"--http", "--port", "0"}, start_options, "Tovik server scope: ");
    EXPECT_EQ(stopped.status, 0) << name << "\n" << stopped.err;
    EXPECT_NE(stopped.err.find("INFO tovik.mcp_server: Tovik HTTP MCP server stopped."), std::string::npos)
        << name << "\n" << stopped.err;
    EXPECT_EQ(stopped.err.find("listening on"), std::string::npos) << name << "\n" << stopped.err;
  }
}

TEST_F(ServerCommandTest, AMistypedSchedulerSettingStopsTheServerThatWouldRunIt) {
  const auto result = run({"--http", "--port", "0"},
                          options({{"TOVIK_SCHED_ENABLED", "1"}, {"TOVIK_SCHED_POLL_INTERVAL", "abc"}}));
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("tovik-server: error: Invalid TOVIK_SCHED_POLL_INTERVAL 'abc': must be a whole number"),
            std::string::npos)
      << result.err;
}

TEST_F(ServerCommandTest, AnUnreadableSessionIdleTimeoutStopsTheStart) {
  for (const char* value : {"soon", "-5", "1.5"}) {
    const auto result = run({"--http", "--port", "0"}, options({{"TOVIK_SESSION_IDLE_TIMEOUT", value}}));
    EXPECT_EQ(result.status, 2) << value;
    EXPECT_NE(result.err.find("Invalid TOVIK_SESSION_IDLE_TIMEOUT '" + std::string(value) + "'"), std::string::npos)
        << result.err;
  }
}

}  // namespace
}  // namespace tovik::server

#include "tovik/commands/server/server_main.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "tovik/auth/middleware.h"
#include "tovik/auth/verifiers.h"
#include "tovik/authz/resolver.h"
#include "tovik/commands/frame/entry.h"
#include "tovik/commands/frame/error_exits.h"
#include "tovik/config/home_store.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/factory/factory.h"
#include "tovik/http_server/bind_error.h"
#include "tovik/mcp/http_transport.h"
#include "tovik/mcp/stdio_transport.h"
#include "tovik/scheduler/lock_file.h"
#include "tovik/server/background_scheduler.h"
#include "tovik/server/empty_system.h"
#include "tovik/server/state.h"
#include "tovik/server/texts.h"
#include "tovik/server/tool_table.h"
#include "tovik/server/transport_setup.h"
#include "tovik/util/argparse.h"
#include "tovik/util/env.h"
#include "tovik/util/http.h"
#include "tovik/util/log.h"
#include "tovik/util/stop_signals.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

namespace ap = util::argparse;

util::log::Logger& server_main_logger() { return util::log::get_logger("tovik.mcp_server"); }

constexpr const char* kDescription =
    "MCP server exposing the Tovik organizational memory. Defaults to stdio (local IDE integration); pass --http to "
    "run as a network service (container / shared host).";

ap::Command server_options() {
  ap::Command options("tovik-server", "");
  options.add({.flag = "--project", .help = "Override TOVIK_PROJECT for this server instance."});
  options.add({.flag = "--env",
               .dest = "environment",
               .help = "Override TOVIK_ENVIRONMENT for this server instance. Standard: dev, col, pre, prd. Custom "
                       "slugs also accepted.",
               .metavar = "ENV",
               .convert = [](const std::string& value) {
                 try {
                   return config::validate_environment(value);
                 } catch (const config::RegistryError& error) {
                   throw ap::ArgumentTypeError(error.what());
                 }
               }});
  options.add({.flag = "--force-stdio",
               .help = "Bypass the TTY-guard and run the stdio loop unconditionally.",
               .kind = ap::OptionKind::Flag});
  options.add({.flag = "--http",
               .help = "Run as a Streamable HTTP MCP server instead of stdio. Required for container deployments; "
                       "clients connect via `type: http` in their MCP config with `url: http://host:port/mcp`.",
               .kind = ap::OptionKind::Flag});
  options.add({.flag = "--host",
               .help = "HTTP bind address (default 127.0.0.1, loopback only). Pass --host 0.0.0.0 explicitly to "
                       "expose it on the network (container deployments) — that requires auth. Only used with "
                       "--http.",
               .default_value = std::string("127.0.0.1")});
  options.add({.flag = "--port",
               .help = "HTTP bind port (default 8080). Only used with --http.",
               .kind = ap::OptionKind::Integer,
               .default_value = 8080LL});
  options.add({.flag = "--api-keys",
               .dest = "api_keys",
               .help = "Comma-separated read-access Bearer tokens for the HTTP endpoint (alias for TOVIK_API_KEYS). "
                       "Admin tokens go in TOVIK_ADMIN_API_KEYS. With none set, a non-loopback bind refuses to start "
                       "unless --allow-anonymous is given."});
  options.add({.flag = "--allow-anonymous",
               .help = "Explicitly allow an UNAUTHENTICATED HTTP server on a non-loopback bind (only safe behind a "
                       "trusted network boundary). Also settable via TOVIK_ALLOW_ANONYMOUS=1.",
               .kind = ap::OptionKind::Flag});
  return options;
}

// HTTP sessions unused this long end, unless TOVIK_SESSION_IDLE_TIMEOUT says otherwise.
constexpr std::optional<long long> kSessionIdleSeconds = 4 * 3600;
// How long a start waits for the grant table (its creation and first load together) before it
// listens anyway: a stalled table cannot keep the server from serving; its callers are told to come
// back until the grants load.
constexpr std::chrono::seconds kGrantsAwaitedAtStart{10};

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// What a stop signal does to an HTTP server from its first step on. While it starts, the step under
// way ends at once (its grant table calls) and the start ends with status 0; once the web server
// is there, it is stopped as well, also when the signal came before serving began.
class HttpStopping {
 public:
  std::stop_token token() const { return source_.get_token(); }
  bool requested() const { return source_.stop_requested(); }

  // The stop signal's action.
  void stop() {
    const std::lock_guard lock(mutex_);
    source_.request_stop();
    if (stop_serving_) stop_serving_();
  }

  // While the returned guard lives, a stop also calls `stop_serving`; at once when one came already.
  class Serving {
   public:
    ~Serving() { owner_.set(nullptr); }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    friend class HttpStopping;
    explicit Serving(HttpStopping& owner) : owner_(owner) {}
    HttpStopping& owner_;
  };
  [[nodiscard]] Serving serve_with(std::function<void()> stop_serving) {
    set(std::move(stop_serving));
    return Serving(*this);
  }

 private:
  void set(std::function<void()> stop_serving) {
    const std::lock_guard lock(mutex_);
    stop_serving_ = std::move(stop_serving);
    if (stop_serving_ && source_.stop_requested()) stop_serving_();
  }

  std::mutex mutex_;
  std::stop_source source_;
  std::function<void()> stop_serving_;
};

int stopped() {
  server_main_logger().info("Tovik HTTP MCP server stopped.");
  return 0;
}

// The grant map as the middleware asks it: callers looked up by key hash, subject and groups.
class TableGrants final : public auth::GrantResolver {
 public:
  explicit TableGrants(std::unique_ptr<authz::AuthzResolver> resolver) : resolver_(std::move(resolver)) {}
  auth::Effective resolve(const std::string& api_key_hash, const std::optional<std::string>& subject,
                          const std::vector<std::string>& groups) const override {
    try {
      return resolver_->resolve(api_key_hash, subject, groups);
    } catch (const authz::GrantMapUnavailable& error) {
      // Also when a load ended since: this lookup was made without a map.
      throw auth::GrantsNotLoaded(error.what());
    } catch (const std::exception& error) {
      if (!resolver_->loaded()) throw auth::GrantsNotLoaded(error.what());
      throw;
    }
  }

 private:
  std::unique_ptr<authz::AuthzResolver> resolver_;  // safe to call from several threads at once
};

// The authenticator the settings ask for, with a start-up log line that names no secret; null for an
// anonymous server. With the grant map switched on (TOVIK_AUTHZ_ENABLED) every caller is also looked
// up in it. Its calls to the grant table and the identity provider end once `stop` is requested
// (then it may answer null, as the start ends). Throws auth::AuthConfigError for an incomplete or
// unreachable configuration.
std::shared_ptr<const mcp::Authenticator> authenticator_for(const config::Settings& settings,
                                                            const std::stop_token& stop) {
  const auto verifier = auth::build_verifier(settings, stop);
  if (!verifier) return nullptr;
  auth::MiddlewareOptions options;
  try {
    if (auto resolver = authz::build_resolver(std::nullopt, stop)) {
      if (stop.stop_requested()) return nullptr;  // the start ends here
      // Waited for a while before serving; from then on loads run in the background and no request
      // waits for the table. Until one succeeds, callers are told the grants have not loaded (503).
      if (!resolver->load_within(kGrantsAwaitedAtStart, stop) && !stop.stop_requested()) {
        server_main_logger().warning("HTTP auth: the grant table has not loaded yet; callers are answered 503 (grants not "
                         "loaded) until it does.");
      }
      options.resolver = std::make_shared<const TableGrants>(std::move(resolver));
      options.group_claims = {settings.oidc_role_claim, "groups"};
      server_main_logger().info("HTTP auth: per-project grants from the grant table.");
    }
  } catch (const std::exception& error) {
    throw auth::AuthConfigError(std::string("grant map: ") + error.what());
  }
  if (const auto* keys = dynamic_cast<const auth::ApiKeyVerifier*>(verifier.get())) {
    server_main_logger().info("HTTP auth: API keys (%d read, %d admin).", keys->read_key_count(), keys->admin_key_count());
  } else {
    server_main_logger().info("HTTP auth: OpenID Connect tokens of %s for audience %s.", settings.oidc_issuer,
                  settings.oidc_audience);
  }
  return std::make_shared<auth::AuthMiddleware>(verifier, std::move(options));
}

int serve_http(const mcp::Server& server, ServerState& state, const ap::Namespace& args, HttpStopping& stopping) {
  const std::string host = args.text("host").value_or("127.0.0.1");
  const long long port = args.integer("port").value_or(8080);
  if (port < 0 || port > 65535) {
    server_main_logger().error("Invalid --port %d: must be between 0 and 65535.", port);
    return 2;
  }
  if (const auto keys = args.text("api_keys"); non_empty(keys)) util::env::set("TOVIK_API_KEYS", *keys);
  const bool allow_anonymous = anonymous_opt_in(args.flag("allow_anonymous"), util::env::get("TOVIK_ALLOW_ANONYMOUS"));
  std::shared_ptr<const mcp::Authenticator> authenticator;
  try {
    authenticator = authenticator_for(*state.settings(), stopping.token());
  } catch (const auth::AuthConfigError& error) {
    if (stopping.requested()) return stopped();
    server_main_logger().error("%s", error.what());
    return 2;
  }
  if (stopping.requested()) return stopped();
  const bool authenticated = authenticator != nullptr;
  if (const auto refusal = auth_preflight(host, authenticated, allow_anonymous)) {
    server_main_logger().error("%s", *refusal);
    return 2;
  }
  const auto idle = util::env::get("TOVIK_SESSION_IDLE_TIMEOUT");
  const auto idle_seconds = non_empty(idle) ? util::text::parse_int(*idle) : kSessionIdleSeconds;
  if (!idle_seconds || *idle_seconds < 0) {
    // A whole number that does not fit is too large, not malformed.
    const bool too_large = !idle_seconds && util::text::is_whole_number_text(*idle) &&
                           !util::text::strip(*idle).starts_with('-');
    server_main_logger().error("Invalid TOVIK_SESSION_IDLE_TIMEOUT '%s': %s", *idle,
                   too_large ? "out of range (at most 9223372036854775807 seconds; 0: never)."
                             : "must be a whole number of seconds (0: never).");
    return 2;
  }
  const TransportSecurity security =
      transport_security(host, parse_allowed_hosts(util::env::get("TOVIK_ALLOWED_HOSTS")), authenticated);
  mcp::HttpOptions options;
  options.host = host;
  options.port = static_cast<int>(port);
  options.dns_rebinding_protection = security.dns_rebinding_protection;
  options.allowed_hosts = security.allowed_hosts;
  options.allowed_origins = security.allowed_origins;
  options.health_body = R"({"status":"ok","service":"tovik"})";
  options.session_idle_timeout = std::chrono::seconds(*idle_seconds);
  options.max_connections_per_client = static_cast<std::size_t>(state.settings()->http_connections_per_address);
  options.on_session_end = [&state](const std::string& session_id) { state.forget_session(session_id); };
  options.authenticator = authenticator;
  if (!authenticated) {
    server_main_logger().warning(
        "HTTP auth: DISABLED (anonymous). Only safe behind a trusted network boundary. Set TOVIK_API_KEYS to require "
        "credentials.");
  }

  mcp::HttpTransport transport(server, options);
  // From here a stop signal stops the web server: requests in flight are answered, then serve()
  // returns, also when it comes before serving starts. A tool call running a child (a sync, an
  // ingest) ends it and answers at once.
  const auto serving = stopping.serve_with([&transport, &state] {
    state.tool_children().stop();
    transport.stop();
  });
  int bound = 0;
  try {
    bound = transport.bind();
  } catch (const http_server::BindError& error) {
    server_main_logger().error("%s — is another server already running there? Stop it or choose another --port.", error.what());
    return 2;
  }
  server_main_logger().info("Tovik HTTP MCP server listening on %s:%d (Streamable HTTP at /mcp)", host, bound);
  state.set_local_transport(util::http::is_loopback_host(host));
  // Anonymous callers are the local owner only by the operator's explicit choice on loopback.
  state.set_anonymous_owner(!authenticated && allow_anonymous && util::http::is_loopback_host(host));
  BackgroundScheduler scheduler;
  scheduler.start(state, "cloud");
  transport.serve();
  scheduler.stop();
  return stopped();
}

// How long a stop waits for the children of tool calls to end: a child's runner ends its process
// group within a few seconds of being told.
constexpr std::chrono::seconds kChildrenEndBound{15};

// Under stdio the server ends when the client closes its input. A stop signal
// first ends the children of tool calls and stops the scheduler, when one runs
// (ending a sync's children), and removes its lock, then ends the process by
// that signal once those children are gone.
util::stop_signals::Router::Route stop_on_signal(util::stop_signals::Router& stops, ServerState& state,
                                                 BackgroundScheduler& scheduler) {
  return stops.route_to([&state, &scheduler](int signal_number) {
    state.tool_children().stop();
    scheduler.stop();
    scheduler::release_claimed_locks();
    if (!state.tool_children().wait_until_none(kChildrenEndBound)) {
      server_main_logger().warning("a tool call's child process did not end within %ds of the stop; exiting all the same.",
                       static_cast<long long>(kChildrenEndBound.count()));
    }
    util::stop_signals::end_process_by(signal_number);
  });
}

// The start-up system. While the home's record sends the store to another home's folder that
// holds no registry (a moved home), nothing is opened there, so no new store appears beside the
// home's own: every read answers empty, as from a store without projects.
SystemPtr startup_system(const SettingsPtr& settings, const std::optional<config::StrayStoreRecord>& stray_store) {
  if (stray_store && stray_store->recorded_holds != config::RecordedStore::HoldsRegistry) return empty_system(settings);
  return std::make_shared<const factory::TovikSystem>(
      factory::build_system(settings, factory::BuildOptions{.graph_read_only = true, .with_reranker = true}));
}

}  // namespace

int server_main(const std::vector<std::string>& args) {
  // First of all: every thread started from here on (grant table reloads, key set fetches, model
  // warm-ups, the scheduler) inherits the blocked stop signals, so only the router takes them.
  util::stop_signals::Router stops;
  // Request bodies and replies of megabytes come and go. With the allocator's sliding threshold
  // they end up carved from its arenas and kept after use, so a burst of large requests left the
  // server hundreds of MB larger for good; large blocks are mapped and handed back instead.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  util::log::configure(util::log::Level::Info, util::log::Format::Timestamped);
  const ap::ArgumentParser parser("tovik-server", kDescription);
  const ap::Command options = server_options();
  const ap::ParseResult parsed = parser.parse_options(options, args);
  if (const auto status = commands::parse_end(parsed)) return *status;
  const ap::Namespace& arguments = parsed.args;
  std::map<std::string, std::string, std::less<>> scope_values;
  if (const auto project = arguments.text("project"); non_empty(project)) scope_values["project"] = *project;
  if (const auto env = arguments.text("environment"); non_empty(env)) scope_values["environment"] = *env;

  const bool http = arguments.flag("http");
  if (!http && isatty(STDIN_FILENO) && !arguments.flag("force_stdio")) {
    std::cerr << TTY_USAGE_HINT << std::flush;
    return 0;
  }

  // Over HTTP a stop is taken from here on: one during the start ends it with status 0.
  HttpStopping http_stopping;
  std::optional<util::stop_signals::Router::Route> http_stops;
  if (http) http_stops.emplace(stops.route_to([&http_stopping](int) { http_stopping.stop(); }));

  ServerState state;
  state.set_scope_values(std::move(scope_values));
  if (http) state.set_stopping(http_stopping.token());
  mcp::Server server(server_info());
  register_tools(server, state);
  // It reads; its writing tools and its scheduler are refused through the state.
  return commands::run({.program = "tovik-server", .logger = server_main_logger(), .store = commands::StoreUse::Reads}, [&] {
    const auto settings = std::make_shared<const config::Settings>(config::load_settings(state.scope_values()));
    const auto stray_store = config::stray_store_record(settings->persist_dir);
    const auto system = startup_system(settings, stray_store);
    state.start(settings, system, stray_store);
    server_main_logger().info("Tovik server scope: project=%s (id=%s) env=%s", settings->project, system->project_id,
                  settings->environment);
    if (http) return http_stopping.requested() ? stopped() : serve_http(server, state, arguments, http_stopping);
    state.set_local_transport(true);
    BackgroundScheduler scheduler;
    scheduler.start(state, "local");
    const auto stopping = stop_on_signal(stops, state, scheduler);
    std::ios::sync_with_stdio(false);
    mcp::serve_stdio(server, STDIN_FILENO, std::cout);
    scheduler.stop();
    return 0;
  });
}

}  // namespace tovik::server

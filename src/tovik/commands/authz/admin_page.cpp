#include "tovik/commands/authz/admin_page.h"

#include <openssl/sha.h>

#include <atomic>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "tovik/authz/grant.h"
#include "tovik/authz/service.h"
#include "tovik/http_server/host_guard.h"
#include "tovik/http_server/http_listener.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/stop_signals.h"
#include "tovik/util/text.h"
#include "tovik/util/worker_pool.h"

namespace tovik::authz {
namespace {

namespace beast_http = boost::beast::http;
using http_server::HttpRequest;
using http_server::HttpRequestHead;
using http_server::HttpResponse;

util::log::Logger& admin_page_logger() { return util::log::get_logger("tovik.authz_ui"); }

constexpr std::size_t kMaxBody = 64 * 1024;
// Grant table calls in flight at once, and waiting; past both, a call is answered 503 at once.
constexpr std::size_t kTableCallThreads = 4;
constexpr std::size_t kQueuedTableCalls = 32;

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

// The "Bearer " key of a request (this exact case), trimmed; none otherwise.
std::optional<std::string> bearer_key(const HttpRequestHead& head) {
  const std::string_view value = http_server::header_value(head, "Authorization").value_or("");
  if (value.rfind("Bearer ", 0) != 0) return std::nullopt;
  return std::string(util::text::strip(value.substr(7)));
}

HttpResponse json_reply(int status, const nlohmann::ordered_json& body) {
  return http_server::make_http_response(status, util::json::dumps(body), "application/json");
}

HttpResponse unauthorized() { return json_reply(401, {{"error", "admin key required"}}); }

HttpResponse unavailable() { return json_reply(503, {{"error", "grant table unavailable"}}); }

// The request's JSON object; none (after a 400 reply) for anything else.
std::optional<nlohmann::json> body_object(const HttpRequest& request, std::optional<HttpResponse>& refused) {
  if (request.body().empty()) return nlohmann::json::object();
  try {
    auto body = util::json::loads(request.body());
    if (body.is_object()) return body;
  } catch (const util::json::JsonError&) {
  }
  refused = json_reply(400, {{"error", "body must be a JSON object"}});
  return std::nullopt;
}

// A member that must be text when present; `fallback` when absent.
std::optional<std::string> text_member(const nlohmann::json& body, const char* name, const std::string& fallback) {
  const auto it = body.find(name);
  if (it == body.end()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return util::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The text between the first <tag> and </tag>.
std::string_view inner(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  const auto start = page.find(open);
  if (start == std::string_view::npos) return {};
  const auto end = page.find(close, start);
  return page.substr(start + open.size(), end - start - open.size());
}

}  // namespace

namespace detail {

std::string page_policy(std::string_view page) {
  return "default-src 'none'; script-src 'sha256-" + sha256_base64(inner(page, "script")) + "'; style-src 'sha256-" +
         sha256_base64(inner(page, "style")) +
         "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace detail

AdminReach admin_reach(const GrantStore& store, const std::optional<std::string>& key) {
  if (!key || key->empty()) return AdminReach::None;
  const std::string digest = util::hash::sha256_hex(*key);
  bool listed = false;
  for (const auto& admin : parse_keys(util::env::get("TOVIK_ADMIN_API_KEYS").value_or(""))) {
    listed = util::hash::digest_equal(digest, util::hash::sha256_hex(admin)) || listed;  // no early stop
  }
  const std::optional<Grant> grant = store.get("apikey", digest);
  if (listed) return grant && !grant->enabled ? AdminReach::None : AdminReach::Everything;
  if (!grant || !grant->enabled || grant->scope != ADMIN) return AdminReach::None;
  const bool everything = grant->projects.count(std::string(WILDCARD)) && grant->zones.count(std::string(WILDCARD));
  return everything ? AdminReach::Everything : AdminReach::Limited;
}

bool is_admin(const GrantStore& store, const std::optional<std::string>& key) {
  return admin_reach(store, key) != AdminReach::None;
}

std::string serialize_grants(const std::vector<Grant>& grants) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& g : grants) {
    list.push_back({{"kind", g.kind},
                    {"key", g.key},
                    {"key_short", short_key(g.key)},
                    {"projects", g.projects},
                    {"scope", g.scope},
                    {"zones", g.zones},
                    {"enabled", g.enabled}});
  }
  return util::json::dumps(list);
}

// The page's requests on the shared listener. One listener thread reads and writes them; every
// grant table call, the key's check included, runs on a worker and hands its reply back.
struct AdminPage::Impl final : http_server::RequestHandler {
  std::shared_ptr<const GrantStore> store;
  std::string policy = detail::page_policy(detail::ADMIN_PAGE_HTML);
  http_server::HostPolicy hosts;
  std::unique_ptr<http_server::HttpListener> listener;
  // After the listener, so it goes first: the calls still queued are answered while the listener
  // is there to send the replies.
  std::unique_ptr<util::WorkerPool> table_calls =
      std::make_unique<util::WorkerPool>(kTableCallThreads, kQueuedTableCalls);
  std::atomic<bool> stopped{false};

  // Everything about a request the head tells: where it may come from, its method, and whether
  // its key may make the call. A refused body is never read.
  http_server::Screening screen(const http_server::HttpRequestParser& request, const std::string& /*client_address*/) override {
    const HttpRequestHead& head = request.get().base();
    switch (http_server::check_host(hosts, http_server::header_value(head, "Host"), http_server::header_value(head, "Origin"))) {
      case http_server::HostCheck::HostRefused:
        return {.refusal = finish(json_reply(421, {{"error", "host not allowed"}}))};
      case http_server::HostCheck::OriginRefused:
        return {.refusal = finish(json_reply(403, {{"error", "origin not allowed"}}))};
      case http_server::HostCheck::Accepted:
        break;
    }
    const std::string_view target = view(head.target());
    bool writes = false;
    switch (head.method()) {
      case beast_http::verb::get:
        if (target != "/api/grants") return {};
        break;
      case beast_http::verb::post:
        if (target != "/api/keys") return {.refusal = finish(unauthorized())};
        writes = true;
        break;
      case beast_http::verb::delete_:
        if (target != "/api/grants") return {.refusal = finish(unauthorized())};
        writes = true;
        break;
      default:
        return {.refusal = finish(json_reply(405, {{"error", "method not allowed"}}))};
    }
    auto key = bearer_key(head);
    if (!key || key->empty()) return {.refusal = finish(unauthorized())};
    // Whether the key may make the call needs the table: asked on a worker, the body unread.
    return {.decide_later = [this, key = std::move(*key), writes](http_server::Decided decided) {
      if (!table_calls->try_submit([this, key, writes, decided] { decided(admission(key, writes)); })) {
        decided(finish(unavailable()));
      }
    }};
  }

  // The refusal of a call by its key, or none when the key may make it. Runs on a worker.
  std::optional<HttpResponse> admission(const std::string& key, bool writes) const {
    AdminReach reach = AdminReach::None;
    try {
      reach = admin_reach(*store, key);
    } catch (const std::exception& e) {
      admin_page_logger().warning("key admin: the grant table could not be asked whether a key is an admin key: %s",
                       std::string(e.what()));
      return finish(unavailable());
    }
    if (reach == AdminReach::None) return finish(unauthorized());
    // Keys made here reach every project and zone, so only a key that reaches them all may make
    // or delete one: a narrower administrator could otherwise mint itself a wider key.
    if (writes && reach != AdminReach::Everything) {
      return finish(json_reply(403, {{"error", "changing keys needs an administrator of every project and zone ('*')"}}));
    }
    return std::nullopt;
  }

  void answer(HttpRequest request, const std::shared_ptr<void>&, std::function<void(HttpResponse)> done) override {
    const std::string_view target = view(request.target());
    if (request.method() == beast_http::verb::get && target != "/api/grants") {
      if (target != "/") return done(finish(json_reply(404, {{"error", "not found"}})));
      HttpResponse page = http_server::make_http_response(200, std::string(detail::ADMIN_PAGE_HTML), "text/html; charset=utf-8");
      page.set("Content-Security-Policy", policy);
      return done(finish(std::move(page)));
    }
    auto call = std::make_shared<HttpRequest>(std::move(request));
    if (!table_calls->try_submit([this, call, done] { done(finish(table_call(*call))); })) {
      done(finish(unavailable()));
    }
  }

  HttpResponse refusal(int status, std::string_view message) const override {
    return finish(json_reply(status, {{"error", std::string(message)}}));
  }

  // Every reply: never cached, never framed, never sniffed as another type.
  static HttpResponse finish(HttpResponse response) {
    response.set(beast_http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    return response;
  }

  // An API call whose key screen() admitted. Runs on a worker.
  HttpResponse table_call(const HttpRequest& request) const {
    try {
      if (request.method() == beast_http::verb::post) return create_key(request);
      if (request.method() == beast_http::verb::delete_) return delete_grant(request);
      return http_server::make_http_response(200, serialize_grants(store->load_all()), "application/json");
    } catch (const std::exception& e) {
      admin_page_logger().warning("key admin: grant table call failed: %s", std::string(e.what()));
      return unavailable();
    }
  }

  HttpResponse create_key(const HttpRequest& request) const {
    std::optional<HttpResponse> refused;
    const auto body = body_object(request, refused);
    if (!body) return std::move(*refused);
    const auto scope = text_member(*body, "scope", std::string(READ));
    if (!scope || (*scope != READ && *scope != ADMIN)) return json_reply(400, {{"error", "scope must be read|admin"}});
    const auto projects = text_member(*body, "projects", "*");
    if (!projects || util::text::strip(*projects).empty()) {
      return json_reply(400, {{"error", "projects must be a non-empty text ('*' for all)"}});
    }
    const auto label = text_member(*body, "label", "");
    if (!label) return json_reply(400, {{"error", "label must be text"}});
    const std::string key = new_key();
    const std::string hash = hash_key(key);
    try {
      store->put("apikey", hash,
                 GrantRow{.projects = *projects, .scope = *scope, .zones = "*", .enabled = true, .updated_by = "admin-ui",
                          .note = *label});
    } catch (const GrantRowTooLarge&) {
      return json_reply(400, {{"error", "label or projects too large for the grant table"}});
    }
    return json_reply(200, {{"key", key}, {"hash", hash}});
  }

  HttpResponse delete_grant(const HttpRequest& request) const {
    std::optional<HttpResponse> refused;
    const auto body = body_object(request, refused);
    if (!body) return std::move(*refused);
    const auto kind = body->find("kind");
    if (kind == body->end() || !kind->is_string() || !is_kind(kind->get<std::string>())) {
      return json_reply(400, {{"error", "kind must be one of ('group', 'user', 'apikey')"}});
    }
    const auto key = body->find("key");
    if (key == body->end() || !key->is_string()) return json_reply(400, {{"error", "key must be text"}});
    try {
      store->remove(kind->get<std::string>(), key->get<std::string>());
    } catch (const std::invalid_argument& e) {
      return json_reply(400, {{"error", e.what()}});
    }
    return json_reply(200, {{"deleted", true}});
  }
};

AdminPage::AdminPage(std::shared_ptr<const GrantStore> store) : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
}

AdminPage::~AdminPage() = default;

int AdminPage::bind(int port) {
  if (impl_->listener) throw std::logic_error("the key page is bound already");
  impl_->listener = std::make_unique<http_server::HttpListener>(
      http_server::ListenerOptions{.host = "127.0.0.1", .port = port, .max_body_bytes = kMaxBody, .threads = 1}, *impl_);
  const int bound = impl_->listener->bind();
  impl_->hosts = http_server::with_loopback_defaults({}, bound);
  return bound;
}

void AdminPage::run() {
  if (!impl_->listener) throw std::logic_error("the key page is not bound");
  if (impl_->stopped) return;
  impl_->listener->serve();
}

void AdminPage::stop() {
  impl_->stopped = true;
  if (impl_->listener) impl_->listener->stop();
}

int serve(int port) {
  // Ctrl-C and SIGTERM end serving through a watcher thread, never inside a signal handler. It
  // starts before any other thread, so that every one inherits the blocked signals.
  util::stop_signals::Router stops;
  const auto store = open_store();
  if (!store) {
    admin_page_logger().error("No authz Table configured (set TOVIK_AUTHZ_CONNECTION_STRING or TOVIK_AUTHZ_ACCOUNT_URL).");
    return 2;
  }
  AdminPage page(store);
  const int bound = page.bind(port);
  admin_page_logger().info("tovik key admin on http://127.0.0.1:%d  (Ctrl-C to stop)", bound);
  const auto stopping = stops.route_to([&page](int) { page.stop(); });
  page.run();
  return 0;
}

}  // namespace tovik::authz

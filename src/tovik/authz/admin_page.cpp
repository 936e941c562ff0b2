/*
 * Serves key administration on the loopback address: a page, a list of the grants, and calls that
 * create an API key or delete a grant. Requests reach Impl::handle, which sets the common headers,
 * picks get, post or remove by method and turns an escaping exception into a 500. The page itself
 * needs no key; the calls on grants and keys pass is_admin before they read or change the store
 * for the request. An AdminPage has to be bound before it is run, and run blocks until stop is
 * called from another thread, as serve does on a signal.
 */
#include "tovik/authz/admin_page.h"

#include <httplib.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "tovik/authz/grant.h"
#include "tovik/authz/service.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::authz {
namespace {

util::log::Logger& logger() { return util::log::get_logger("tovik.authz_ui"); }

constexpr std::size_t kMaxBody = 64 * 1024;

// The "Bearer " key of a request (this exact case), trimmed; none otherwise.
std::optional<std::string> bearer_key(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The key that follows may be empty, and is_admin refuses that.
  if (value.rfind("Bearer ", 0) != 0) return std::nullopt;
  return std::string(util::text::strip(std::string_view(value).substr(7)));
}

void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(util::json::dumps(body), "application/json");
}

void unauthorized(httplib::Response& res) { reply_json(res, 401, {{"error", "admin key required"}}); }

// The request's JSON object; none (after a 400 reply) for anything else.
std::optional<nlohmann::json> body_object(const httplib::Request& req, httplib::Response& res) {
  // A request without a body counts as an empty object, so a bare POST creates a key with the
  // defaults: read scope, all projects and no label.
  if (req.body.empty()) return nlohmann::json::object();
  try {
    auto body = util::json::loads(req.body);
    if (body.is_object()) return body;
  } catch (const util::json::JsonError&) {
  }
  reply_json(res, 400, {{"error", "body must be a JSON object"}});
  return std::nullopt;
}

// A member that must be text when present; `fallback` when absent.
std::optional<std::string> text_member(const nlohmann::json& body, const char* name, const std::string& fallback) {
  const auto it = body.find(name);
  if (it == body.end()) return fallback;
  // None means the wrong type here, not absence: an explicit null is refused, while a missing
  // member takes the fallback.
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The raw 32 bytes are encoded, not their hex form, as a content security policy expects. The
  // explicit length matters because a digest may contain zero bytes.
  return util::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The text between the first <tag> and </tag>.
std::string_view inner(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  const auto start = page.find(open);
  if (start == std::string_view::npos) return {};
  const auto end = page.find(close, start);
  // With an opening tag of 3 characters at 1 and the closing one at 6, this takes 6 - 1 - 3 = 2
  // characters from position 4. An opening tag with attributes is not found.
  return page.substr(start + open.size(), end - start - open.size());
}

}  // namespace

namespace detail {

// A browser runs an inline script only when its hash matches exactly, so the hashes are computed
// from the page and follow its edits. Only the first script and the first style are covered.
std::string page_policy(std::string_view page) {
  return "default-src 'none'; script-src 'sha256-" + sha256_base64(inner(page, "script")) + "'; style-src 'sha256-" +
         sha256_base64(inner(page, "style")) +
         "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace detail

bool is_admin(const GrantStore& store, const std::optional<std::string>& key) {
  if (!key || key->empty()) return false;
  const std::string digest = util::hash::sha256_hex(*key);
  bool listed = false;
  for (const auto& admin : parse_keys(util::env::get("TOVIK_ADMIN_API_KEYS").value_or(""))) {
    // The comparison stands left of || so that it runs even when listed is already true; swapping
    // the operands would skip it.
    listed = util::hash::digest_equal(digest, util::hash::sha256_hex(admin)) || listed;  // no early stop
  }
  // Returning before the store is touched lets the environment's admin keys in without a table
  // call.
  if (listed) return true;
  try {
    const auto grant = store.get("apikey", hash_key(*key));
    return grant && grant->enabled && grant->scope == ADMIN;
  } catch (const std::exception&) {
    return false;  // an unreachable table admits only the environment's admin keys
  }
}

std::string serialize_grants(const std::vector<Grant>& grants) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& g : grants) {
    std::string short_key(util::text::truncate_cp(g.key, 12));
    // A key of exactly 12 code points is shown whole, and one of 13 as its first 12 and an
    // ellipsis. Counting code points keeps a multi-byte character in one piece.
    if (util::text::cp_length(g.key) > 12) short_key += "\u2026";
    list.push_back({{"kind", g.kind},
                    {"key", g.key},
                    {"key_short", short_key},
                    {"projects", g.projects},
                    {"scope", g.scope},
                    {"zones", g.zones},
                    {"enabled", g.enabled}});
  }
  return util::json::dumps(list);
}

struct AdminPage::Impl {
  std::shared_ptr<const GrantStore> store;
  httplib::Server server;
  std::string policy = detail::page_policy(detail::ADMIN_PAGE_HTML);

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The headers are set before the dispatch so that error replies carry them too. Replies may
    // hold a new key or the grant list, hence no caching.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    try {
      if (req.method == "GET") return get(req, res);
      if (req.method == "POST") return post(req, res);
      if (req.method == "DELETE") return remove(req, res);
      reply_json(res, 405, {{"error", "method not allowed"}});
    } catch (const std::exception& e) {
      logger().warning("key admin: grant table call failed: %s", std::string(e.what()));
      reply_json(res, 500, {{"error", "grant table unavailable"}});
    }
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    // The target includes the query, so "/?x=1" is not the page and ends in the 404 below.
    if (req.target == "/") {
      res.set_header("Content-Security-Policy", policy);
      res.set_content(std::string(detail::ADMIN_PAGE_HTML), "text/html; charset=utf-8");
      return;
    }
    if (req.target != "/api/grants") return reply_json(res, 404, {{"error", "not found"}});
    if (!is_admin(*store, bearer_key(req))) return unauthorized(res);
    res.status = 200;
    res.set_content(serialize_grants(store->load_all()), "application/json");
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    // A wrong path gets the same 401 as a wrong key, and || spares it the key check. The body is
    // parsed only for an admin.
    if (req.target != "/api/keys" || !is_admin(*store, bearer_key(req))) return unauthorized(res);
    const auto body = body_object(req, res);
    if (!body) return;
    const auto scope = text_member(*body, "scope", std::string(READ));
    if (!scope || (*scope != READ && *scope != ADMIN)) return reply_json(res, 400, {{"error", "scope must be read|admin"}});
    const auto projects = text_member(*body, "projects", "*");
    // Blank text is refused rather than read as all projects; only a missing member means "*".
    if (!projects || util::text::strip(*projects).empty()) {
      return reply_json(res, 400, {{"error", "projects must be a non-empty text ('*' for all)"}});
    }
    const auto label = text_member(*body, "label", "");
    if (!label) return reply_json(res, 400, {{"error", "label must be text"}});
    // The plain key appears only in the reply below. The store receives its hash, from which the
    // key cannot be shown again.
    const std::string key = new_key();
    const std::string hash = hash_key(key);
    // Storing comes before replying: when put throws, handle answers 500 and no key that was never
    // stored is handed out.
    store->put("apikey", hash,
               GrantRow{.projects = *projects, .scope = *scope, .zones = "*", .enabled = true, .updated_by = "admin-ui",
                        .note = *label});
    reply_json(res, 200, {{"key", key}, {"hash", hash}});
  }

  void remove(const httplib::Request& req, httplib::Response& res) {
    if (req.target != "/api/grants" || !is_admin(*store, bearer_key(req))) return unauthorized(res);
    const auto body = body_object(req, res);
    if (!body) return;
    const auto kind = body->find("kind");
    // The type is tested before get, whose type error would otherwise reach handle and be reported
    // as an unavailable table.
    if (kind == body->end() || !kind->is_string() || !is_kind(kind->get<std::string>())) {
      return reply_json(res, 400, {{"error", "kind must be one of ('group', 'user', 'apikey')"}});
    }
    const auto key = body->find("key");
    if (key == body->end() || !key->is_string()) return reply_json(res, 400, {{"error", "key must be text"}});
    // Caught here, an invalid argument becomes a 400 with its reason; left to handle, it would be
    // answered as a 500.
    try {
      store->remove(kind->get<std::string>(), key->get<std::string>());
    } catch (const std::invalid_argument& e) {
      return reply_json(res, 400, {{"error", e.what()}});
    }
    reply_json(res, 200, {{"deleted", true}});
  }
};

AdminPage::AdminPage(std::shared_ptr<const GrantStore> store) : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
  // One request at a time, as the store calls are made inside the request.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  impl_->server.set_payload_max_length(kMaxBody);
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // process bind the same port and take a share of the admin calls.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every path reaches one handler, which compares the whole target (query included) itself.
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Delete(".*", handler);
  // PUT and PATCH have no action in handle; they are registered so that they get its JSON 405 and
  // common headers.
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
}

// Defined here because Impl must be a complete type where its owner destroys it.
AdminPage::~AdminPage() = default;

int AdminPage::bind(int port) {
  // The two calls report differently: the first gives the chosen port or a negative number, the
  // second a bool stored as 1 or 0. For port 8080 a success is therefore 1, and the function
  // returns port itself.
  const int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1") : impl_->server.bind_to_port("127.0.0.1", port);
  if (bound < 0 || (port != 0 && !bound)) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return port == 0 ? bound : port;
}

void AdminPage::run() { impl_->server.listen_after_bind(); }

void AdminPage::stop() { impl_->server.stop(); }

// Returns 2 when no store is configured and 0 once serving has ended. A failed bind throws before
// the watcher exists, so no thread is left to join.
int serve(int port) {
  const auto store = open_store();
  if (!store) {
    logger().error("No authz Table configured (set TOVIK_AUTHZ_CONNECTION_STRING or TOVIK_AUTHZ_ACCOUNT_URL).");
    return 2;
  }
  // Ctrl-C and SIGTERM end serving through a watcher thread, never inside a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit the signal mask, so the signals must be blocked before the watcher and the
  // server's threads start. Otherwise one of them could take the signal, and its default action
  // would end the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  AdminPage page(store);
  page.bind(port);
  logger().info("tovik key admin on http://127.0.0.1:%d  (Ctrl-C to stop)", port);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    // The wait ends every 200 ms so that the watcher notices done when serving stops without a
    // signal.
    const timespec tick{0, 200'000'000};
    while (!done) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        page.stop();
        return;
      }
    }
  });
  // The watcher must be joined on both ways out: destroying a joinable thread ends the process,
  // and it uses page and done by reference.
  try {
    page.run();
  } catch (...) {
    done = true;
    watcher.join();
    throw;
  }
  done = true;
  watcher.join();
  return 0;
}

}  // namespace tovik::authz

#pragma once
// The local key-administration page: lists grant rows, makes API keys (each
// shown once) and deletes rows. It listens on 127.0.0.1 only, answers only
// requests addressed to that name (or "localhost"), and every API call must
// carry an admin key as bearer token; making or deleting a row needs an admin
// key that reaches every project and zone. The grant table is called on
// worker threads, never on the listener's: a hung table holds only the calls
// that need it, and a table that cannot be asked is answered 503.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/authz/store.h"

namespace tovik::authz {

class AdminPage {
 public:
  explicit AdminPage(std::shared_ptr<const GrantStore> store);
  ~AdminPage();
  AdminPage(const AdminPage&) = delete;
  AdminPage& operator=(const AdminPage&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and returns the port. Throws
  // http_server::BindError when the address cannot be bound.
  int bind(int port);
  // Serves requests until stop(); returns after an orderly stop, once the calls under way are answered.
  void run();
  // Ends run(); callable from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How far a bearer key reaches as an administrator of the page.
enum class AdminReach {
  None,        // not an admin key
  Limited,     // an enabled admin row short of "*" projects or "*" zones
  Everything,  // listed in TOVIK_ADMIN_API_KEYS, or an enabled admin row for "*" projects and zones
};

// TOVIK_ADMIN_API_KEYS is read at every call and compared in constant time
// against every entry; a listed key reaches everything unless the table holds
// a disabled row for it (the server refuses such a key too). Else the enabled
// admin row of the key's hash decides. A table that cannot be asked throws the
// store's error: the page cannot tell then.
AdminReach admin_reach(const GrantStore& store, const std::optional<std::string>& key);

// Whether `key` is an admin key of any reach; throws as admin_reach does.
bool is_admin(const GrantStore& store, const std::optional<std::string>& key);

// The JSON list "/api/grants" answers, in the given order.
std::string serialize_grants(const std::vector<Grant>& grants);

// tovik-authz serve: the page on 127.0.0.1:`port` until interrupted. 0 after an
// orderly stop, 2 when no table is configured.
int serve(int port);

namespace detail {
extern const std::string_view ADMIN_PAGE_HTML;
// The Content-Security-Policy of the page: nothing but its own inline script
// and style (by hash) and calls to its own origin.
std::string page_policy(std::string_view page);
}  // namespace detail

}  // namespace tovik::authz

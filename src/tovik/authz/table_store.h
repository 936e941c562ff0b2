#pragma once
// The grant map in Azure Table storage: one entity per grant row, partition
// key the kind, row key the identity.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/authz/config.h"
#include "tovik/authz/load_bounds.h"
#include "tovik/authz/store.h"
#include "tovik/azure/storage_client.h"
#include <nlohmann/json.hpp>

#include "tovik/util/json.h"

namespace tovik::authz {

// A row key or kind the table cannot hold ("/", "\\", "#", "?" or a control
// character). Raised before any request is sent; the message never repeats the key.
class InvalidGrantKey : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A full scan reads at most this many pages and bytes in all; a table past either is refused
// whole (the resolver then keeps the copy it holds). Grant maps are small: at the service's 1000
// entities a page this is 100 000 rows, and rows are a few hundred bytes each.
inline constexpr std::size_t MAX_LIST_PAGES = 100;
inline constexpr std::size_t MAX_LIST_BYTES = 16 * 1024 * 1024;
// One entity's answer (the service keeps at most 1 MiB in an entity).
inline constexpr std::size_t MAX_ENTITY_BYTES = 2 * 1024 * 1024;

// When a store asks the service to create its table: as it is built, or as its first load of the
// map begins, within that load's deadline (a server that waits a bounded time for its first map).
enum class TableCreation { Now, AtFirstLoad };

class TableAuthzStore final : public GrantStore {
 public:
  // Opens the table from the connection string, else from the account URL
  // (".blob." read as ".table.") with the default credential chain, and asks
  // the service to create it (any failure of that is ignored). Its calls end as `calls` says (a
  // stop, a shared deadline). Throws azure::AzureConfigError when neither is set or they are malformed.
  explicit TableAuthzStore(const AuthzConfig& cfg, const azure::ClientOptions& calls = {},
                           TableCreation creation = TableCreation::Now);
  // Over a client already made (tests, other credentials).
  TableAuthzStore(azure::StorageClient client, std::string table_name,
                  TableCreation creation = TableCreation::Now);

  // Every row, read within GRANT_LOAD_DEADLINE in all (pages, tries, token and the table's
  // creation when it is due): a table that answers slower fails the load.

  std::vector<Grant> load_all() const override;
  std::optional<Grant> get(std::string_view kind, std::string_view key) const override;
  void put(std::string_view kind, std::string_view key, const GrantRow& row) const override;
  bool set_enabled(std::string_view kind, std::string_view key, bool enabled,
                   const std::string& updated_by) const override;
  bool remove(std::string_view kind, std::string_view key) const override;

 private:
  void create_table(std::optional<std::chrono::steady_clock::time_point> deadline) const;
  std::string entity_path(std::string_view kind, std::string_view key) const;
  azure::StorageCall entity_call(std::string method, std::string_view kind, std::string_view key) const;
  // MERGE of `entity` into the row; with `only_existing` an absent row is left absent.
  util::http::Response merge(std::string_view kind, std::string_view key, const nlohmann::json& entity,
                               bool only_existing) const;

  azure::StorageClient client_;
  std::string table_;
  mutable std::atomic<bool> creation_pending_{false};
};

namespace detail {
// An account URL as its table endpoint: every ".blob." becomes ".table.".
std::string table_url(std::string url);
// The entity's properties as a grant of (kind, key), by the reading rules:
// absent projects none, absent or empty scope "read", empty zones "*",
// enabled true when absent, else only a boolean true or the text "true" (any
// case); any other value but false disables the row with a warning naming it.
Grant grant_from_entity(std::string kind, std::string key, const nlohmann::json& entity);
// `key` as an OData string literal's content in a URL path: quotes doubled,
// then percent-encoded. Throws InvalidGrantKey for a key the table refuses.
std::string key_literal(std::string_view key);
}  // namespace detail

}  // namespace tovik::authz

/*
 * Keeps grants as entities in an Azure Storage table, reached over its REST interface. Each
 * operation builds a StorageCall, sends it through the shared client and turns the status into a
 * result, an "absent" answer or an exception. Single-row calls get their path from entity_call,
 * which checks kind and key, so a bad key throws before anything is sent. Both kinds of write go
 * through merge, while load_all follows the service's continuation headers and both readers build
 * grants with grant_from_entity. The only state that changes after construction is the flag saying
 * that the table's creation is still due.
 */
#include "tovik/authz/table_store.h"

#include <chrono>

#include "tovik/azure/connection_string.h"
#include "tovik/azure/credential.h"
#include "tovik/azure/errors.h"
#include "tovik/azure/url.h"
#include "tovik/util/boolean_words.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"
#include "tovik/util/time.h"

namespace tovik::authz {
namespace {

// A grant write's exchange gets this, and the time its bytes buy.
constexpr std::chrono::milliseconds kWriteTimeout{10000};

// Asks for plain JSON, so an entity arrives as its properties without OData annotations. The list
// is built once and shared; callers copy it into their call and append further headers to the
// copy.
const util::http::Headers& odata_headers() {
  static const util::http::Headers headers = {{"Accept", "application/json;odata=nometadata"},
                                              {"DataServiceVersion", "3.0"},
                                              {"MaxDataServiceVersion", "3.0;NetFx"}};
  return headers;
}

// The connection string wins when both settings are present. It brings its own credential, hence
// the null one passed along; the account URL needs the default credential chain instead.
azure::StorageClient client_for(const AuthzConfig& cfg, const azure::ClientOptions& options) {
  if (cfg.connection_string) {
    return azure::StorageClient(azure::parse_connection_string(*cfg.connection_string), azure::Service::Table,
                                nullptr, options);
  }
  if (cfg.account_url) {
    return azure::StorageClient(azure::account_from_url(detail::table_url(*cfg.account_url), azure::Service::Table),
                                azure::Service::Table, std::make_shared<azure::DefaultAzureCredential>(), options);
  }
  throw azure::AzureConfigError(
      "authz enabled but neither TOVIK_AUTHZ_CONNECTION_STRING nor TOVIK_AUTHZ_ACCOUNT_URL is set.");
}

util::log::Logger& table_store_logger() { return util::log::get_logger("tovik.authz"); }

// A list or scope that another tool stored as a number or boolean is rendered as text here, since
// get<std::string>() on such a value would throw and fail the whole load.
std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : util::json::py_str(value);
}

// A stored `enabled`: only a boolean true, or the text "true" in any case, enables the row. Read
// by truth value, the text "false" would enable it; any value but a boolean disables the row, with
// a warning naming it.
bool read_enabled(const Grant& grant, const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string() && util::text::is_yes(value.get<std::string>(), util::text::STORED_FLAG_WORDS)) return true;
  // The stored value can be long and of any JSON type, so it is dumped and shortened for the log
  // line.
  const std::string shown = util::text::shortened(util::json::dumps(value), 40);
  table_store_logger().warning("authz: grant row %s %s has enabled = %s, which is neither true nor false; the row counts as disabled.",
                   grant.kind, util::text::py_repr(short_key(grant.key)), shown);
  return false;
}

// The service's refusal of a value or an entity over its size limits.
bool is_too_large(const util::http::Response& response) {
  // Status 413 says enough by itself. A 400 has many causes, so it counts only with one of the
  // three size codes; any other stays an ordinary error for put to throw.
  if (response.status == 413) return true;
  const std::string code = response.header("x-ms-error-code").value_or("");
  return response.status == 400 &&
         (code == "PropertyValueTooLarge" || code == "EntityTooLarge" || code == "RequestBodyTooLarge");
}

// One call's answer as JSON; `what` names the call in errors.
nlohmann::json json_answer(const std::string& what, const util::http::Response& response) {
  // Callers of the store then meet a parse failure as an AzureError that names the call, like
  // other failures of the service.
  try {
    return util::json::loads(response.body);
  } catch (const util::json::JsonError& e) {
    throw azure::AzureError(what + ": the service's answer is not JSON: " + e.what());
  }
}

}  // namespace

namespace detail {

std::string table_url(std::string url) {
  // The search resumes behind the inserted text, which has 7 characters where the old had 6. In
  // "acct.blob.core" the match is at 4, the result is "acct.table.core" and the next search starts
  // at 11.
  for (auto at = url.find(".blob."); at != std::string::npos; at = url.find(".blob.", at + 7)) {
    url.replace(at, 6, ".table.");
  }
  return url;
}

// Kind and key go into the grant first because read_enabled names them in its warning. Absent and
// null mean the same for projects, scope and zones, but a null `enabled` is passed to read_enabled
// and so disables the row.
Grant grant_from_entity(std::string kind, std::string key, const nlohmann::json& entity) {
  Grant grant{.kind = std::move(kind), .key = std::move(key), .projects = {}, .scope = std::string(READ), .zones = {}};
  if (const auto it = entity.find("projects"); it != entity.end() && !it->is_null()) grant.projects = csv(text_of(*it));
  if (const auto it = entity.find("scope"); it != entity.end() && !it->is_null()) {
    const std::string scope = text_of(*it);
    if (!scope.empty()) grant.scope = scope;
  }
  if (const auto it = entity.find("zones"); it != entity.end() && !it->is_null()) grant.zones = csv(text_of(*it));
  // Runs after the parse, so absent, null and blank zones all end as the wildcard. A row is
  // narrowed only by zones that are actually listed.
  if (grant.zones.empty()) grant.zones = {std::string(WILDCARD)};
  if (const auto it = entity.find("enabled"); it != entity.end()) grant.enabled = read_enabled(grant, *it);
  return grant;
}

// Quotes are doubled before percent-encoding because the service reads the literal after decoding
// the URL: "it's" becomes "it''s" and only then is encoded. Without the doubling, a quote in a key
// would end the literal early.
std::string key_literal(std::string_view key) {
  std::string doubled;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '#' || c == '?' || byte < 0x20 || byte == 0x7f) {
      throw InvalidGrantKey(
          "a grant kind or key may not hold '/', '\\', '#', '?' or a control character; the table cannot store it");
    }
    doubled += c;
    if (c == '\'') doubled += '\'';
  }
  // C1 control characters (U+0080..U+009F) arrive as 0xC2 0x80..0x9F in UTF-8.
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    // U+0085 arrives as C2 85 and is refused, while U+00A0 arrives as C2 A0 and passes. In valid
    // UTF-8 0xC2 is only ever a lead byte, so a pair cannot straddle two characters. The loop
    // tests i + 1 < size because size() - 1 would wrap for an empty key.
    const auto lead = static_cast<unsigned char>(key[i]);
    const auto next = static_cast<unsigned char>(key[i + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) {
      throw InvalidGrantKey(
          "a grant kind or key may not hold '/', '\\', '#', '?' or a control character; the table cannot store it");
    }
  }
  return azure::percent_encode(doubled);
}

}  // namespace detail

TableAuthzStore::TableAuthzStore(const AuthzConfig& cfg, const azure::ClientOptions& calls, TableCreation creation)
    : TableAuthzStore(client_for(cfg, calls), cfg.table_name, creation) {}

// With Now the request goes out inside the constructor and has no deadline of its own; with
// AtFirstLoad only the flag is set and nothing is sent until load_all.
TableAuthzStore::TableAuthzStore(azure::StorageClient client, std::string table_name, TableCreation creation)
    : client_(std::move(client)), table_(std::move(table_name)), creation_pending_(creation == TableCreation::AtFirstLoad) {
  if (creation == TableCreation::Now) create_table({});
}

// Reports nothing back, so callers cannot learn from it whether the table exists. The deadline is
// load_all's when called from there, which keeps a slow creation from using more than that load's
// time.
void TableAuthzStore::create_table(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  azure::StorageCall call{.method = "POST", .path = "/Tables", .headers = odata_headers(), .deadline = deadline};
  call.headers.emplace_back("Content-Type", "application/json");
  call.headers.emplace_back("Prefer", "return-no-content");
  call.body = util::json::dumps(nlohmann::json{{"TableName", table_}});
  try {
    client_.send(call);  // 204 created, 409 already there; other answers show up on later calls
  } catch (const std::exception&) {
    // unreachable service or no credential: the operations report their own errors
  }
}

// The base of get, merge and remove. The timeout is set here for all three, so a read has the same
// limit as a write.
azure::StorageCall TableAuthzStore::entity_call(std::string method, std::string_view kind, std::string_view key) const {
  return azure::StorageCall{.method = std::move(method),
                            .path = entity_path(kind, key),
                            .headers = odata_headers(),
                            .path_is_private = true,
                            .timeout = kWriteTimeout};
}

// For table "t", kind "k" and key "a" this gives /t(PartitionKey='k',RowKey='a'). Both parts pass
// through key_literal, so either one can throw InvalidGrantKey.
std::string TableAuthzStore::entity_path(std::string_view kind, std::string_view key) const {
  return "/" + azure::percent_encode(table_) + "(PartitionKey='" + detail::key_literal(kind) + "',RowKey='" +
         detail::key_literal(key) + "')";
}

// Returns the complete list or throws; a failure on a later page discards the grants already
// collected, so a caller never takes a partial map for the whole one.
std::vector<Grant> TableAuthzStore::load_all() const {
  // Every call of one load, a token and the table's creation included, ends by one deadline.
  const auto deadline = std::chrono::steady_clock::now() + GRANT_LOAD_DEADLINE;
  // exchange hands the pending creation to exactly one caller even when loads overlap. The flag is
  // cleared before the attempt, so its outcome does not bring a second one.
  if (creation_pending_.exchange(false)) create_table(deadline);
  std::vector<Grant> grants;
  std::optional<std::pair<std::string, std::string>> next;
  std::size_t pages = 0, bytes = 0;
  const auto too_many_bytes = [] {
    return azure::AzureError("listing grants: the table's answers passed " + std::to_string(MAX_LIST_BYTES >> 20) +
                             " MiB, more than a grant map holds; nothing was loaded");
  };
  // A full scan comes in pages of at most 1000 entities. The map is read whole, so a table that
  // answers without end is refused whole rather than read into memory.
  do {
    // Counted before the request: page 100 is still read, and a continuation asking for page 101
    // is refused without being sent.
    if (++pages > MAX_LIST_PAGES) {
      throw azure::AzureError("listing grants: the table answered more than " + std::to_string(MAX_LIST_PAGES) +
                              " pages, more than a grant map holds; nothing was loaded");
    }
    // Reached when earlier pages used up the bound exactly and more are announced. It keeps the
    // allowance below, MAX_LIST_BYTES - bytes, above zero; after 10 MiB, for instance, the next
    // page may bring 6 MiB.
    if (bytes >= MAX_LIST_BYTES) throw too_many_bytes();
    azure::StorageCall call{.method = "GET",
                            .path = "/" + azure::percent_encode(table_) + "()",
                            .headers = odata_headers(),
                            .max_response_bytes = MAX_LIST_BYTES - bytes,
                            // A page whose answer ends early is cut off on the way: tried again.
                            .whole = [](const util::http::Response& r) { return nlohmann::json::accept(r.body); },
                            .deadline = deadline};
    if (next) {
      call.query.emplace_back("NextPartitionKey", next->first);
      // The service may continue at a partition without naming a row, so the row key is sent only
      // when it gave one.
      if (!next->second.empty()) call.query.emplace_back("NextRowKey", next->second);
    }
    util::http::Response response;
    try {
      response = client_.send(call);
    } catch (const azure::AzureAnswerTooLarge&) {
      throw too_many_bytes();
    } catch (const azure::AzureError& e) {
      // A failure before the deadline is passed on as it is. After it, the error is reworded to
      // name the time limit, with the last cause in brackets.
      if (std::chrono::steady_clock::now() < deadline) throw;
      throw azure::AzureError("listing grants: no complete answer within the " +
                              std::to_string(GRANT_LOAD_DEADLINE.count()) + " s a load of the grant map may take (" +
                              e.what() + ")");
    }
    if (response.status != 200) throw azure::status_error("listing grants", response, client_.endpoint() + call.path);
    bytes += response.body.size();
    const nlohmann::json page = json_answer("listing grants", response);
    // The `whole` check only proves that the body is valid JSON; this proves its shape before the
    // loop relies on it.
    if (!page.is_object() || !page.contains("value") || !page["value"].is_array()) {
      throw azure::AzureError("listing grants: the service's answer has no entity list");
    }
    for (const auto& entity : page["value"]) {
      if (!entity.is_object()) continue;
      std::string kind = entity.value("PartitionKey", std::string());
      // Rows of an unknown kind are skipped rather than refused, so foreign entities in the table
      // do not block the load.
      if (!is_kind(kind)) continue;
      std::string key = entity.value("RowKey", std::string());
      grants.push_back(detail::grant_from_entity(std::move(kind), std::move(key), entity));
    }
    // Only these headers tell whether more follows. The service may return a short or even empty
    // page together with a continuation, so the number of entities must not end the loop.
    const auto next_partition = response.header("x-ms-continuation-NextPartitionKey");
    if (next_partition && !next_partition->empty()) {
      next.emplace(*next_partition, response.header("x-ms-continuation-NextRowKey").value_or(""));
    } else {
      next.reset();
    }
  } while (next);
  return grants;
}

// The grant carries the kind and key that were asked for, not those in the answer.
std::optional<Grant> TableAuthzStore::get(std::string_view kind, std::string_view key) const {
  auto call = entity_call("GET", kind, key);
  call.max_response_bytes = MAX_ENTITY_BYTES;
  const auto response = client_.send(call);
  if (response.status == 404) {
    const std::string code = response.header("x-ms-error-code").value_or("");
    // A 404 with another code, or none, falls through to the error below, since it does not prove
    // that the row is absent.
    if (code == "ResourceNotFound" || code == "TableNotFound") return std::nullopt;
  }
  // The URL given to the error stops at the table, which keeps the row's key out of it.
  if (response.status != 200) throw azure::status_error("reading a grant", response, client_.endpoint() + "/" + table_);
  const nlohmann::json entity = json_answer("reading a grant", response);
  if (!entity.is_object()) throw azure::AzureError("reading a grant: the service's answer is not an entity");
  return detail::grant_from_entity(std::string(kind), std::string(key), entity);
}

// Hands back the response unjudged, because its callers read it differently: put looks for size
// refusals and set_enabled for a missing row.
util::http::Response TableAuthzStore::merge(std::string_view kind, std::string_view key, const nlohmann::json& entity,
                                            bool only_existing) const {
  auto call = entity_call("MERGE", kind, key);
  call.headers.emplace_back("Content-Type", "application/json");
  // Without If-Match a MERGE inserts a missing row; with "*" it only updates one that exists.
  if (only_existing) call.headers.emplace_back("If-Match", "*");
  call.body = util::json::dumps(entity);
  return client_.send(call);
}

// Every field of `row` is sent, so an empty note or updated_by replaces the stored text; only
// properties not named here survive the merge.
void TableAuthzStore::put(std::string_view kind, std::string_view key, const GrantRow& row) const {
  const nlohmann::json entity = {{"PartitionKey", kind},       {"RowKey", key},
                                 {"projects", row.projects},   {"scope", row.scope},
                                 {"zones", row.zones},         {"enabled", row.enabled},
                                 {"updated_by", row.updated_by}, {"note", row.note},
                                 {"updated_at", util::time::utc_iso_micro(std::chrono::system_clock::now())}};
  // Insert or merge, keeping properties other tools added.
  const auto response = merge(kind, key, entity, false);
  // Must come before the general status check, which would report the same answer as a plain
  // service error and hide that the caller's values are the cause.
  if (is_too_large(response)) {
    throw GrantRowTooLarge("the grant table refuses the row as too large: a text value holds at most 32 768 characters");
  }
  if (response.status != 204 && response.status != 200 && response.status != 201) {
    throw azure::status_error("writing a grant", response, client_.endpoint() + "/" + table_);
  }
}

// Sends only the flag, the writer and the time besides the keys, so projects, scope, zones and
// note keep their stored values.
bool TableAuthzStore::set_enabled(std::string_view kind, std::string_view key, bool enabled,
                                  const std::string& updated_by) const {
  const nlohmann::json entity = {{"PartitionKey", kind},
                                 {"RowKey", key},
                                 {"enabled", enabled},
                                 {"updated_by", updated_by},
                                 {"updated_at", util::time::utc_iso_micro(std::chrono::system_clock::now())}};
  const auto response = merge(kind, key, entity, true);
  if (response.status == 204 || response.status == 200) return true;
  // Only a missing row gives false. A missing table has another code and throws here, although get
  // reads it as an absent row.
  if (response.status == 404 && response.header("x-ms-error-code").value_or("") == "ResourceNotFound") return false;
  throw azure::status_error("writing a grant", response, client_.endpoint() + "/" + table_);
}

bool TableAuthzStore::remove(std::string_view kind, std::string_view key) const {
  auto call = entity_call("DELETE", kind, key);
  // The service requires If-Match on a delete; "*" removes the row whatever its current version.
  call.headers.emplace_back("If-Match", "*");
  const auto response = client_.send(call);
  if (response.status == 204 || response.status == 200) return true;
  if (response.status == 404 && response.header("x-ms-error-code").value_or("") == "ResourceNotFound") return false;
  throw azure::status_error("deleting a grant", response, client_.endpoint() + "/" + table_);
}

}  // namespace tovik::authz

// The grant table against the storage emulator: paging, the reading rules,
// merge upserts that keep other tools' properties, absent rows versus outages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "support/azurite.h"
#include "support/loopback_server.h"
#include "tovik/authz/resolver.h"
#include "tovik/authz/table_store.h"
#include "tovik/azure/errors.h"
#include "tovik/util/base64.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"

namespace tovik::authz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A client for the same account that goes around TableAuthzStore, so a test can write properties
// the store would not write and see the stored ones before the store's reading rules apply.
azure::StorageClient table_client(const tovik::testing::Azurite& azurite) {
  return azure::StorageClient(azure::parse_connection_string(azurite.connection_string()), azure::Service::Table);
}

// Writes an entity as another tool would, with exactly these properties.
void raw_insert(const azure::StorageClient& client, const std::string& table, const nlohmann::json& entity) {
  // This is a plain insert, not an upsert: a second entity with the same partition and row key is
  // refused with a conflict, so each call in a test needs a new pair. The table has to exist
  // already, which is why the tests build their store first.
  azure::StorageCall call{.method = "POST",
                          .path = "/" + table,
                          .headers = {{"Accept", "application/json;odata=nometadata"},
                                      {"Content-Type", "application/json"},
                                      {"Prefer", "return-no-content"}},
                          .body = util::json::dumps(entity)};
  // 204 is the answer to an insert that asks for no content back. ASSERT needs a function
  // returning void and leaves only this helper, so after a failure the calling test still goes on.
  ASSERT_EQ(client.send(call).status, 204) << entity.dump();
}

nlohmann::json raw_get(const azure::StorageClient& client, const std::string& table, const std::string& pk,
                       const std::string& rk) {
  // Both keys go into the path as they are, without escaping, so pass only plain names such as
  // "group" and "devs".
  azure::StorageCall call{.method = "GET",
                          .path = "/" + table + "(PartitionKey='" + pk + "',RowKey='" + rk + "')",
                          .headers = {{"Accept", "application/json;odata=nometadata"}}};
  const auto response = client.send(call);
  EXPECT_EQ(response.status, 200);
  return util::json::loads(response.body);
}

TEST(GrantTableEmulator, ReadingRulesMergeUpsertsEscapingAndAbsentRows) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  const AuthzConfig cfg{.enabled = true, .table_name = "grants", .connection_string = azurite.connection_string()};
  // Building the store creates the table, so this has to come before the raw inserts.
  const TableAuthzStore store(cfg);
  const auto client = table_client(azurite);

  // A row with nothing but its keys shows the default for each missing property: no projects,
  // scope "read", zones "*" and enabled.
  raw_insert(client, "grants", {{"PartitionKey", "group"}, {"RowKey", "bare"}});
  raw_insert(client, "grants", {{"PartitionKey", "Group"}, {"RowKey", "capital"}, {"projects", "x"}});
  raw_insert(client, "grants", {{"PartitionKey", "robot"}, {"RowKey", "other"}, {"projects", "x"}});
  // Here the properties are present but hold nothing useful: zones " , " splits into no names and
  // becomes "*", and an empty scope becomes "read". The number 0 disables the row, whereas a
  // missing flag leaves it enabled.
  raw_insert(client, "grants",
             {{"PartitionKey", "user"}, {"RowKey", "odd"}, {"projects", "a"}, {"zones", " , "}, {"scope", ""}, {"enabled", 0}});
  const auto all = store.load_all();
  // Four rows went in and two come out: kinds are matched exactly, so "Group" and "robot" are left
  // out. The table lists by partition key and then row key, which puts "group" before "user" and
  // makes the indexes below dependable.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (Grant{.kind = "group", .key = "bare", .projects = {}, .scope = "read", .zones = {"*"}, .enabled = true}));
  EXPECT_EQ(all[1], (Grant{.kind = "user", .key = "odd", .projects = {"a"}, .scope = "read", .zones = {"*"}, .enabled = false}));
  EXPECT_EQ(store.get("robot", "other")->projects, std::set<std::string>{"x"});  // get reads any kind

  // A merge upsert writes all nine properties and keeps the ones it does not know.
  raw_insert(client, "grants", {{"PartitionKey", "group"}, {"RowKey", "devs"}, {"owner", "platform team"}});
  // This put lands on a row that already exists with only an owner. The next one names no writer,
  // and the raw row then shows an empty updated_by instead of "me": a put writes its default
  // values too and does not leave the old ones standing.
  store.put("group", "devs", GrantRow{.projects = " projA , projB ", .scope = "admin", .zones = "specs", .updated_by = "me"});
  store.put("group", "devs", GrantRow{.projects = " projA , projB ", .scope = "read", .zones = "*", .enabled = false});
  const auto raw = raw_get(client, "grants", "group", "devs");
  EXPECT_EQ(raw["owner"], "platform team");
  // The project list is stored as the text that was given, spaces included. Splitting and trimming
  // happen on reading, as the get below shows with {"projA", "projB"}.
  EXPECT_EQ(raw["projects"], " projA , projB ");
  EXPECT_EQ(raw["enabled"], false);
  EXPECT_EQ(raw["updated_by"], "");
  // The fraction is either absent or exactly six digits, and the offset is written as +00:00, not
  // as Z.
  EXPECT_TRUE(std::regex_match(raw["updated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << raw["updated_at"];
  EXPECT_EQ(store.get("group", "devs"),
            (Grant{.kind = "group", .key = "devs", .projects = {"projA", "projB"}, .scope = "read", .zones = {"*"}, .enabled = false}));

  // Enabling and disabling touches the flag and the writer only, and never makes a row.
  EXPECT_TRUE(store.set_enabled("group", "devs", true, "ops"));
  // Read raw, since a Grant carries neither updated_by nor the foreign owner property, and both
  // matter here.
  const auto enabled = raw_get(client, "grants", "group", "devs");
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["updated_by"], "ops");
  EXPECT_EQ(enabled["projects"], " projA , projB ");
  EXPECT_EQ(enabled["owner"], "platform team");
  EXPECT_FALSE(store.set_enabled("apikey", "never-there", false, "ops"));
  EXPECT_EQ(store.get("apikey", "never-there"), std::nullopt);

  // Quotes and other literal characters round-trip; the table's forbidden ones never leave the process.
  for (const std::string key : {"o'brien", "it''s", "a b+c%d", "ü(1),=x", "CN=Devs,OU=Team"}) {
    // A quote is doubled inside a key literal and then percent-encoded, so "it''s" must come back
    // with both of its quotes rather than one. The plus and percent signs would change in the URL
    // if they were sent unescaped.
    store.put("group", key, GrantRow{.projects = "p", .scope = "read"});
    ASSERT_TRUE(store.get("group", key).has_value()) << key;
    EXPECT_EQ(store.get("group", key)->key, key);
    store.remove("group", key);
    EXPECT_EQ(store.get("group", key), std::nullopt) << key;
  }
  // Besides the four forbidden punctuation characters these are control characters. The last one,
  // U+0085, takes two bytes in UTF-8, so a check for single bytes below 0x20 or equal to 0x7f
  // would miss it.
  for (const std::string& key : std::vector<std::string>{"a/b", "a\\b", "a#b", "a?b", "a\nb", "a\x7f", "a\u0085b"}) {
    EXPECT_THROW(store.get("group", key), InvalidGrantKey);
    EXPECT_THROW(store.put("group", key, GrantRow{.projects = "p", .scope = "read"}), InvalidGrantKey);
    EXPECT_THROW(store.remove("group", key), InvalidGrantKey);
  }
  store.remove("group", "never-there");  // no error

  // An absent row is none; a service that cannot be asked is an error, never "none".
  EXPECT_EQ(store.get("apikey", std::string(64, 'a')), std::nullopt);
  azurite.stop();
  try {
    store.get("apikey", std::string(64, 'a'));
    ADD_FAILURE() << "a stopped emulator read as an absent row";
  } catch (const azure::AzureError& e) {
    // Status 0 stands for no HTTP answer at all, which tells an outage from a refusal by the
    // service.
    EXPECT_EQ(e.status(), 0);
    // The row key of an apikey grant is a key's hash, so neither it nor the account key may appear
    // in an error text that could end up in a log.
    EXPECT_THAT(e.what(), Not(HasSubstr(std::string(64, 'a'))));
    EXPECT_THAT(e.what(), Not(HasSubstr(azurite.key())));
  }
}

TEST(GrantTableEmulator, EveryPageOfALargeTableIsRead) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  const TableAuthzStore store(AuthzConfig{.enabled = true, .table_name = "big", .connection_string = azurite.connection_string()});
  // The table service returns at most 1000 entities in one answer, so 1500 rows need a second
  // page.
  constexpr int kRows = 1500;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Each writer takes every fourth number from its own start, for example 1, 5, 9 for writer
      // 1. The keys never overlap, and each writer puts 375 rows. `w` is captured by value because
      // the loop changes it while the threads run.
      for (int i = w; i < kRows; i += 4) {
        char key[16];
        // Padding to five digits makes the table's text order equal to the number order, so the
        // last row listed is g01499. Without it g999 would sort last. The text needs 7 bytes with
        // its terminator.
        std::snprintf(key, sizeof key, "g%05d", i);
        store.put("group", key, GrantRow{.projects = "p" + std::to_string(i), .scope = "read"});
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto all = store.load_all();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(all.back().key, "g01499");
  EXPECT_EQ(all.back().projects, std::set<std::string>{"p1499"});

  // The resolver sees a grant far past the first page, and keeps it while the table is down.
  auto shared = std::make_shared<const TableAuthzStore>(
      AuthzConfig{.enabled = true, .table_name = "big", .connection_string = azurite.connection_string()});
  auto now = std::make_shared<double>(0);
  AuthzResolver resolver(shared, 60, {.clock = [now] { return *now; }});
  // This first resolve loads the map. g01234 is the 1235th row in order, so it is found only if
  // the second page was read.
  EXPECT_EQ(resolver.resolve({}, {}, {"g01234"}).projects, std::set<std::string>{"p1234"});
  azurite.stop();
  *now = 61;
  // The clock now stands at 61, past the time to live of 60, so the next resolve tries a reload
  // and fails. Capturing only from here on makes its warning the single one expected.
  util::log::LogCapture capture(util::log::Level::Warning);
  EXPECT_EQ(resolver.resolve({}, {}, {"g01234"}).projects, std::set<std::string>{"p1234"});
  ASSERT_EQ(capture.messages().size(), 1u);
  // The cause in the parentheses comes from the failed connection and can differ between systems,
  // so only the fixed part is compared.
  EXPECT_THAT(capture.messages()[0], HasSubstr("authz: refresh failed, using last-good ("));
}

TEST(GrantTableEmulator, OnlyTrueOrItsTextEnablesARow) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  // `enabled` is left at its default, which is off: that switch governs build_resolver, while a
  // store built directly works without it.
  const TableAuthzStore store(AuthzConfig{.table_name = "flags", .connection_string = azurite.connection_string()});
  const auto client = table_client(azurite);
  // A stored value counts as true only as the boolean or as the text "true", whatever its case and
  // padding. A boolean false and a missing flag raise no warning, but the text "false" does,
  // although the row ends up disabled either way. Warnings show the value as JSON, so texts keep
  // their quotes and numbers have none. The long value is cut after 40 characters, the opening
  // quote and 39 x, and ends in an ellipsis without a closing quote.
  const struct {
    const char* row;
    std::optional<nlohmann::json> stored;  // none: no property
    bool enabled;
    std::string warned;  // the value a warning naming the row shows; empty: no warning
  } cases[] = {
      {"bool-true", true, true, ""},        {"bool-false", false, false, ""},
      {"text-true", "true", true, ""},      {"text-true-caps", " TRUE ", true, ""},
      {"text-false", "false", false, "\"false\""}, {"text-false-caps", "False", false, "\"False\""},
      {"absent", std::nullopt, true, ""},   {"one", 1, false, "1"},
      {"zero", 0, false, "0"},              {"yes", "yes", false, "\"yes\""},
      {"empty", "", false, "\"\""},          {"long", std::string(60, 'x'), false, "\"" + std::string(39, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    nlohmann::json entity = {{"PartitionKey", "group"}, {"RowKey", c.row}, {"projects", "p"}};
    // Without a stored value the property is left out altogether, which is not the same as storing
    // a null.
    if (c.stored) entity["enabled"] = *c.stored;
    raw_insert(client, "flags", entity);
  }
  util::log::LogCapture capture(util::log::Level::Warning);
  std::map<std::string, bool> loaded;
  for (const auto& grant : store.load_all()) loaded[grant.key] = grant.enabled;
  std::vector<std::string> expected_warnings;
  for (const auto& c : cases) {
    EXPECT_EQ(loaded.at(c.row), c.enabled) << c.row;
    // Reads the row a second way, so that get and load_all are held to the same rule for the flag.
    EXPECT_EQ(store.get("group", c.row)->enabled, c.enabled) << c.row;
    if (!c.warned.empty()) {
      expected_warnings.push_back("authz: grant row group '" + std::string(short_key(c.row)) + "' has enabled = " +
                                  c.warned + ", which is neither true nor false; the row counts as disabled.");
    }
  }
  std::vector<std::string> warned = capture.messages();
  // The rows are read by load_all and again by get, so one warning can occur more than once and in
  // another order than the cases. std::unique removes only neighbours that are equal, so the sort
  // has to come first.
  std::sort(warned.begin(), warned.end());
  warned.erase(std::unique(warned.begin(), warned.end()), warned.end());
  std::sort(expected_warnings.begin(), expected_warnings.end());
  EXPECT_EQ(warned, expected_warnings);
}

// A listing answered by a loopback stand-in: pages of `rows_per_page` rows of `row_bytes` each
// (the first row padded so a page is `page_bytes` long, when set), every one naming a next page.
TEST(GrantTable, AListingPastItsBoundsIsRefusedWhole) {
  // Each case reaches a limit differently. The first has tiny pages and runs into the page count
  // long before the bytes matter. The second has pages of about 1.05 million bytes: 15 of them
  // stay below 16 MiB and the 16th passes it. The third has pages of exactly 1 MiB, so 16 of them
  // equal the limit without passing it.
  const struct {
    const char* name;
    int rows_per_page;
    std::size_t row_bytes;
    std::string error;
    std::size_t page_bytes = 0;
  } cases[] = {
      {"pages without end", 1, 10,
       "listing grants: the table answered more than 100 pages, more than a grant map holds; nothing was loaded"},
      {"bytes without end", 1000, 1000,
       "listing grants: the table's answers passed 16 MiB, more than a grant map holds; nothing was loaded"},
      // Pages that fill the bound exactly: the next page is not asked for, as it could be any size.
      {"bytes up to the bound", 1, 10,
       "listing grants: the table's answers passed 16 MiB, more than a grant map holds; nothing was loaded",
       MAX_LIST_BYTES / 16},
  };
  std::random_device random;
  std::string account_key(32, '\0');
  for (auto& c : account_key) c = static_cast<char>(random());
  for (const auto& c : cases) {
    tovik::testing::LoopbackServer table;
    // Atomic because the handler counts on a server thread while the test reads the count on its
    // own.
    std::atomic<std::size_t> listed{0};
    nlohmann::json page = {{"value", nlohmann::json::array()}};
    for (int i = 0; i < c.rows_per_page; ++i) {
      page["value"].push_back({{"PartitionKey", "group"}, {"RowKey", "g" + std::to_string(i)},
                               {"projects", std::string(c.row_bytes, 'p')}});
    }
    std::string body = page.dump();
    if (c.page_bytes > body.size()) {
      // The body was measured with row_bytes in it, so adding the shortfall makes the page exactly
      // page_bytes long. In the third case the body is 74 bytes, and the value grows from 10 to 10
      // + 1048576 - 74 = 1048512 characters. A "p" takes one byte in JSON, so no escaping upsets
      // the sum.
      page["value"][0]["projects"] = std::string(c.row_bytes + c.page_bytes - body.size(), 'p');
      body = page.dump();
    }
    table.server().Post(R"(/acct/Tables)", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    // The pattern is a regular expression and the listing's path really ends in "()", hence the
    // escaped parentheses.
    table.server().Get(R"(/acct/grants\(\))", [&](const httplib::Request&, httplib::Response& r) {
      // Every answer names a next page, with a token that is new each time, so neither a missing
      // nor a repeated token can end the listing. Only the store's own limits can.
      const std::size_t n = ++listed;
      r.set_header("x-ms-continuation-NextPartitionKey", "group");
      r.set_header("x-ms-continuation-NextRowKey", "next-" + std::to_string(n));
      r.set_content(body, "application/json");
    });
    // The server has to be running before the store is built, because the constructor already
    // sends the request that creates the table.
    table.start();
    const TableAuthzStore store(
        azure::StorageClient(azure::parse_connection_string("DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=" +
                                                            util::base64::encode(account_key) +
                                                            ";TableEndpoint=" + table.url("/acct")),
                             azure::Service::Table),
        "grants");
    // The page that passes the bytes' bound, or the last that fills it, is the last one asked for.
    const std::size_t pages = std::min(MAX_LIST_PAGES, (MAX_LIST_BYTES + body.size() - 1) / body.size());
    // Reaching a limit throws instead of returning the rows read so far: a shortened list would
    // look complete and quietly drop grants.
    try {
      store.load_all();
      ADD_FAILURE() << c.name << ": a listing without end was read";
    } catch (const azure::AzureError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
    // The error text alone would not show a page asked for too many. The counts come to 100, 16
    // and 16: the page limit for the tiny pages, and the bytes divided by the page size, rounded
    // up, for the others.
    EXPECT_EQ(listed, pages) << c.name;
  }
}

// A server's store asks for its table as its first load begins, within that load's deadline,
// rather than as it is built; a page of the listing whose answer ends before its end (cut off on
// the way) is asked for again, as any read cut off is.
TEST(GrantTable, AServersStoreCreatesItsTableInItsFirstLoadAndAPageCutShortIsAskedAgain) {
  tovik::testing::LoopbackServer table;
  // Guards `seen`, which the handlers fill on server threads while the test reads it.
  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<int> listings{0};
  const auto record = [&](const httplib::Request& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request.method + " " + request.path);
  };
  table.server().Post(R"(/acct/Tables)", [&](const httplib::Request& request, httplib::Response& r) {
    record(request);
    r.status = 204;
  });
  const std::string whole = R"({"value": [{"PartitionKey": "group", "RowKey": "g1", "projects": "p1"}]})";
  // Half of the JSON text cannot be parsed, and with the status still 200 that is the sign the
  // store has to go by. Only the first listing is cut, so asking once more is enough.
  table.server().Get(R"(/acct/grants\(\))", [&](const httplib::Request& request, httplib::Response& r) {
    record(request);
    // The first answer ends early, as a connection closed mid-answer without a length leaves it.
    r.set_content(++listings == 1 ? whole.substr(0, whole.size() / 2) : whole, "application/json");
  });
  table.start();
  const std::string connection = "DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=a2V5;TableEndpoint=" +
                                 table.url("/acct");
  const auto client = [&] { return azure::StorageClient(azure::parse_connection_string(connection), azure::Service::Table); };
  // Returns a copy made under the lock, so a comparison works on a list that no handler can
  // change.
  const auto requests = [&] {
    std::lock_guard lock(mutex);
    return seen;
  };

  const TableAuthzStore later(client(), "grants", TableCreation::AtFirstLoad);
  EXPECT_EQ(requests(), std::vector<std::string>{});
  const auto grants = later.load_all();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].key, "g1");
  // The order matters: the table is created before anything is listed. The first GET gets the cut
  // answer and the second the whole one, with no second POST between them.
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /acct/Tables", "GET /acct/grants()", "GET /acct/grants()"}));
  later.load_all();
  // Three requests so far plus a single GET for the second load make four; another attempt to
  // create the table would make five.
  EXPECT_EQ(requests().size(), 4u);  // created once

  // Without the third argument the table is created in the constructor: the last request is the
  // POST although nothing has been loaded from this store.
  const TableAuthzStore now(client(), "grants");
  EXPECT_EQ(requests().back(), "POST /acct/Tables");
}

}  // namespace
}  // namespace tovik::authz

// The key-administration page's HTTP API over an in-memory store: every route,
// status and body, and the admin check made on each call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "authz/fake_grant_store.h"
#include "support/raw_http.h"
#include "tovik/commands/authz/admin_page.h"
#include "tovik/authz/grant.h"
#include "tovik/util/env.h"
#include "tovik/util/http.h"
#include "tovik/util/json.h"

namespace tovik::authz {
namespace {

using ::testing::HasSubstr;
using testing::FakeGrantStore;
namespace http = util::http;

// Runs an AdminPage on its own thread for the length of one test and talks to it over real
// loopback HTTP. Members are built in declaration order: the store and the environment keys exist
// before page_, and outlive it when the fixture is destroyed.
class PageFixture {
 public:
  PageFixture() : admin_keys_("TOVIK_ADMIN_API_KEYS", "env-admin-1\nenv-admin-2") {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // Binding here, not on the thread, means port_ is set before send() builds a URL from it.
    port_ = page_.bind(0);
    thread_ = std::thread([this] { page_.run(); });
  }
  ~PageFixture() {
    // stop() has to come first: the thread lasts as long as run(), so a join() before it would
    // wait on a page still serving. Leaving out join() would end the process, because a joinable
    // std::thread must not be destroyed.
    page_.stop();
    thread_.join();
  }

  // Takes auth as the whole header value, so a test can send a wrong scheme; nullopt sends no
  // Authorization header at all. An empty body goes out without a Content-Type, and extra headers
  // come last.
  http::Response send(const std::string& method, const std::string& target, const std::optional<std::string>& auth,
                      const std::string& body = "", const http::Headers& extra = {}) {
    http::Request request{.method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + target};
    if (auth) request.headers.emplace_back("Authorization", *auth);
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.headers.insert(request.headers.end(), extra.begin(), extra.end());
    request.body = body;
    return http::send(request);
  }

  int port() const { return port_; }

  // The same object the page works on, public so that tests can seed rows and inspect them without
  // going through HTTP.
  std::shared_ptr<FakeGrantStore> store = std::make_shared<FakeGrantStore>();

 private:
  // Lists two keys, one per line. Tests use them as administrators that need no row in the store.
  util::env::ScopedVar admin_keys_;
  AdminPage page_{store};
  int port_ = 0;
  std::thread thread_;
};

const std::string kAdminRequired = R"({"error": "admin key required"})";
// The custom delimiter j is needed because the text itself contains )", which would end a plain
// raw string early.
const std::string kBadKind = R"j({"error": "kind must be one of ('group', 'user', 'apikey')"})j";

TEST(AdminPage, RoutesStatusesAndBodies) {
  PageFixture f;
  f.store->add(Grant{.kind = "apikey", .key = hash_key("reader"), .projects = {"*"}, .scope = "read", .zones = {"*"}});
  const std::string admin = "Bearer env-admin-2";
  // Paths are matched whole, so a trailing slash or a query gives 404, and the scheme is
  // case-sensitive: "bearer" is refused. A known key with read scope gets the same 401 as no key.
  // An administrator who uses POST on /api/grants or DELETE on /api/keys gets 401 too, while PUT
  // gives 405.
  const struct {
    std::string method, target;
    std::optional<std::string> auth;
    std::string body;
    int status;
    std::string reply;  // exact body; empty: not compared
  } cases[] = {
      {"GET", "/api/grants", std::nullopt, "", 401, kAdminRequired},
      {"GET", "/api/grants", "Bearer reader", "", 401, kAdminRequired},
      {"GET", "/api/grants", "bearer env-admin-2", "", 401, kAdminRequired},
      {"GET", "/api/grants", "Bearer env-admin-1", "", 200, ""},
      {"GET", "/api/grants/", admin, "", 404, R"({"error": "not found"})"},
      {"GET", "/api/grants?x=1", admin, "", 404, R"({"error": "not found"})"},
      {"POST", "/api/grants", admin, "", 401, kAdminRequired},
      {"POST", "/api/keys", "Bearer reader", "", 401, kAdminRequired},
      {"POST", "/api/keys", admin, R"({"scope": "Read"})", 400, R"({"error": "scope must be read|admin"})"},
      {"POST", "/api/keys", admin, R"({"projects": " "})", 400, ""},
      {"POST", "/api/keys", admin, "[1]", 400, R"({"error": "body must be a JSON object"})"},
      {"POST", "/api/keys", admin, "{nope", 400, R"({"error": "body must be a JSON object"})"},
      {"POST", "/api/keys", admin, std::string(1 << 20, ' '), 413, ""},
      {"DELETE", "/api/grants", admin, R"({"kind": "APIKEY", "key": "k"})", 400,
       kBadKind},
      {"DELETE", "/api/grants", admin, R"({"key": "k"})", 400,
       kBadKind},
      {"DELETE", "/api/keys", admin, R"({"kind": "group", "key": "k"})", 401, kAdminRequired},
      {"DELETE", "/api/grants", std::nullopt, R"({"kind": "group", "key": "k"})", 401, kAdminRequired},
      {"PUT", "/api/grants", admin, "{}", 405, ""},
  };
  for (const auto& c : cases) {
    const auto r = f.send(c.method, c.target, c.auth, c.body);
    // The body is cut to 40 characters because one case sends 1 << 20 = 1048576 spaces, which
    // would swamp the failure message.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
    }
    // The 413 reply is left out of the no-store check; the other statuses in the table must carry
    // the header.
    if (r.status != 413) {
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
  }
  // The reader grant given through add() does not show up in rows, so the expected count is 0 and
  // not 1.
  EXPECT_EQ(f.store->rows.size(), 0u);  // nothing was written by a refused call
}

TEST(AdminPage, ThePageIsServedWithoutAKeyUnderAStrictPolicy) {
  PageFixture f;
  const auto r = f.send("GET", "/", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr("<title>tovik \u2014 key admin (local)</title>"));
  // A missing header becomes an empty string, which fails the two positive checks below instead of
  // throwing.
  const std::string policy = r.header("Content-Security-Policy").value_or("");
  EXPECT_THAT(policy, HasSubstr("default-src 'none'; script-src 'sha256-"));
  EXPECT_THAT(policy, HasSubstr("connect-src 'self'"));
  // Rules out 'unsafe-inline' and 'unsafe-eval': inline script may run by matching its hash, not
  // by a blanket permission.
  EXPECT_THAT(policy, ::testing::Not(HasSubstr("unsafe")));
  EXPECT_EQ(r.body, std::string(detail::ADMIN_PAGE_HTML));
}

TEST(AdminPage, KeysMadeHereAreListedAndAnAdminKeyWorksUntilItsRowIsDisabled) {
  PageFixture f;
  // Sent without a body, so the row checked below shows the defaults: every project, read scope
  // and an empty note.
  auto r = f.send("POST", "/api/keys", "Bearer env-admin-1");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto made = util::json::loads(r.body);
  const std::string key = made["key"].get<std::string>(), hash = made["hash"].get<std::string>();
  // The reply carries the plain key and its hash, while the store files the row under the hash.
  // Callers later present the plain key.
  EXPECT_EQ(hash, hash_key(key));
  const GrantRow& row = f.store->rows.at({"apikey", hash});
  EXPECT_EQ(row.projects, "*");
  EXPECT_EQ(row.scope, "read");
  EXPECT_EQ(row.note, "");
  EXPECT_EQ(row.updated_by, "admin-ui");

  r = f.send("GET", "/api/grants", "Bearer env-admin-1");
  EXPECT_EQ(r.body, "[{\"kind\": \"apikey\", \"key\": \"" + hash + "\", \"key_short\": \"" + hash.substr(0, 12) +
                        "\\u2026\", \"projects\": [\"*\"], \"scope\": \"read\", \"zones\": [\"*\"], \"enabled\": true}]");

  // An admin key limited to projects a and b may still list grants; changing them needs more, as
  // the next test shows.
  r = f.send("POST", "/api/keys", "Bearer env-admin-1", R"({"scope": "admin", "projects": "a,b", "label": "ops"})");
  const std::string admin_key = util::json::loads(r.body)["key"].get<std::string>();
  EXPECT_EQ(f.send("GET", "/api/grants", "Bearer " + admin_key).status, 200);
  // Overwrites the key's row while the page is running. The very next call gets 401, so an earlier
  // success with the same key does not carry over.
  f.store->put("apikey", hash_key(admin_key), GrantRow{.projects = "a,b", .scope = "admin", .enabled = false});
  EXPECT_EQ(f.send("GET", "/api/grants", "Bearer " + admin_key).status, 401);

  r = f.send("DELETE", "/api/grants", "Bearer env-admin-1", R"({"kind": "apikey", "key": ")" + hash + "\"}");
  EXPECT_EQ(r.body, R"({"deleted": true})");
  EXPECT_EQ(f.store->rows.count({"apikey", hash}), 0u);

  // A table that cannot be asked: the page cannot tell an admin key, whatever its kind, and says
  // so without any detail of the table.
  f.store->failing = true;
  // The environment list alone cannot settle the answer, since a listed key whose row is disabled
  // must be refused. That is why env-admin-2 gets 503 here as well.
  for (const std::string& key : {admin_key, std::string("env-admin-2")}) {
    r = f.send("GET", "/api/grants", "Bearer " + key);
    EXPECT_EQ(r.status, 503) << key;
    EXPECT_EQ(r.body, R"({"error": "grant table unavailable"})");
  }
}

// Listing takes an enabled admin key, while creating and deleting also need "*" in both projects
// and zones. A key that is no administrator gets 401, one that is too narrow gets 403.
TEST(AdminPage, OnlyAnAdministratorOfEveryProjectAndZoneMakesOrDeletesRows) {
  PageFixture f;
  const auto admin_row = [&](const std::string& key, std::set<std::string> projects, std::set<std::string> zones,
                             bool enabled = true) {
    f.store->add(Grant{.kind = "apikey", .key = hash_key(key), .projects = std::move(projects), .scope = "admin",
                       .zones = std::move(zones), .enabled = enabled});
  };
  admin_row("root", {"*"}, {"*"});
  admin_row("alpha-admin", {"alpha"}, {"*"});
  admin_row("specs-admin", {"*"}, {"specs"});
  admin_row("retired-root", {"*"}, {"*"}, false);
  admin_row("env-admin-2", {"*"}, {"*"}, false);  // listed in TOVIK_ADMIN_API_KEYS, its row disabled
  const std::string kNarrow = R"j({"error": "changing keys needs an administrator of every project and zone ('*')"})j";
  // The expected statuses for listing grants, creating a key and deleting the victim row, in the
  // order the loop makes the calls.
  const struct {
    std::string key;
    int list, create, remove;
  } cases[] = {
      {"env-admin-1", 200, 200, 200},
      {"root", 200, 200, 200},
      {"alpha-admin", 200, 403, 403},
      {"specs-admin", 200, 403, 403},
      {"retired-root", 401, 401, 401},
      {"env-admin-2", 401, 401, 401},
  };
  for (const auto& c : cases) {
    const std::string auth = "Bearer " + c.key;
    // Added afresh in each round, because a round with a full administrator deletes it.
    f.store->add(Grant{.kind = "group", .key = "victim", .projects = {"beta"}, .scope = "read", .zones = {"*"}});
    EXPECT_EQ(f.send("GET", "/api/grants", auth).status, c.list) << c.key;
    const auto made = f.send("POST", "/api/keys", auth, R"({"scope": "admin", "projects": "*"})");
    EXPECT_EQ(made.status, c.create) << c.key;
    const auto deleted = f.send("DELETE", "/api/grants", auth, R"({"kind": "group", "key": "victim"})");
    EXPECT_EQ(deleted.status, c.remove) << c.key;
    if (c.create == 403) {
      EXPECT_EQ(made.body, kNarrow);
      EXPECT_EQ(deleted.body, kNarrow);
    }
    // The victim must be gone exactly when the delete answered 200. For alpha-admin the 403 leaves
    // it in place.
    EXPECT_EQ(f.store->get("group", "victim").has_value(), c.remove != 200) << c.key;
  }
  // Only the two full administrators made a key.
  EXPECT_EQ(f.store->rows.size(), 2u);
}

TEST(AdminPage, RequestsAddressedToAnotherNameAreRefused) {
  PageFixture f;
  const std::string port = std::to_string(f.port());
  const struct {
    std::string header, value;
    int status;
  } cases[] = {
      {"Host", "127.0.0.1:" + port, 200},
      {"Host", "localhost:" + port, 200},
      {"Host", "rebound.example:" + port, 421},
      {"Host", "127.0.0.1:1", 421},
      {"Origin", "http://127.0.0.1:" + port, 200},
      {"Origin", "http://rebound.example:" + port, 403},
  };
  for (const auto& c : cases) {
    const auto r = f.send("GET", "/", std::nullopt, "", {{c.header, c.value}});
    EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value;
    if (c.status != 200) {
      EXPECT_THAT(r.body, HasSubstr("not allowed"));
    }
  }
}

TEST(AdminPage, ARefusedCallsBodyIsNeverWaitedFor) {
  PageFixture f;
  // The head announces a body that never comes: the refusal must not wait for it.
  for (const std::string auth : {"", "Authorization: Bearer nobody\r\n"}) {
    tovik::testing::RawConnection connection(f.port());
    // Written by hand on a raw connection, because the request has to promise 60000 bytes and then
    // send none.
    ASSERT_TRUE(connection.send("POST /api/keys HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) + "\r\n" +
                                auth + "Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n"));
    // Waiting for the page to close the connection shows that the refusal is complete, so
    // received() can be checked as a whole.
    ASSERT_TRUE(connection.wait_closed());
    EXPECT_THAT(connection.received(), ::testing::StartsWith("HTTP/1.1 401"));
    EXPECT_THAT(connection.received(), HasSubstr(kAdminRequired));
  }
}

// The limit is 12 characters: the 12-letter key is printed whole, the 13-letter one is cut to 12
// and gets an ellipsis. Projects and zones come out sorted, so "<a>" precedes "b" and "code"
// precedes "specs", and the angle brackets stay unescaped.
TEST(AdminPage, SerialisedGrantsShortenLongKeysOnly) {
  const auto text = serialize_grants({
      Grant{.kind = "group", .key = "abcdefghijkl", .projects = {"b", "<a>"}, .scope = "read", .zones = {"*"}},
      Grant{.kind = "user", .key = "abcdefghijklm", .projects = {}, .scope = "admin", .zones = {"specs", "code"}, .enabled = false},
  });
  EXPECT_EQ(text,
            R"([{"kind": "group", "key": "abcdefghijkl", "key_short": "abcdefghijkl", "projects": ["<a>", "b"], )"
            R"("scope": "read", "zones": ["*"], "enabled": true}, )"
            R"({"kind": "user", "key": "abcdefghijklm", "key_short": "abcdefghijkl\u2026", "projects": [], )"
            R"("scope": "admin", "zones": ["code", "specs"], "enabled": false}])");
}

}  // namespace
}  // namespace tovik::authz

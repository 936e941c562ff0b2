// The cached resolver over a store the test controls: fail-closed first load,
// last-good map on a failing reload, a pause after a failed load, one reload for
// many callers, and background reloads that no caller waits for.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "authz/fake_grant_store.h"
#include "support/time_bounds.h"
#include "tovik/authz/config.h"
#include "tovik/authz/resolver.h"
#include "tovik/authz/table_store.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"

namespace tovik::authz {
namespace {

using testing::FakeGrantStore;

struct Fixture {
  std::shared_ptr<FakeGrantStore> store = std::make_shared<FakeGrantStore>();
  std::shared_ptr<double> now = std::make_shared<double>(100.0);
  AuthzResolver resolver{store, 60, {.clock = [now = now] { return *now; }}};
};

Grant grant(std::string kind, std::string key, std::set<std::string> projects, std::string scope = "read",
            bool enabled = true) {
  return Grant{.kind = std::move(kind), .key = std::move(key), .projects = std::move(projects), .scope = std::move(scope),
               .zones = {"*"}, .enabled = enabled};
}

TEST(AuthzResolver, FirstLoadFailsClosedThenLoadsOnceTheTableAnswers) {
  Fixture f;
  f.store->add(grant("group", "g", {"projA"}));
  f.store->failing = true;
  EXPECT_THROW(f.resolver.resolve(std::nullopt, std::nullopt, {"g"}), std::runtime_error);
  // Until the pause after a failure has passed, callers are refused without a new attempt.
  *f.now += 4.9;
  try {
    f.resolver.resolve(std::nullopt, std::nullopt, {"g"});
    ADD_FAILURE() << "answered without a map";
  } catch (const GrantMapUnavailable& e) {
    EXPECT_STREQ(e.what(), "no grant map loaded yet (table unreachable)");
  }
  EXPECT_EQ(f.store->loads, 1);
  f.store->failing = false;
  EXPECT_THROW(f.resolver.resolve(std::nullopt, std::nullopt, {"g"}), GrantMapUnavailable);
  *f.now += 0.1;
  EXPECT_EQ(f.resolver.resolve(std::nullopt, std::nullopt, {"g"}).projects, std::set<std::string>{"projA"});
  EXPECT_EQ(f.store->loads, 2);
}

TEST(AuthzResolver, ReloadsAtTheTtlAndKeepsTheLastGoodMapWithAWarning) {
  Fixture f;
  f.store->add(grant("group", "g", {"projA"}));
  EXPECT_EQ(f.resolver.resolve({}, {}, {"g"}).projects, std::set<std::string>{"projA"});
  f.store->add(grant("group", "g", {"projB"}));
  *f.now += 59.5;
  EXPECT_EQ(f.resolver.resolve({}, {}, {"g"}).projects, std::set<std::string>{"projA"});  // still fresh
  EXPECT_EQ(f.store->loads, 1);
  *f.now = 160.0;  // age equals the ttl exactly
  EXPECT_EQ(f.resolver.resolve({}, {}, {"g"}).projects, std::set<std::string>{"projB"});
  EXPECT_EQ(f.store->loads, 2);

  util::log::LogCapture capture(util::log::Level::Warning);
  f.store->failing = true;
  *f.now += 61;
  EXPECT_EQ(f.resolver.resolve({}, {}, {"g"}).projects, std::set<std::string>{"projB"});
  EXPECT_EQ(f.resolver.resolve({}, {}, {"g"}).projects, std::set<std::string>{"projB"});  // no new attempt yet
  EXPECT_EQ(f.store->loads, 3);
  *f.now += 5;
  EXPECT_EQ(f.resolver.resolve({}, {}, {"g"}).projects, std::set<std::string>{"projB"});  // retried, warned again
  EXPECT_EQ(f.store->loads, 4);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"authz: refresh failed, using last-good (table unreachable)",
                                                          "authz: refresh failed, using last-good (table unreachable)"}));
  f.store->failing = false;
  *f.now += 5;
  f.resolver.resolve({}, {}, {"g"});
  EXPECT_EQ(f.store->loads, 5);
  EXPECT_EQ(f.resolver.resolve({}, {}, {"g"}).projects, std::set<std::string>{"projB"});
  EXPECT_EQ(f.store->loads, 5) << "a good load makes the map fresh for a whole time to live";
}

TEST(AuthzResolver, LooksUpKeySubjectAndGroupsAndUnionsTheEnabledRows) {
  Fixture f;
  f.store->add(grant("apikey", "hash-off", {"secret"}, "admin", /*enabled=*/false));
  f.store->add(grant("apikey", "hash-on", {"keyproj"}));
  f.store->add(grant("user", "alice", {"userproj"}, "admin"));
  f.store->add(grant("group", "devs", {"grpproj"}));
  f.store->add(grant("group", "ops", {"opsproj"}));
  const struct {
    const char* name;
    std::optional<std::string> hash, subject;
    std::vector<std::string> groups;
    Effective expected;
  } cases[] = {
      {"nothing", {}, {}, {}, EMPTY},
      {"disabled key row adds nothing", "hash-off", {}, {"devs"}, {.projects = {"grpproj"}, .zones = {"*"}}},
      {"user and group rows add up", {}, "alice", {"devs"}, {.projects = {"grpproj", "userproj"}, .zones = {"*"}, .admin = true}},
      {"empty subject looks nothing up", "", "", {"ops"}, {.projects = {"opsproj"}, .zones = {"*"}}},
      {"every group counts", "hash-on", {}, {"devs", "ops", "nobody"},
       {.projects = {"grpproj", "keyproj", "opsproj"}, .zones = {"*"}}},
      {"lookups are exact", {}, "Alice", {"Devs"}, EMPTY},
  };
  for (const auto& c : cases) EXPECT_EQ(f.resolver.resolve(c.hash, c.subject, c.groups), c.expected) << c.name;
  EXPECT_EQ(f.store->loads, 1);
}

TEST(AuthzResolver, ManyCallersOnAStaleMapShareOneReload) {
  Fixture f;
  f.store->add(grant("group", "g", {"old"}));
  f.resolver.resolve({}, {}, {"g"});
  f.store->add(grant("group", "g", {"new"}));
  *f.now += 120;
  std::vector<std::thread> callers;
  std::atomic<int> saw_new{0};
  for (int i = 0; i < 32; ++i) {
    callers.emplace_back([&] {
      if (f.resolver.resolve({}, {}, {"g"}).projects.count("new")) ++saw_new;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(f.store->loads, 2);
  EXPECT_EQ(saw_new, 32);
}

// A store whose loads wait while the test keeps its gate closed.
class GatedStore final : public GrantStore {
 public:
  explicit GatedStore(std::shared_ptr<FakeGrantStore> rows) : rows_(std::move(rows)) {}
  std::vector<Grant> load_all() const override {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    return rows_->load_all();
  }
  std::optional<Grant> get(std::string_view kind, std::string_view key) const override { return rows_->get(kind, key); }
  void put(std::string_view kind, std::string_view key, const GrantRow& row) const override { rows_->put(kind, key, row); }
  bool set_enabled(std::string_view kind, std::string_view key, bool enabled,
                   const std::string& updated_by) const override {
    return rows_->set_enabled(kind, key, enabled, updated_by);
  }
  bool remove(std::string_view kind, std::string_view key) const override { return rows_->remove(kind, key); }
  void set_open(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    opened_.notify_all();
  }

 private:
  std::shared_ptr<FakeGrantStore> rows_;
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = true;
};

// Asks until `wanted` holds, so a test waits for the background load's outcome, not for time.
bool eventually(const std::function<bool()>& wanted) {
  return tovik::testing::wait_until(wanted, std::chrono::minutes(1), std::chrono::milliseconds(1));
}

TEST(AuthzResolver, BackgroundReloadsNeverMakeACallerWait) {
  auto rows = std::make_shared<FakeGrantStore>();
  rows->add(grant("group", "g", {"old"}));
  auto store = std::make_shared<GatedStore>(rows);
  auto now = std::make_shared<std::atomic<double>>(100.0);
  AuthzResolver resolver(store, 60, {.clock = [now] { return now->load(); }, .background = true});
  ASSERT_TRUE(resolver.load_now());

  // The table hangs: a stale map is still answered at once, and one load is under way for all.
  store->set_open(false);
  rows->add(grant("group", "g", {"new"}));
  *now += 60;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(resolver.resolve({}, {}, {"g"}).projects, std::set<std::string>{"old"});
  store->set_open(true);
  EXPECT_TRUE(eventually([&] { return resolver.resolve({}, {}, {"g"}).projects.count("new") > 0; }));
  EXPECT_EQ(rows->loads, 2);
}

// Every load here waits at the store's gate until the test opens it, so what a caller is answered
// never depends on whether the resolver's thread or the caller runs first.
TEST(AuthzResolver, BackgroundFirstLoadRefusesCallersAtOnceUntilAMapLoads) {
  auto rows = std::make_shared<FakeGrantStore>();
  rows->add(grant("group", "g", {"projA"}));
  auto store = std::make_shared<GatedStore>(rows);
  auto now = std::make_shared<std::atomic<double>>(100.0);
  AuthzResolver resolver(store, 60, {.clock = [now] { return now->load(); }, .background = true});
  store->set_open(false);
  for (int i = 0; i < 5; ++i) EXPECT_THROW(resolver.resolve({}, {}, {"g"}), GrantMapUnavailable);
  store->set_open(true);
  EXPECT_TRUE(eventually([&] { return resolver.loaded(); }));
  EXPECT_EQ(resolver.resolve({}, {}, {"g"}).projects, std::set<std::string>{"projA"});
  EXPECT_EQ(rows->loads, 1);

  // A failing first load waits out its pause before the next attempt, however many callers come.
  AuthzResolver failing(store, 60, {.clock = [now] { return now->load(); }, .background = true});
  rows->failing = true;
  util::log::LogCapture capture(util::log::Level::Warning);
  EXPECT_FALSE(failing.load_now());
  for (int i = 0; i < 50; ++i) EXPECT_THROW(failing.resolve({}, {}, {"g"}), GrantMapUnavailable);
  EXPECT_EQ(rows->loads, 2);
  rows->failing = false;
  store->set_open(false);
  *now += 5;
  // Starts the next attempt, which the closed gate holds: the caller is refused, not answered.
  EXPECT_THROW(failing.resolve({}, {}, {"g"}), GrantMapUnavailable);
  EXPECT_FALSE(failing.loaded());
  store->set_open(true);
  EXPECT_TRUE(eventually([&] { return failing.loaded(); }));
  EXPECT_EQ(rows->loads, 3);
}

TEST(AuthzResolver, BackgroundResolverReloadsADueMapWithoutAnyRequest) {
  auto rows = std::make_shared<FakeGrantStore>();
  rows->add(grant("apikey", "hash-k", {"alpha"}));
  // The monotonic clock and a time to live of one second: the map falls due while nobody asks.
  AuthzResolver resolver(rows, 1, {.background = true});
  ASSERT_TRUE(resolver.load_now());
  EXPECT_EQ(resolver.resolve("hash-k").projects, std::set<std::string>{"alpha"});
  rows->add(grant("apikey", "hash-k", {"alpha"}, "read", /*enabled=*/false));
  const int before = rows->loads;
  // The next load began after the row changed; it has finished once the one after it has begun.
  EXPECT_TRUE(eventually([&] { return rows->loads >= before + 2; })) << "no reload without a request";
  EXPECT_EQ(resolver.resolve("hash-k"), EMPTY);
}

TEST(AuthzConfig, ReadsTheEnvironmentWithItsDefaultsAndFloors) {
  using util::env::ScopedVar;
  {
    ScopedVar a("TOVIK_AUTHZ_TTL", std::nullopt), b("TOVIK_AUTHZ_ENABLED", std::nullopt),
        c("TOVIK_AUTHZ_TABLE", std::nullopt), d("TOVIK_AUTHZ_ACCOUNT_URL", std::nullopt),
        e("TOVIK_AUTHZ_CONNECTION_STRING", std::nullopt);
    EXPECT_EQ(AuthzConfig::from_env(), AuthzConfig{});
    EXPECT_EQ(build_resolver(), nullptr);  // switched off: no table is needed or touched
  }
  const struct {
    const char* ttl;
    int expected;
  } ttls[] = {{"abc", 60}, {"1.5", 60}, {"", 60}, {"3", 5}, {"0", 5}, {"-9", 5}, {" 90 ", 90}};
  for (const auto& c : ttls) {
    ScopedVar ttl("TOVIK_AUTHZ_TTL", c.ttl);
    EXPECT_EQ(AuthzConfig::from_env().ttl_seconds, c.expected) << c.ttl;
  }
  const struct {
    const char* value;
    bool expected;
  } switches[] = {{" YES ", true}, {"2", false}, {"enabled", false}, {"on", true}};
  for (const auto& c : switches) {
    ScopedVar on("TOVIK_AUTHZ_ENABLED", c.value);
    EXPECT_EQ(AuthzConfig::from_env().enabled, c.expected) << c.value;
  }
  ScopedVar table("TOVIK_AUTHZ_TABLE", ""), url("TOVIK_AUTHZ_ACCOUNT_URL", "   "), on("TOVIK_AUTHZ_ENABLED", "1"),
      conn("TOVIK_AUTHZ_CONNECTION_STRING", std::nullopt);
  EXPECT_EQ(AuthzConfig::from_env().table_name, "");
  EXPECT_EQ(AuthzConfig::from_env().account_url, std::nullopt);
  try {
    build_resolver();
    ADD_FAILURE() << "a switched-on map without a table was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "authz enabled but neither TOVIK_AUTHZ_CONNECTION_STRING nor TOVIK_AUTHZ_ACCOUNT_URL is set.");
  }
}

}  // namespace
}  // namespace tovik::authz

namespace tovik::authz {
namespace {

TEST(GrantTableSettings, AnAccountUrlIsReadAsItsTableEndpointAndKeysAreEscaped) {
  EXPECT_EQ(detail::table_url("https://acct.blob.core.windows.net"), "https://acct.table.core.windows.net");
  EXPECT_EQ(detail::table_url("https://acct.table.core.windows.net/"), "https://acct.table.core.windows.net/");
  EXPECT_EQ(detail::key_literal("o'brien"), "o%27%27brien");
  EXPECT_EQ(detail::key_literal("a b"), "a%20b");
  EXPECT_THROW(detail::key_literal("a\tb"), InvalidGrantKey);
}

}  // namespace
}  // namespace tovik::authz

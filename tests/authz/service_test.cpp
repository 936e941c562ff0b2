// Key generation and the boot-time seeding of key grants.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "authz/fake_grant_store.h"
#include "tovik/authz/grant.h"
#include "tovik/authz/service.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"

namespace tovik::authz {
namespace {

using testing::FakeGrantStore;
using util::env::ScopedVar;

// MatchesRegex has to match the whole string, so the pattern and the size agree: 3 characters of
// prefix plus 43 more make 46. Comparing two keys catches a generator that returns a constant, not
// a rare repeat.
TEST(GrantService, NewKeysAreFortySixUrlSafeCharactersAndNeverRepeat) {
  const std::string a = new_key(), b = new_key();
  EXPECT_THAT(a, ::testing::MatchesRegex("tv_[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(a.size(), 46u);
  EXPECT_NE(a, b);
}

TEST(GrantService, KeyListsSplitAtCommasAndWhiteSpace) {
  // The comma and space after k1, and the two commas after k3, each count as one break, so no
  // empty key comes out.
  EXPECT_EQ(parse_keys("k1, k2\nk3,,k4"), (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
  EXPECT_EQ(parse_keys(" \n, "), std::vector<std::string>{});
  // Repeats are kept here, so a caller that counts keys has to deal with them itself.
  EXPECT_EQ(parse_keys("k,k"), (std::vector<std::string>{"k", "k"}));
}

// Sets the four variables that seeding reads. The switch value has padding and capitals, so every
// seeding that succeeds through this struct also shows that the switch is trimmed and read without
// regard to case.
struct SeedEnv {
  SeedEnv(std::optional<std::string> admin, std::optional<std::string> user, std::optional<std::string> projects = {})
      : on("TOVIK_AUTHZ_AUTOSEED", " TRUE "),
        admin_keys("TOVIK_ADMIN_API_KEYS", std::move(admin)),
        user_keys("TOVIK_API_KEYS", std::move(user)),
        user_projects("TOVIK_AUTOSEED_USER_PROJECTS", std::move(projects)) {}
  ScopedVar on, admin_keys, user_keys, user_projects;
};

TEST(GrantService, SeedingWritesAbsentKeysOnceAndLogsCountsOnly) {
  auto store = std::make_shared<FakeGrantStore>();
  // Hands out the same fake on each call, so rows written by the first seeding are there for the
  // second.
  auto opener = [store] { return std::static_pointer_cast<GrantStore>(store); };
  const std::string admin = new_key(), both = new_key(), user = new_key();
  // `both` stands in the two lists and `user` stands twice in the second. The admin list is
  // written first, giving 2. In the user list `both` already has a row and the repeated `user`
  // counts once, giving 1, and `both` keeps the admin scope.
  SeedEnv env(admin + "," + both, both + "\n" + user + " " + user, "projA,projB");
  // Captured from Debug up, so the search for keys further down covers the most detailed lines
  // too.
  util::log::LogCapture capture(util::log::Level::Debug);

  EXPECT_EQ(autoseed_from_env(opener), (std::map<std::string, int>{{"admin", 2}, {"user", 1}}));
  EXPECT_EQ(store->rows.at({"apikey", hash_key(both)}).scope, "admin");
  const GrantRow& seeded = store->rows.at({"apikey", hash_key(user)});
  EXPECT_EQ(seeded.projects, "projA,projB");
  EXPECT_EQ(seeded.zones, "*");
  EXPECT_EQ(seeded.updated_by, "bootstrap");
  EXPECT_EQ(seeded.note, "bootstrap-user");
  EXPECT_EQ(store->rows.at({"apikey", hash_key(admin)}).note, "bootstrap-admin");

  // An existing row, even a disabled one, is left alone.
  store->put("apikey", hash_key(user), GrantRow{.projects = "x", .scope = "read", .enabled = false});
  EXPECT_EQ(autoseed_from_env(opener), (std::map<std::string, int>{{"admin", 0}, {"user", 0}}));
  EXPECT_FALSE(store->rows.at({"apikey", hash_key(user)}).enabled);

  // Two seedings ran but one message is expected: a run that writes nothing logs nothing.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"authz autoseed: seeded 2 admin + 1 user grant(s)."});
  for (const auto& line : capture.lines()) {
    for (const auto& key : {admin, both, user}) {
      EXPECT_EQ(line.find(key), std::string::npos);
      EXPECT_EQ(line.find(hash_key(key)), std::string::npos);
    }
  }
}

TEST(GrantService, SeedingSwitchBackendAndOutage) {
  auto store = std::make_shared<FakeGrantStore>();
  int opened = 0;
  // Counts its calls, to show that a switched-off seeding never opens the store even though a key
  // is configured.
  auto opener = [&] {
    ++opened;
    return std::static_pointer_cast<GrantStore>(store);
  };
  const std::map<std::string, int> zeros{{"admin", 0}, {"user", 0}};
  for (const char* off : {"", "0", "false", "off"}) {
    ScopedVar seed("TOVIK_AUTHZ_AUTOSEED", off), keys("TOVIK_API_KEYS", "k1");
    EXPECT_EQ(autoseed_from_env(opener), zeros);
  }
  EXPECT_EQ(opened, 0);
  {
    SeedEnv env("k1", std::nullopt, "  ");
    util::log::LogCapture capture(util::log::Level::Info);
    // A null store means no backend: seeding reports zeros and logs the reason instead of
    // throwing.
    EXPECT_EQ(autoseed_from_env([] { return std::shared_ptr<GrantStore>(); }), zeros);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"authz autoseed skipped: no Table backend configured."});
  }
  {
    SeedEnv env(std::nullopt, "k2", "  ");
    EXPECT_EQ(autoseed_from_env(opener), (std::map<std::string, int>{{"admin", 0}, {"user", 1}}));
    // A blank project list falls back to "*" rather than to a grant without projects.
    EXPECT_EQ(store->rows.at({"apikey", hash_key("k2")}).projects, "*");
  }
  {
    SeedEnv env("k3", std::nullopt);
    store->failing = true;  // a failed lookup is no absent row: nothing is written
    // Taking the outage for an absent row would let seeding put an enabled row over one that had
    // been disabled.
    EXPECT_THROW(autoseed_from_env(opener), std::runtime_error);
    store->failing = false;
    EXPECT_EQ(store->rows.count({"apikey", hash_key("k3")}), 0u);
  }
}

TEST(GrantService, RegisteringAKeyReEnablesItsRow) {
  FakeGrantStore store;
  store.put("apikey", hash_key("k"), GrantRow{.projects = "a", .scope = "admin", .enabled = false});
  // Unlike seeding, registering overwrites an existing row: "b" replaces the old projects, and
  // "specs", "label" and "me" land in zones, note and updated_by. The return value is the hash
  // that serves as the row's key.
  EXPECT_EQ(register_key(store, "k", "b", "read", "specs", "label", "me"), hash_key("k"));
  const GrantRow& row = store.rows.at({"apikey", hash_key("k")});
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.projects, "b");
  EXPECT_EQ(row.zones, "specs");
  EXPECT_EQ(row.note, "label");
  EXPECT_EQ(row.updated_by, "me");
}

}  // namespace
}  // namespace tovik::authz

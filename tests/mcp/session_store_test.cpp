#include "tovik/mcp/session_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tovik::mcp {
namespace {

class NamedCaller : public Principal {
 public:
  explicit NamedCaller(std::string name) : name_(std::move(name)) {}
  std::string identity() const override { return name_; }

 private:
  std::string name_;
};

TEST(SessionStore, IdsAre128RandomBitsInHexAndNeverRepeat) {
  SessionStore store;
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = store.add(std::make_shared<Session>(), nullptr);
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(store.size(), 1000u);
}

TEST(SessionStore, ASessionExistsOnlyForTheCallerThatOpenedIt) {
  SessionStore store;
  const NamedCaller alice("alice"), bob("bob"), nobody("");
  auto session = std::make_shared<Session>();
  const std::string id = store.add(session, &alice);
  EXPECT_EQ(store.find(id, &alice), session);
  EXPECT_EQ(store.find(id, &bob), nullptr);
  EXPECT_EQ(store.find(id, nullptr), nullptr) << "anonymous is not alice";
  EXPECT_EQ(store.find(id, &nobody), nullptr);
  EXPECT_FALSE(store.remove(id, &bob));
  EXPECT_EQ(store.find(id, &alice), session);

  const std::string anonymous = store.add(std::make_shared<Session>(), nullptr);
  EXPECT_NE(store.find(anonymous, nullptr), nullptr);
  EXPECT_EQ(store.find(anonymous, &nobody), nullptr) << "an empty identity is not anonymous";
}

TEST(SessionStore, RemoveEndsTheSessionForGood) {
  SessionStore store;
  const NamedCaller alice("alice");
  const std::string id = store.add(std::make_shared<Session>(), &alice);
  EXPECT_TRUE(store.remove(id, &alice));
  EXPECT_FALSE(store.remove(id, &alice));
  EXPECT_EQ(store.find(id, &alice), nullptr);
  EXPECT_EQ(store.find("", &alice), nullptr);
  EXPECT_EQ(store.size(), 0u);
}

// A full store takes every newcomer: the least recently used session of the caller holding the
// most makes way (of callers holding as many, the one whose session was used least recently).
TEST(SessionStore, AFullStoreEndsTheLeastRecentlyUsedSessionOfTheCallerHoldingTheMost) {
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::string> ended;
  SessionStore store(std::chrono::hours(4), [&now] { return now; }, [&ended](const std::string& id) { ended.push_back(id); },
                     SessionLimits{.per_holder = 4, .total = 6});
  const NamedCaller alice("alice"), bob("bob"), carol("carol"), dave("dave"), erin("erin");
  const auto open = [&](const NamedCaller& caller) {
    now += std::chrono::seconds(1);
    return store.add(std::make_shared<Session>(), &caller);
  };
  const std::string a1 = open(alice), a2 = open(alice), a3 = open(alice);
  const std::string b1 = open(bob), b2 = open(bob);
  open(carol);
  const std::string d1 = open(dave);
  EXPECT_EQ(ended, std::vector<std::string>{a1}) << "alice held the most";
  now += std::chrono::seconds(1);
  EXPECT_NE(store.find(b1, &bob), nullptr);
  const std::string e1 = open(erin);
  EXPECT_EQ(ended, (std::vector<std::string>{a1, a2})) << "alice and bob held two each; alice's was used least recently";
  EXPECT_EQ(store.size(), 6u);
  const std::vector<std::pair<std::string, const NamedCaller*>> kept = {
      {a3, &alice}, {b1, &bob}, {b2, &bob}, {d1, &dave}, {e1, &erin}};
  for (const auto& [id, caller] : kept) {
    EXPECT_NE(store.find(id, caller), nullptr) << caller->identity();
  }
}

TEST(SessionStore, IdleSessionsExpireWhileUsedOnesLive) {
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::string> ended;
  SessionStore store(std::chrono::minutes(10), [&now] { return now; },
                     [&ended](const std::string& id) { ended.push_back(id); });
  const NamedCaller alice("alice");
  const std::string used = store.add(std::make_shared<Session>(), &alice);
  const std::string idle = store.add(std::make_shared<Session>(), &alice);
  for (int step = 0; step < 3; ++step) {
    now += std::chrono::minutes(6);
    EXPECT_NE(store.find(used, &alice), nullptr) << "step " << step;
  }
  EXPECT_EQ(store.find(idle, &alice), nullptr);
  EXPECT_FALSE(store.remove(idle, &alice));
  EXPECT_EQ(ended, std::vector<std::string>{idle});
  // Abandoned sessions are swept when new ones open, and reported as ended.
  now += std::chrono::minutes(11);
  store.add(std::make_shared<Session>(), nullptr);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(ended, (std::vector<std::string>{idle, used}));

  SessionStore forever;
  const std::string kept = forever.add(std::make_shared<Session>(), nullptr);
  EXPECT_NE(forever.find(kept, nullptr), nullptr);
}

}  // namespace
}  // namespace tovik::mcp

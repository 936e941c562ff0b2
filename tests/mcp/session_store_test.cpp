/*
 * Checks how SessionStore finds, removes and ends sessions, each bound to the caller that opened
 * it. The single-threaded tests work through add, find and remove; two of them replace the clock
 * with a local time point, so expiry and last use depend on the steps a test takes. A callback
 * given to the store records the id of each session it ends, which shows what went and in which
 * order. The last test mixes these operations with calls on the sessions' lanes from eight threads
 * and gathers faults for one check at the end.
 */
#include "tovik/mcp/session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovik/util/worker_pool.h"

namespace tovik::mcp {
namespace {

// A caller with a fixed name. An empty name still makes a Principal, which the store must tell
// apart from the null pointer of an anonymous caller.
class NamedCaller : public Principal {
 public:
  explicit NamedCaller(std::string name) : name_(std::move(name)) {}
  std::string identity() const override { return name_; }

 private:
  std::string name_;
};

// At four bits a digit, 32 digits make 128 bits. The set folds duplicates, so 1000 entries prove
// that no id came twice.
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
  // Bob, a null caller and an empty name get the same null for alice's id as an unknown id would
  // give.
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
  // With alice at 3, bob at 2 and carol at 1 the store is at its total of 6, so dave's session
  // makes it end a1. Nobody reaches the limit of 4 a holder, so the total alone is at work here.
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
  // Finding b1 counts as use at second 8, which leaves b2, from second 5, as bob's oldest. Alice's
  // a2 dates from second 2, so erin's session ends a2 and not one of bob's.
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
  // The steps reach minutes 6, 12 and 18. Each find renews the used session, so it is idle for 6
  // of the allowed 10 minutes at most, while the idle one was last used at minute 0 and is past
  // its limit by the second step.
  for (int step = 0; step < 3; ++step) {
    now += std::chrono::minutes(6);
    EXPECT_NE(store.find(used, &alice), nullptr) << "step " << step;
  }
  EXPECT_EQ(store.find(idle, &alice), nullptr);
  EXPECT_FALSE(store.remove(idle, &alice));
  EXPECT_EQ(ended, std::vector<std::string>{idle});
  // Abandoned sessions are swept when new ones open, and reported as ended.
  now += std::chrono::minutes(11);
  // At minute 29 the used session has been idle for 11 minutes and no find names it: this add
  // alone must sweep and report it, which leaves the new anonymous session as the one counted.
  store.add(std::make_shared<Session>(), nullptr);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(ended, (std::vector<std::string>{idle, used}));

  SessionStore forever;
  const std::string kept = forever.add(std::make_shared<Session>(), nullptr);
  EXPECT_NE(forever.find(kept, nullptr), nullptr);
}

// Sessions opened, used, called in, deleted, made way for and expired from many threads at once,
// those that make way or expire ended on a thread of their own: each session that leaves is told
// ended exactly once, never while a call of it runs, no caller finds another's, and the store never
// holds more than its limit.
TEST(SessionStore, CallersAtOnceEndEachSessionOnceNeverUnderARunningCall) {
  std::atomic<std::int64_t> ticks{0};
  std::mutex mutex;
  std::map<std::string, int> told, running;
  std::vector<std::string> faults;
  // Declared outside the inner block, like the clock and the records, so that it outlives the
  // store that submits to it.
  util::WorkerPool ender(1, 1 << 20);
  {
    const auto now = [&ticks] {
      return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ticks.load());
    };
    SessionStore store(
        std::chrono::milliseconds(40), now,
        [&](const std::string& id) {
          const std::lock_guard lock(mutex);
          // Reports and running calls are counted under one mutex, so a report that falls between
          // a call's start and its end shows up as a fault.
          if (++told[id] > 1) faults.push_back("told twice: " + id);
          if (running[id] > 0) faults.push_back("told while a call runs: " + id);
        },
        SessionLimits{.per_holder = 4, .total = 8},
        [&ender](std::function<void()> end) { ender.submit(std::move(end)); });
    const std::vector<NamedCaller> callers = {NamedCaller("alice"), NamedCaller("bob"), NamedCaller("carol")};
    std::mutex known_mutex;
    std::vector<std::pair<std::string, std::size_t>> known;  // id, its caller
    std::atomic<int> opened{0};
    const auto work = [&](unsigned seed) {
      std::mt19937 random(seed);
      const auto pick_known = [&]() -> std::optional<std::pair<std::string, std::size_t>> {
        const std::lock_guard lock(known_mutex);
        if (known.empty()) return std::nullopt;
        return known[random() % known.size()];
      };
      for (int step = 0; step < 600; ++step) {
        // Each step moves the shared clock by 0 to 2 ms against an idle limit of 40 ms, so
        // sessions expire amid the other work.
        ticks += random() % 3;
        const std::size_t who = random() % callers.size();
        switch (random() % 5) {
          case 0: {
            const std::string id = store.add(std::make_shared<Session>(), &callers[who]);
            ++opened;
            if (store.size() > 8) {
              const std::lock_guard lock(mutex);
              faults.push_back("over the limit");
            }
            const std::lock_guard lock(known_mutex);
            known.emplace_back(id, who);
            break;
          }
          case 1:
            // With three callers, adding one modulo three picks someone other than the owner, so
            // finding the session is a fault.
            if (const auto one = pick_known();
                one && store.find(one->first, &callers[(one->second + 1) % callers.size()])) {
              const std::lock_guard lock(mutex);
              faults.push_back("found by another caller: " + one->first);
            }
            break;
          case 2:
            if (const auto one = pick_known()) store.remove(one->first, &callers[one->second]);
            break;
          default: {
            const auto one = pick_known();
            if (!one) break;
            // Another thread may have ended this session since its id was noted, so null is a
            // normal outcome, as is a lane that gives no place.
            const auto session = store.find(one->first, &callers[one->second]);
            if (!session) break;
            const auto& lane = session->calls();
            const auto place = lane->take_place();
            if (!place) break;
            CallLane::Ready ready;
            const std::string id = one->first;
            // The id and the lane are captured by value because another thread may run this task
            // from its own finish, after the variables of this step are gone.
            lane->fill(
                *place, CallEffect::Read, {},
                [&, id, lane](std::uint64_t at) {
                  if (lane->begin(at).turned_away) return;
                  {
                    const std::lock_guard lock(mutex);
                    ++running[id];
                  }
                  // Ten ticks inside the call bring sessions nearer to the 40 ms limit while it
                  // runs, and the yield gives other threads a chance to remove or expire them.
                  ticks += 10;
                  std::this_thread::yield();
                  {
                    const std::lock_guard lock(mutex);
                    --running[id];
                  }
                  CallLane::Ready next;
                  lane->finish(at, next);
                  for (auto& task : next) task();
                },
                [](DropReason) {}, ready);
            for (auto& task : ready) task();
            store.call_ended(id);
          }
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) threads.emplace_back(work, t + 1);
    for (auto& thread : threads) thread.join();
    // Sessions are ended on the pool, so the reports lag until it is idle. After that each opened
    // session is either told ended or still in the store, and the two counts must add up to the
    // number opened.
    ender.wait_idle();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(told.size() + store.size(), static_cast<std::size_t>(opened.load()));
  }
  EXPECT_THAT(faults, ::testing::IsEmpty());
}

}  // namespace
}  // namespace tovik::mcp

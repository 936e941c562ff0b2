#include "tovik/mcp/ordered_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/time_bounds.h"

namespace tovik::mcp {
namespace {

using namespace std::chrono_literals;

// A hang, not a slow machine.
const std::chrono::milliseconds kBound = tovik::testing::scaled(60s);

const char* name_of(CallEffect effect) {
  switch (effect) {
    case CallEffect::Read: return "read";
    case CallEffect::Write: return "write";
    case CallEffect::ScopeChange: return "scope change";
  }
  return "?";
}

// What the calls of a test did, in the order they did it ("a started", "a finished", "b dropped"),
// and gates they wait at.
class Journal {
 public:
  void note(const std::string& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  // Waits for `event`, at most `bound`; whether it came.
  bool wait_for(const std::string& event, std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return has(event); });
  }
  void open(const std::string& gate) { note("open " + gate); }
  // Waits at `gate` until the test opens it (at most kBound).
  void wait_at(const std::string& gate) { wait_for("open " + gate); }
  // Where `event` happened among the events; -1 when it did not.
  long position(const std::string& event) const {
    std::lock_guard lock(mutex_);
    const auto found = std::find(events_.begin(), events_.end(), event);
    return found == events_.end() ? -1 : found - events_.begin();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  bool has(const std::string& event) const { return std::find(events_.begin(), events_.end(), event) != events_.end(); }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A call named `name` that notes its start and end, doing `body` between them.
OrderedCalls::Run noted(Journal& journal, const std::string& name, std::function<void()> body = {}) {
  return [&journal, name, body = std::move(body)](const OrderedCalls::Turn&) {
    journal.note(name + " started");
    if (body) body();
    journal.note(name + " finished");
  };
}

OrderedCalls::Dropped noted_drop(Journal& journal, const std::string& name) {
  return [&journal, name](DropReason reason) {
    journal.note(name + (reason == DropReason::Cancelled    ? " cancelled"
                         : reason == DropReason::TurnedAway ? " turned away"
                                                            : " dropped"));
  };
}

struct PairCase {
  CallEffect first;
  CallEffect second;
  bool together;  // the second starts while the first still runs
};

std::ostream& operator<<(std::ostream& out, const PairCase& c) {
  return out << name_of(c.first) << " then " << name_of(c.second);
}

class CallPairs : public ::testing::TestWithParam<PairCase> {};

// The first call waits for the second to start: as long as a hang when the two may run together,
// briefly when they may not (then the second must start only after the first has finished).
TEST_P(CallPairs, TheSecondCallWaitsForTheFirstExactlyWhenItsEffectSaysSo) {
  const PairCase c = GetParam();
  Journal journal;
  OrderedCalls calls(4, 16);
  const auto lane = std::make_shared<CallLane>();
  const auto waiting = c.together ? std::chrono::milliseconds(kBound) : std::chrono::milliseconds(200);
  ASSERT_EQ(calls.submit(lane, c.first, {}, noted(journal, "first", [&] { journal.wait_for("second started", waiting); })),
            OrderedCalls::Outcome::Accepted);
  ASSERT_EQ(calls.submit(lane, c.second, {}, noted(journal, "second")), OrderedCalls::Outcome::Accepted);
  calls.wait_idle();
  const bool overlapped = journal.position("second started") < journal.position("first finished");
  EXPECT_EQ(overlapped, c.together) << ::testing::PrintToString(journal.events());
}

INSTANTIATE_TEST_SUITE_P(
    EveryPairOfEffects, CallPairs,
    ::testing::Values(PairCase{CallEffect::Read, CallEffect::Read, true},
                      PairCase{CallEffect::Write, CallEffect::Read, true},
                      PairCase{CallEffect::ScopeChange, CallEffect::Read, false},
                      PairCase{CallEffect::Read, CallEffect::Write, false},
                      PairCase{CallEffect::Write, CallEffect::Write, false},
                      PairCase{CallEffect::ScopeChange, CallEffect::Write, false},
                      PairCase{CallEffect::Read, CallEffect::ScopeChange, false},
                      PairCase{CallEffect::Write, CallEffect::ScopeChange, false},
                      PairCase{CallEffect::ScopeChange, CallEffect::ScopeChange, false}),
    [](const ::testing::TestParamInfo<PairCase>& info) {
      std::string name = std::string(name_of(info.param.first)) + "_then_" + name_of(info.param.second);
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Calls waiting for their turn hold no worker: with two workers, one held by a long write and the
// other free, the calls queued behind the write leave that one to another session's call, which
// ends the write.
TEST(OrderedCalls, CallsWaitingForTheirTurnHoldNoWorker) {
  Journal journal;
  OrderedCalls calls(2, 16);
  const auto lane = std::make_shared<CallLane>();
  const auto other = std::make_shared<CallLane>();
  calls.submit(lane, CallEffect::Write, {}, noted(journal, "long", [&] { journal.wait_at("long"); }));
  for (const std::string name : {"w1", "s2", "w3", "r4"}) {
    const CallEffect effect = name[0] == 'w' ? CallEffect::Write : name[0] == 's' ? CallEffect::ScopeChange : CallEffect::Read;
    calls.submit(lane, effect, {}, noted(journal, name));
  }
  calls.submit(other, CallEffect::Read, {}, noted(journal, "other", [&] { journal.open("long"); }));
  ASSERT_TRUE(journal.wait_for("r4 finished")) << ::testing::PrintToString(journal.events());
  calls.wait_idle();
  EXPECT_LT(journal.position("other started"), journal.position("long finished"));
  const std::vector<std::string> in_order = {"long finished", "w1 started", "w1 finished", "s2 started", "s2 finished",
                                             "w3 started"};
  for (std::size_t i = 1; i < in_order.size(); ++i) {
    EXPECT_LT(journal.position(in_order[i - 1]), journal.position(in_order[i])) << in_order[i];
  }
  EXPECT_LT(journal.position("s2 finished"), journal.position("r4 started"));
}

// One worker and room for two waiting calls: the submitter waits for room while the queue holds
// calls that wait for each other, and every call still runs, in the order sent.
TEST(OrderedCalls, OneWorkerAndAFullQueueStillRunEveryCallInOrder) {
  Journal journal;
  OrderedCalls calls(1, 2);
  const auto lane = std::make_shared<CallLane>();
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    const CallEffect effect = i % 3 == 0 ? CallEffect::ScopeChange : i % 3 == 1 ? CallEffect::Write : CallEffect::Read;
    sent.push_back(std::to_string(i));
    ASSERT_EQ(calls.submit(lane, effect, {}, noted(journal, sent.back())), OrderedCalls::Outcome::Accepted);
  }
  calls.wait_idle();
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_LT(journal.position(sent[i - 1] + " started"), journal.position(sent[i] + " started")) << i;
  }
}

// Past the room for waiting calls a call is refused at once, and neither of its functions runs.
TEST(OrderedCalls, ACallBeyondTheRoomIsRefusedAndTheOthersRun) {
  Journal journal;
  OrderedCalls calls(1, 2);
  const auto lane = std::make_shared<CallLane>();
  calls.submit(lane, CallEffect::Write, {}, noted(journal, "long", [&] { journal.wait_at("long"); }));
  ASSERT_TRUE(journal.wait_for("long started"));
  for (const std::string name : {"a", "b"}) {
    EXPECT_EQ(calls.try_submit(calls.take_place(lane), CallEffect::Write, {}, noted(journal, name), noted_drop(journal, name)),
              OrderedCalls::Outcome::Accepted);
  }
  EXPECT_EQ(calls.try_submit(calls.take_place(lane), CallEffect::Read, {}, noted(journal, "c"), noted_drop(journal, "c")),
            OrderedCalls::Outcome::Full);
  journal.open("long");
  calls.wait_idle();
  EXPECT_GE(journal.position("b finished"), 0);
  EXPECT_EQ(journal.position("c started"), -1);
  EXPECT_EQ(journal.position("c dropped"), -1);
}

// A place taken on arrival holds every later call until it is filled or given back.
TEST(OrderedCalls, AnUnfilledPlaceHoldsTheCallsBehindItUntilGivenBack) {
  for (const bool fill : {true, false}) {
    Journal journal;
    OrderedCalls calls(4, 16);
    const auto lane = std::make_shared<CallLane>();
    auto place = calls.take_place(lane);
    calls.submit(lane, CallEffect::Read, {}, noted(journal, "later"));
    EXPECT_FALSE(journal.wait_for("later started", 200ms)) << "fill " << fill;
    if (fill) {
      calls.try_submit(std::move(place), CallEffect::ScopeChange, {}, noted(journal, "placed"), noted_drop(journal, "placed"));
    } else {
      place.reset();
    }
    calls.wait_idle();
    EXPECT_GE(journal.position("later finished"), 0) << "fill " << fill;
    if (fill) {
      EXPECT_LT(journal.position("placed finished"), journal.position("later started"));
    }
  }
}

// A session that ends drops its calls not yet started (each told so once), lets the running one
// finish, and takes no call after: nothing waits for it any more.
TEST(OrderedCalls, AnEndedSessionDropsItsWaitingCallsAndTakesNoMore) {
  Journal journal;
  OrderedCalls calls(2, 16);
  const auto lane = std::make_shared<CallLane>();
  calls.submit(lane, CallEffect::Write, {}, noted(journal, "running", [&] { journal.wait_at("running"); }),
               noted_drop(journal, "running"));
  ASSERT_TRUE(journal.wait_for("running started"));
  auto unfilled = calls.take_place(lane);
  for (const std::string name : {"scope", "read"}) {
    calls.try_submit(calls.take_place(lane), name == "scope" ? CallEffect::ScopeChange : CallEffect::Read, {},
                     noted(journal, name), noted_drop(journal, name));
  }
  lane->end();
  EXPECT_GE(journal.position("scope dropped"), 0);
  EXPECT_GE(journal.position("read dropped"), 0);
  EXPECT_EQ(calls.try_submit(std::move(unfilled), CallEffect::Read, {}, noted(journal, "late"), noted_drop(journal, "late")),
            OrderedCalls::Outcome::Ended);
  EXPECT_EQ(calls.take_place(lane), nullptr);
  EXPECT_EQ(calls.submit(lane, CallEffect::Read, {}, noted(journal, "after")), OrderedCalls::Outcome::Ended);
  journal.open("running");
  calls.wait_idle();
  const auto events = journal.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "running finished"), 1);
  EXPECT_EQ(journal.position("running dropped"), -1);
  for (const std::string never : {"scope started", "read started", "late started", "late dropped", "after started"}) {
    EXPECT_EQ(journal.position(never), -1) << never;
  }
}


struct CancelCase {
  const char* name;
  // The long call that holds the target back runs in the target's own session (the target waits
  // in its lane), or in another one holding the only worker (the target's turn came, no worker).
  bool held_by_own_session;
  // The target's place is taken but not filled when the cancellation comes.
  bool unfilled;
};

// A call its client gives up on before it starts never runs, is told so once, and holds up no
// call behind it.
TEST(OrderedCalls, ACallCancelledBeforeItStartsNeverRunsAndTheNextOnesDo) {
  for (const CancelCase c : {CancelCase{"waiting in its lane", true, false},
                             CancelCase{"waiting for a worker", false, false},
                             CancelCase{"its place not yet filled", true, true}}) {
    Journal journal;
    OrderedCalls calls(1, 16);
    const auto lane = std::make_shared<CallLane>();
    const auto other = std::make_shared<CallLane>();
    calls.submit(c.held_by_own_session ? lane : other, CallEffect::Write, {},
                 noted(journal, "long", [&] { journal.wait_at("long"); }));
    ASSERT_TRUE(journal.wait_for("long started")) << c.name;
    if (c.unfilled) {
      auto place = calls.take_place(lane);
      calls.cancel(*lane, "7");
      EXPECT_EQ(calls.try_submit(std::move(place), CallEffect::Read, {"7"}, noted(journal, "target"),
                                 noted_drop(journal, "target")),
                OrderedCalls::Outcome::Accepted)
          << c.name;
    } else {
      calls.submit(lane, CallEffect::Read, {"7"}, noted(journal, "target"), noted_drop(journal, "target"));
      calls.cancel(*lane, "7");
    }
    calls.submit(lane, CallEffect::ScopeChange, {"8"}, noted(journal, "next"));
    journal.open("long");
    calls.wait_idle();
    const auto events = journal.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "target cancelled"), 1) << c.name;
    EXPECT_EQ(journal.position("target started"), -1) << c.name;
    EXPECT_GE(journal.position("next finished"), 0) << c.name;
  }
}

// A cancellation reaches only the requests it names and only before they start: a batch runs
// without its cancelled request, and a call already running finishes as if not cancelled.
TEST(OrderedCalls, ACancellationLeavesOtherRequestsAndRunningCallsAlone) {
  Journal journal;
  OrderedCalls calls(2, 16);
  const auto lane = std::make_shared<CallLane>();
  calls.submit(lane, CallEffect::Write, {"1"}, noted(journal, "running", [&] { journal.wait_at("running"); }),
               noted_drop(journal, "running"));
  ASSERT_TRUE(journal.wait_for("running started"));
  calls.submit(
      lane, CallEffect::Write, {"2", "3"},
      [&journal](const OrderedCalls::Turn& turn) {
        journal.note("batch started without " + ::testing::PrintToString(turn.cancelled));
      },
      noted_drop(journal, "batch"));
  calls.cancel(*lane, "1");
  calls.cancel(*lane, "3");
  calls.cancel(*lane, "3");
  journal.open("running");
  calls.wait_idle();
  EXPECT_GE(journal.position("running finished"), 0) << ::testing::PrintToString(journal.events());
  EXPECT_EQ(journal.position("running cancelled"), -1);
  EXPECT_GE(journal.position("batch started without { \"3\" }"), 0) << ::testing::PrintToString(journal.events());
  EXPECT_EQ(journal.position("batch cancelled"), -1);
}

// A call that notes how its turn came: run, or held back with the reason.
OrderedCalls::Run turn_noted(Journal& journal, const std::string& name) {
  return [&journal, name](const OrderedCalls::Turn& turn) {
    journal.note(name + (turn.held_back ? " held back: " + *turn.held_back : " ran"));
  };
}

// A scope change that fails, or is turned away for want of room (told while its place still holds
// the calls behind it), holds back every call placed after it, ahead of its answer; calls placed
// after that run as usual.
TEST(OrderedCalls, CallsPlacedBehindAFailedScopeChangeAreHeldBackAndLaterOnesRun) {
  for (const bool turned_away : {false, true}) {
    Journal journal;
    // One waiting call fills the room when the scope change is turned away.
    OrderedCalls calls(1, turned_away ? 1 : 16);
    const auto lane = std::make_shared<CallLane>();
    const auto other = std::make_shared<CallLane>();
    if (turned_away) {
      calls.submit(other, CallEffect::Write, {}, noted(journal, "long", [&] { journal.wait_at("long"); }));
      ASSERT_TRUE(journal.wait_for("long started"));
      calls.submit(other, CallEffect::Write, {}, noted(journal, "filler"));
    }
    auto scope = calls.take_place(lane);
    auto behind = calls.take_place(lane);
    if (turned_away) {
      const auto turned_away = [&lane](std::uint64_t place, OrderedCalls::Outcome outcome) {
        lane->hold_back_after(place, outcome == OrderedCalls::Outcome::Full ? "turned away" : "?");
      };
      EXPECT_EQ(calls.try_submit(std::move(scope), CallEffect::ScopeChange, {"1"}, noted(journal, "scope"), {}, turned_away),
                OrderedCalls::Outcome::Full);
      journal.open("long");
      ASSERT_TRUE(journal.wait_for("filler finished"));
    } else {
      calls.try_submit(std::move(scope), CallEffect::ScopeChange, {"1"}, [&journal](const OrderedCalls::Turn& turn) {
        turn.hold_back_later("use_project failed");
        journal.note("scope answered");
      }, {});
    }
    calls.try_submit(std::move(behind), CallEffect::Write, {"2"}, turn_noted(journal, "write"), {});
    if (!turned_away) {
      ASSERT_TRUE(journal.wait_for("scope answered"));
    }
    calls.submit(lane, CallEffect::Read, {"3"}, turn_noted(journal, "later"));
    calls.wait_idle();
    const std::string held = turned_away ? "write held back: turned away" : "write held back: use_project failed";
    EXPECT_GE(journal.position(held), 0) << ::testing::PrintToString(journal.events());
    EXPECT_GE(journal.position("later ran"), 0) << ::testing::PrintToString(journal.events());
  }
}

// A place of `lane` taken and given back at once: its number.
std::optional<std::uint64_t> probe_place(CallLane& lane) {
  CallLane::Ready ready;
  const auto probe = lane.take_place();
  if (probe) lane.give_back(*probe, ready);
  return probe;
}

// Waits (at most kBound) until someone else takes a place in `lane` after the place `before` (from
// probe_place before that someone started): the test takes places and gives them back until one
// skips a number.
bool wait_for_a_place_taken(CallLane& lane, std::optional<std::uint64_t> before) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (auto last = before; last && std::chrono::steady_clock::now() < deadline;) {
    const auto probe = probe_place(lane);
    if (probe && *probe > *last + 1) return true;
    last = probe;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A call that waits for room has its place already: a scope change before it that fails while it
// waits holds it back, as it holds back the calls that found room.
TEST(OrderedCalls, ACallWaitingForRoomIsHeldBackByAScopeChangeThatFailsMeanwhile) {
  Journal journal;
  OrderedCalls calls(2, 1);
  const auto lane = std::make_shared<CallLane>();
  const auto other = std::make_shared<CallLane>();
  calls.submit(lane, CallEffect::ScopeChange, {"1"}, [&journal](const OrderedCalls::Turn& turn) {
    journal.note("scope started");
    journal.wait_at("scope");
    turn.hold_back_later("use_project failed");
  });
  ASSERT_TRUE(journal.wait_for("scope started"));
  // Another session fills the room.
  calls.submit(other, CallEffect::Write, {}, noted(journal, "long", [&] { journal.wait_at("long"); }));
  ASSERT_TRUE(journal.wait_for("long started"));
  calls.submit(other, CallEffect::Write, {}, noted(journal, "filler"));
  // Noted before the sender starts, which may take its place before the test looks.
  const auto before = probe_place(*lane);
  std::thread sender([&] { calls.submit(lane, CallEffect::Write, {"2"}, turn_noted(journal, "write")); });
  const bool placed = wait_for_a_place_taken(*lane, before);
  journal.open("scope");
  journal.open("long");
  sender.join();
  calls.wait_idle();
  EXPECT_TRUE(placed);
  EXPECT_GE(journal.position("write held back: use_project failed"), 0) << ::testing::PrintToString(journal.events());
}

// No holder takes more than its share of the room: past it only its own calls are turned away.
TEST(OrderedCalls, OneHolderFillsNoMoreThanItsShareOfTheRoom) {
  Journal journal;
  OrderedCalls calls(1, 8, 2);
  const auto held = std::make_shared<CallLane>();
  // The holder's session waits behind a place whose body never comes.
  const auto unfilled = calls.take_place(held, "greedy");
  std::vector<OrderedCalls::Outcome> outcomes;
  for (int i = 0; i < 4; ++i) {
    outcomes.push_back(calls.try_submit(calls.take_place(held, "greedy"), CallEffect::Read, {}, noted(journal, "greedy"), {}));
  }
  EXPECT_EQ(outcomes, (std::vector{OrderedCalls::Outcome::Accepted, OrderedCalls::Outcome::Accepted,
                                   OrderedCalls::Outcome::OverShare, OrderedCalls::Outcome::OverShare}));
  const auto other = std::make_shared<CallLane>();
  EXPECT_EQ(calls.try_submit(calls.take_place(other, "other"), CallEffect::Read, {}, noted(journal, "other"), {}),
            OrderedCalls::Outcome::Accepted);
  EXPECT_TRUE(journal.wait_for("other finished"));
}

// A batch weighs in the room as the requests it holds, up to a holder's share: one batch of a
// holder at its share leaves it no room for more, while another holder still finds some.
TEST(OrderedCalls, ABatchCountsAsItsRequestsAgainstItsHolder) {
  Journal journal;
  OrderedCalls calls(1, 8, 4);
  const auto held = std::make_shared<CallLane>();
  const auto unfilled = calls.take_place(held, "batcher");
  const RequestIds batch{"1", "2", "3", "4", "5", "6"};
  EXPECT_EQ(calls.try_submit(calls.take_place(held, "batcher"), CallEffect::Read, batch, noted(journal, "batch"), {}),
            OrderedCalls::Outcome::Accepted);
  EXPECT_EQ(calls.try_submit(calls.take_place(held, "batcher"), CallEffect::Read, {"7"}, noted(journal, "more"), {}),
            OrderedCalls::Outcome::OverShare);
  const auto other = std::make_shared<CallLane>();
  EXPECT_EQ(calls.try_submit(calls.take_place(other, "other"), CallEffect::Read, {"1"}, noted(journal, "other"), {}),
            OrderedCalls::Outcome::Accepted);
  EXPECT_TRUE(journal.wait_for("other finished"));
}

// While other holders' calls wait, one holder's calls take at most a quarter of the workers: with
// four workers and another holder's call waiting, a holder's second call starts only as its first
// ends, though workers are free.
TEST(OrderedCalls, OneHolderTakesNoMoreThanItsShareOfTheWorkersWhileOthersWait) {
  Journal journal;
  OrderedCalls calls(4, 16);
  // The other holder's call waits in its lane, behind a place not yet filled.
  const auto other = std::make_shared<CallLane>();
  auto unfilled = calls.take_place(other, "other");
  ASSERT_EQ(calls.try_submit(calls.take_place(other, "other"), CallEffect::Read, {"1"}, noted(journal, "other"), {}),
            OrderedCalls::Outcome::Accepted);
  std::vector<std::shared_ptr<CallLane>> lanes;
  for (const std::string name : {"greedy 1", "greedy 2"}) {
    lanes.push_back(std::make_shared<CallLane>());
    ASSERT_EQ(calls.try_submit(calls.take_place(lanes.back(), "greedy"), CallEffect::Read, {"1"},
                               noted(journal, name, [&journal, name] { journal.wait_at(name); }), {}),
              OrderedCalls::Outcome::Accepted);
  }
  const std::string first = journal.wait_for("greedy 1 started", 5s) ? "greedy 1" : "greedy 2";
  const std::string second = first == "greedy 1" ? "greedy 2" : "greedy 1";
  ASSERT_TRUE(journal.wait_for(first + " started"));
  journal.open(first);
  journal.open(second);
  ASSERT_TRUE(journal.wait_for(second + " finished"));
  EXPECT_LT(journal.position(first + " finished"), journal.position(second + " started"));
  unfilled.reset();
  EXPECT_TRUE(journal.wait_for("other finished"));
  calls.wait_idle();
}

// A full room makes way for a holder with at least two fewer waiting: the newest waiting call of
// the holder with the most is turned away (never run, told so) whether it waits in its lane or for
// a worker, and the newcomer's call runs. A holder with nearly as many as the most finds no room.
TEST(OrderedCalls, AFullRoomMakesWayForAHolderWithFewerWaiting) {
  for (const bool for_a_worker : {false, true}) {
    const std::string where = for_a_worker ? "waiting for a worker" : "waiting in its lane";
    Journal journal;
    // One worker, held by a long call; room for four waiting calls, three of them one holder's.
    OrderedCalls calls(1, 4, 3);
    calls.submit(std::make_shared<CallLane>(), CallEffect::Write, {}, noted(journal, "long", [&] { journal.wait_at("long"); }));
    ASSERT_TRUE(journal.wait_for("long started")) << where;
    // The greedy holder's three calls wait behind a place it holds, or each in a lane of its own
    // for the worker; another holder's one call waits behind a place it holds.
    const auto held = std::make_shared<CallLane>();
    auto held_place = calls.take_place(held, "greedy");
    std::vector<std::shared_ptr<CallLane>> lanes;
    for (const std::string name : {"g1", "g2", "g3"}) {
      lanes.push_back(for_a_worker ? std::make_shared<CallLane>() : held);
      ASSERT_EQ(calls.try_submit(calls.take_place(lanes.back(), "greedy"), CallEffect::Read, {}, noted(journal, name),
                                 noted_drop(journal, name)),
                OrderedCalls::Outcome::Accepted)
          << where << " " << name;
    }
    const auto other = std::make_shared<CallLane>();
    auto other_place = calls.take_place(other, "other");
    ASSERT_EQ(calls.try_submit(calls.take_place(other, "other"), CallEffect::Read, {}, noted(journal, "o1"),
                               noted_drop(journal, "o1")),
              OrderedCalls::Outcome::Accepted);

    EXPECT_EQ(calls.try_submit(calls.take_place(std::make_shared<CallLane>(), "newcomer"), CallEffect::Read, {},
                               noted(journal, "n1"), noted_drop(journal, "n1")),
              OrderedCalls::Outcome::Accepted)
        << where;
    // The other holder has one waiting, the greedy two, the newcomer one: no one has two more.
    EXPECT_EQ(calls.try_submit(calls.take_place(other, "other"), CallEffect::Read, {}, noted(journal, "o2"),
                               noted_drop(journal, "o2")),
              OrderedCalls::Outcome::Full)
        << where;
    journal.open("long");
    held_place.reset();
    other_place.reset();
    calls.wait_idle();
    EXPECT_GE(journal.position("g3 turned away"), 0) << where << ": " << ::testing::PrintToString(journal.events());
    EXPECT_EQ(journal.position("g3 started"), -1) << where;
    for (const std::string name : {"g1", "g2", "o1", "n1"}) {
      EXPECT_GE(journal.position(name + " finished"), 0) << where << " " << name;
    }
  }
}

// A scope change turned away to make room is told so (as OverShare: its holder had the most) while
// it still holds up the calls placed after it, which it holds back as one refused on arrival does,
// however they are put in their places later.
TEST(OrderedCalls, AScopeChangeTurnedAwayToMakeRoomHoldsBackTheCallsPlacedAfterIt) {
  Journal journal;
  OrderedCalls calls(1, 2, 2);
  const auto lane = std::make_shared<CallLane>();
  auto first = calls.take_place(lane, "greedy");
  ASSERT_EQ(calls.try_submit(calls.take_place(lane, "greedy"), CallEffect::Read, {"1"}, turn_noted(journal, "read"), {}),
            OrderedCalls::Outcome::Accepted);
  const auto turned_away = [&lane](std::uint64_t place, OrderedCalls::Outcome outcome) {
    lane->hold_back_after(place, outcome == OrderedCalls::Outcome::OverShare ? "turned away to make room" : "?");
  };
  ASSERT_EQ(calls.try_submit(calls.take_place(lane, "greedy"), CallEffect::ScopeChange, {"2"},
                             turn_noted(journal, "scope"), noted_drop(journal, "scope"), turned_away),
            OrderedCalls::Outcome::Accepted);
  auto behind = calls.take_place(lane, "greedy");
  EXPECT_EQ(calls.try_submit(calls.take_place(std::make_shared<CallLane>(), "newcomer"), CallEffect::Read, {},
                             turn_noted(journal, "newcomer"), {}),
            OrderedCalls::Outcome::Accepted);
  EXPECT_TRUE(journal.wait_for("scope turned away"));
  first.reset();
  ASSERT_TRUE(journal.wait_for("read ran"));
  ASSERT_TRUE(journal.wait_for("newcomer ran"));
  EXPECT_EQ(calls.try_submit(std::move(behind), CallEffect::Write, {"3"}, turn_noted(journal, "write"), {}),
            OrderedCalls::Outcome::Accepted);
  calls.wait_idle();
  EXPECT_GE(journal.position("write held back: turned away to make room"), 0)
      << ::testing::PrintToString(journal.events());
}

// A client that sends an id again before its first call has begun means every call holding it
// when it cancels: however they began, finished or were dropped before, none that has not begun runs.
TEST(CallLane, ACancellationReachesEveryWaitingCallHoldingItsId) {
  CallLane lane;
  CallLane::Ready ready;
  std::vector<std::string> dropped;
  const auto fill = [&](CallEffect effect, RequestIds requests, std::string name) {
    const auto place = lane.take_place();
    EXPECT_TRUE(place);
    EXPECT_TRUE(lane.fill(*place, effect, std::move(requests), [](std::uint64_t) {},
                          [&dropped, name](DropReason) { dropped.push_back(name); }, ready));
    return *place;
  };
  const auto head = fill(CallEffect::Write, {"1"}, "head");
  const auto first = fill(CallEffect::Write, {"7"}, "first");
  fill(CallEffect::Write, {"7"}, "second");
  const auto batch = fill(CallEffect::Write, {"7", "7", "9"}, "batch");
  lane.begin(head);
  lane.finish(head, ready);
  // The first of them begins: the others still wait, and the index still knows them.
  EXPECT_FALSE(lane.begin(first).cancelled);
  lane.cancel("7", ready);
  EXPECT_EQ(dropped, std::vector<std::string>{"second"});
  lane.finish(first, ready);
  const Begin begun = lane.begin(batch);
  EXPECT_FALSE(begun.cancelled);
  EXPECT_EQ(begun.cancelled_requests, RequestIds{"7"});
  lane.finish(batch, ready);
  // A place still to be filled with the id when the cancellation came is told too.
  const auto running = fill(CallEffect::Write, {"2"}, "running");
  lane.begin(running);
  fill(CallEffect::Write, {"5"}, "waiting");
  const auto unfilled = lane.take_place();
  ASSERT_TRUE(unfilled);
  lane.cancel("5", ready);
  ASSERT_TRUE(lane.fill(*unfilled, CallEffect::Write, {"5"}, [](std::uint64_t) {},
                        [&dropped](DropReason) { dropped.push_back("late"); }, ready));
  EXPECT_EQ(dropped, (std::vector<std::string>{"second", "waiting", "late"}));
  lane.finish(running, ready);
  EXPECT_FALSE(lane.busy());
}

// Cancellations cost nothing for requests no call holds: none is kept while every place is filled,
// and only the newest few while one is not.
TEST(CallLane, KeepsNothingForCancellationsOfRequestsNoCallHolds) {
  CallLane lane;
  CallLane::Ready ready;
  const auto drop_noted = [](std::vector<std::string>& dropped, std::string name) {
    return [&dropped, name](DropReason) { dropped.push_back(name); };
  };
  std::vector<std::string> dropped;
  const auto unfilled = lane.take_place();
  ASSERT_TRUE(unfilled);
  lane.cancel("\"first\"", ready);
  for (int i = 0; i < 10'000; ++i) lane.cancel(std::to_string(i), ready);
  lane.cancel(std::string(kMaxRequestIdBytes + 1, 'x'), ready);
  const auto last = std::to_string(9'999);
  // The oldest was forgotten; the newest is kept for the body still on its way.
  ASSERT_TRUE(lane.fill(*unfilled, CallEffect::Write, {"\"first\"", last}, [](std::uint64_t) {},
                        drop_noted(dropped, "mixed"), ready));
  EXPECT_EQ(lane.begin(*unfilled).cancelled_requests, RequestIds{last});
  lane.finish(*unfilled, ready);
  // With every place filled, a cancellation of an unknown id is not kept for the next call.
  lane.cancel("\"late\"", ready);
  const auto next = lane.take_place();
  ASSERT_TRUE(lane.fill(*next, CallEffect::Write, {"\"late\""}, [](std::uint64_t) {}, drop_noted(dropped, "late"), ready));
  EXPECT_TRUE(dropped.empty());
}

}  // namespace
}  // namespace tovik::mcp

#pragma once

#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovik/mcp/call_lane.h"
#include "tovik/util/worker_pool.h"

namespace tovik::mcp {

// Runs tool calls on a fixed number of workers, each session's calls in the order of its lane. A
// call that must wait for an earlier one waits in its lane, never on a worker, so workers busy
// with long calls cannot hold up the calls those wait for. At most `max_waiting` requests wait to
// start, in lanes or for a worker (a batch counts as the requests it holds, up to a holder's
// share), at most `max_waiting_per_holder` of them from one holder (a caller), so that no caller
// fills the room the others wait in. Nor can a few callers together: when the room is full, calls
// make way by the one rule (http_server/make_way.h), the newest waiting call of a holder first,
// which is turned away (DropReason::TurnedAway). While other holders' calls wait, one holder's
// calls take at most a quarter of the workers (at least one) at once.
class OrderedCalls {
 public:
  enum class Outcome { Accepted, Full, OverShare, Ended };
  // Holds back every call placed after a call in its session with `why`.
  using HoldBackLater = std::function<void(const std::string& why)>;
  // What a call is told as it runs.
  struct Turn {
    // Its requests the client gave up on while it waited, which it must neither carry out nor answer.
    RequestIds cancelled{};
    // An earlier scope change of its session failed: it must not act, only answer its requests with this.
    std::optional<std::string> held_back{};
    // Holds back every call placed after this one in its session with `why`: a scope change that
    // failed calls it before it answers, so that no call sent before that answer runs in the old scope.
    HoldBackLater hold_back_later{};
    // For each of `cancelled`, the place of the message that cancelled it, when it had one.
    std::vector<std::optional<std::uint64_t>> cancelled_at{};
    // As hold_back_later, for the calls placed before `until` only.
    std::function<void(const std::string& why, std::uint64_t until)> hold_back_until{};
  };
  using Run = std::function<void(const Turn&)>;
  using Dropped = std::function<void(DropReason)>;
  // Told that the call at `place` was turned away for want of room, while it still holds up the
  // calls placed after it: on arrival, or once queued, to make room.
  using TurnedAway = std::function<void(std::uint64_t place, Outcome)>;

  // A call's place in its session's order, taken when the call arrives, before its effect is known;
  // given back when it goes unsubmitted.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // The call here, a scope change, was refused before it could be submitted: the calls placed
    // after it are held back with `why`, as behind one that failed.
    void hold_back_later(const std::string& why) { lane_->hold_back_after(number_, why); }
    // The call to come here was sent behind a scope change that failed: it is held back with `why`.
    void hold_back(const std::string& why) { lane_->hold_back(number_, number_ + 1, why); }
    // Its number in its session's order.
    std::uint64_t number() const { return number_; }

   private:
    friend class OrderedCalls;
    Place(OrderedCalls& calls, std::shared_ptr<CallLane> lane, std::uint64_t number, std::string holder)
        : calls_(calls), lane_(std::move(lane)), number_(number), holder_(std::move(holder)) {}
    OrderedCalls& calls_;
    std::shared_ptr<CallLane> lane_;
    std::uint64_t number_;
    std::string holder_;
    bool filled_ = false;
  };

  // A share of 0 lets one holder fill the whole room.
  OrderedCalls(std::size_t workers, std::size_t max_waiting, std::size_t max_waiting_per_holder = 0);
  // Waits for every call accepted.
  ~OrderedCalls();
  OrderedCalls(const OrderedCalls&) = delete;
  OrderedCalls& operator=(const OrderedCalls&) = delete;

  // The next place in `lane` for a call of `holder`; null once the lane has ended.
  std::unique_ptr<Place> take_place(std::shared_ptr<CallLane> lane, std::string holder = {});
  // Queues `run`, the call answering `requests`, in its place, unless its holder has its share of
  // the waiting calls already (OverShare), or `max_waiting` calls wait and no holder has at least
  // two more waiting than this one's, whose newest would make room (Full), or the lane has ended
  // (Ended); the place is given back then, after `turned_away` learned of Full or OverShare, and
  // neither function runs. Accepted: exactly one of them runs, `dropped` when the lane ends, every
  // request is cancelled, or the call makes room for another holder's, before it has started
  // (`turned_away` learns of that first, as OverShare: its holder had the most). None may throw.
  Outcome try_submit(std::unique_ptr<Place> place, CallEffect effect, RequestIds requests, Run run, Dropped dropped,
                     TurnedAway turned_away = {});
  // As try_submit(), waiting for room rather than answering Full or OverShare.
  Outcome submit(std::unique_ptr<Place> place, CallEffect effect, RequestIds requests, Run run, Dropped dropped = {});
  // Queues `run` last in `lane`, waiting for room rather than answering Full; its place is taken
  // before it waits. A lane's calls are submitted from one thread.
  Outcome submit(const std::shared_ptr<CallLane>& lane, CallEffect effect, RequestIds requests, Run run,
                 Dropped dropped = {});
  // The client gave up on `request` of `lane`, in the message at `at` when it had a place: a call
  // answering it that has not started never carries it out (CallLane::cancel).
  void cancel(CallLane& lane, const std::string& request, std::optional<std::uint64_t> at = std::nullopt);
  // Waits until every call accepted has finished or been dropped, and what it captured is released.
  void wait_idle();

 private:
  class Pieces;  // what may make way, as the rule sees it
  // A call accepted, neither started nor dropped, by the number it was accepted with.
  struct Waiting {
    std::string holder;
    std::size_t weight = 1;  // the requests it answers, up to a holder's share
    // Where it waits, once it has been put there: only then may it be turned away.
    std::weak_ptr<CallLane> lane{};
    std::uint64_t place = 0;
  };
  // A call whose turn came while its holder ran its share of the workers.
  struct Deferred {
    std::uint64_t accepted = 0;
    std::function<void()> job;
  };
  // A call chosen to make room, turned away once the lock is released; its job, when it was
  // deferred, goes to the workers then, to say so at once.
  struct Turning {
    std::shared_ptr<CallLane> lane;
    std::uint64_t place = 0;
    std::function<void()> deferred{};
  };
  // Room for a call of `holder` weighing `weight`: Accepted with its number in `accepted`, and in
  // `turning` the calls that made room for it, if some had to.
  Outcome reserve_room(const std::string& holder, std::size_t weight, bool wait, std::uint64_t& accepted,
                       std::vector<Turning>& turning);
  // What a call answering `requests` weighs in the room: a batch as many as it holds.
  std::size_t weight_of(const RequestIds& requests) const;
  void release_room(std::uint64_t accepted);
  Outcome enter(Place& place, std::uint64_t accepted, CallEffect effect, RequestIds requests, Run run, Dropped dropped,
                TurnedAway turned_away);
  void turn_away(Turning turning);
  void launch(CallLane::Ready& ready);
  // Runs `job`, a call of `holder` whose turn came, on this worker; or, when the holder runs its
  // share of the workers already while other holders' calls wait, later, as one of its calls ends.
  void dispatch(const std::string& holder, std::uint64_t accepted, std::function<void()> job);
  // A call stops waiting: it starts, or is dropped; nothing when it was turned away before.
  void left_waiting(std::uint64_t accepted);
  void finished();
  // With the lock held.
  Outcome room_for(const std::string& holder, std::size_t weight) const;
  std::size_t waiting_of(const std::string& holder) const;
  // With the lock held: takes out the calls that make room for one of `holder` weighing `weight`,
  // if enough may; none else.
  std::vector<Turning> make_room_for(const std::string& holder, std::size_t weight);
  // With the lock held: the weight of a waiting call leaves the room.
  void forget_waiting(std::map<std::uint64_t, Waiting>::iterator call);

  const std::size_t max_waiting_;
  const std::size_t max_waiting_per_holder_;
  // Workers one holder's calls take at once while other holders' calls wait.
  const std::size_t running_per_holder_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable idle_;
  std::map<std::uint64_t, Waiting> waiting_;
  // The numbers of the waiting calls of each holder that has any, oldest first.
  std::unordered_map<std::string, std::set<std::uint64_t>> waiting_by_holder_;
  // Their weights, of each holder and in all.
  std::unordered_map<std::string, std::size_t> weight_by_holder_;
  std::size_t waiting_weight_ = 0;
  // Calls running, by holder; and those whose turn came while their holder ran its share, oldest first.
  std::unordered_map<std::string, std::size_t> running_by_holder_;
  std::unordered_map<std::string, std::deque<Deferred>> deferred_;
  std::uint64_t next_accepted_ = 0;
  // Calls chosen to be turned away whose jobs have yet to run: at most `max_waiting_`.
  std::size_t turned_away_queued_ = 0;
  std::size_t unfinished_ = 0;  // accepted, neither finished nor dropped
  // Last: its workers run calls that use the members above. Its queue never fills: it holds calls
  // counted in `waiting_`, and at most as many turned away while they waited for a worker.
  util::WorkerPool pool_;
};

}  // namespace tovik::mcp

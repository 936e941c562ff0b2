#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovik/mcp/call_lane.h"
#include "tovik/util/worker_pool.h"

namespace tovik::mcp {

// Runs tool calls on a fixed number of workers, each session's calls in the order of its lane. A
// call that must wait for an earlier one waits in its lane, never on a worker, so workers busy
// with long calls cannot hold up the calls those wait for. At most `max_waiting` calls wait to
// start, in lanes or for a worker, at most `max_waiting_per_holder` of them from one holder (a
// caller), so that no caller fills the room the others wait in.
class OrderedCalls {
 public:
  enum class Outcome { Accepted, Full, OverShare, Ended };
  // What a call is told as it runs.
  struct Turn {
    // Its requests the client gave up on while it waited, which it must neither carry out nor answer.
    RequestIds cancelled{};
    // An earlier scope change of its session failed: it must not act, only answer its requests with this.
    std::optional<std::string> held_back{};
    // Holds back every call placed after this one in its session with `why`: a scope change that
    // failed calls it before it answers, so that no call sent before that answer runs in the old scope.
    std::function<void(const std::string& why)> hold_back_later{};
    // For each of `cancelled`, the place of the message that cancelled it, when it had one.
    std::vector<std::optional<std::uint64_t>> cancelled_at{};
    // As hold_back_later, for the calls placed before `until` only.
    std::function<void(const std::string& why, std::uint64_t until)> hold_back_until{};
  };
  using Run = std::function<void(const Turn&)>;
  using Dropped = std::function<void(DropReason)>;
  class Place;
  // Told, while the call's place still holds the calls behind it, that the call was turned away.
  using TurnedAway = std::function<void(Place&, Outcome)>;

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
  // Queues `run`, the call answering `requests`, in its place, unless `max_waiting` calls wait
  // already (Full), or its holder's share of them (OverShare), or the lane has ended (Ended); the
  // place is given back then, after `turned_away` learned of Full or OverShare, and neither
  // function runs. Accepted: exactly one of them runs, `dropped` when the lane ends, or every
  // request is cancelled, before the call has started. None may throw.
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
  Outcome reserve_room(const std::string& holder, bool wait);
  void release_room(const std::string& holder);
  Outcome enter(Place& place, CallEffect effect, RequestIds requests, Run run, Dropped dropped);
  void launch(CallLane::Ready& ready);
  // A call stops waiting: it starts, or is dropped.
  void left_waiting(const std::string& holder);
  void finished();
  // With the lock held.
  Outcome room_for(const std::string& holder) const;

  const std::size_t max_waiting_;
  const std::size_t max_waiting_per_holder_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable idle_;
  std::size_t waiting_ = 0;     // accepted, neither started nor dropped
  std::unordered_map<std::string, std::size_t> waiting_by_holder_;  // the same, of each holder that has any
  std::size_t unfinished_ = 0;  // accepted, neither finished nor dropped
  // Last: its workers run calls that use the members above. Its queue never fills, since it holds
  // only calls counted in `waiting_`.
  util::WorkerPool pool_;
};

}  // namespace tovik::mcp

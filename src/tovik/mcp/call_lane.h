#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovik::mcp {

// What a tool call does to its session, which decides which of the session's earlier calls it
// waits for.
enum class CallEffect {
  // Only reads: runs beside reads and writes, once every scope change sent before it has finished.
  Read,
  // Changes stored data: runs once every call sent before it has finished.
  Write,
  // Changes what the session's later calls act on (its project, its environment, the settings):
  // runs once every call sent before it has finished, and every call sent after it waits for it.
  ScopeChange,
};

// What a batch holding calls of both effects must wait for.
CallEffect stronger(CallEffect a, CallEffect b);

// Why a call that had not started never will.
enum class DropReason {
  SessionEnded,
  // The client gave up on every request of the call.
  Cancelled,
  // It made room for a call of a caller with fewer waiting (OrderedCalls).
  TurnedAway,
};

// The ids of requests as sent (their JSON text), by which a client names them when it cancels.
using RequestIds = std::vector<std::string>;

// Longer request ids are refused: a session keeps the ids of its waiting calls.
inline constexpr std::size_t kMaxRequestIdBytes = 256;
// Cancellations a session keeps for calls whose bodies are still on their way; past it the
// oldest is forgotten.
inline constexpr std::size_t kMaxPendingCancels = 64;

// What a call handed out learns as it is about to run.
struct Begin {
  // Every request was cancelled: it must not run.
  bool cancelled = false;
  // It was turned away (CallLane::turn_away): it must not run.
  bool turned_away = false;
  // Those of its requests the client gave up on while it waited.
  RequestIds cancelled_requests{};
  // An earlier scope change of its session failed while it waited: it must not act, and answers
  // its requests with this.
  std::optional<std::string> held_back{};
  // For each of `cancelled_requests`, the place of the message that cancelled it, when it had one.
  std::vector<std::optional<std::uint64_t>> cancelled_at{};
};

// The order of one session's calls. A call takes its place when it arrives and starts once the
// calls before it that it must follow (CallEffect) have finished; a place taken before the call's
// effect is known holds every later call until it is filled or given back. The lane only decides:
// whoever fills a place runs what it hands back as ready. Thread-safe.
class CallLane {
 public:
  // Starts a call handed out as ready; told its place, which it begins, then reports finished.
  using Start = std::function<void(std::uint64_t place)>;
  using Drop = std::function<void(DropReason)>;
  using Task = std::function<void()>;
  // Calls that may start now, each handed out once.
  using Ready = std::vector<Task>;

  CallLane() = default;
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  // The next place in arrival order; none once the lane has ended.
  std::optional<std::uint64_t> take_place();
  // Puts a call answering `requests` into its place and adds to `ready` what may start now. False,
  // and nothing is queued, when the place is gone (the lane ended). `drop` runs instead of `start`
  // when the lane ends, or every request is cancelled, before the call is handed out.
  bool fill(std::uint64_t place, CallEffect effect, RequestIds requests, Start start, Drop drop, Ready& ready);
  // A place that will hold no call: the calls behind it need not wait for it.
  void give_back(std::uint64_t place, Ready& ready);
  // The client gave up on `request`, in the message placed at `at` when it had a place: no call
  // holding it that has not begun will answer it, however many hold it. Such a call still waiting
  // leaves the lane when that was its last request (its `drop` runs here, or in fill() for a place
  // not yet filled, which is kept in mind while places are unfilled, up to kMaxPendingCancels); one
  // handed out learns it from begin(). A scope change that leaves so, never run, first holds back
  // the calls placed after it and before `at` (all, without `at`): they were sent for its scope.
  // Calls that have begun go on, and nothing is kept for a request no call holds. Costs the same
  // however many other calls wait.
  void cancel(const std::string& request, Ready& ready, std::optional<std::uint64_t> at = std::nullopt);
  // The scope change at `place` failed, or will not run: every call placed after it, not yet
  // begun, is held back with `why` (Begin::held_back). Calls placed later run as usual.
  void hold_back_after(std::uint64_t place, const std::string& why) { hold_back(place + 1, std::nullopt, why); }
  // Holds back with `why` the calls placed from `first` on, before `until` when given, that have not
  // begun and are not held back already.
  void hold_back(std::uint64_t first, std::optional<std::uint64_t> until, const std::string& why);
  // The call at `place`, which has not begun, never will: it learns so from begin() (Begin::turned_away)
  // and stays in its place, holding up the calls behind it as before, until it reports finished, so
  // that what it leaves behind is settled first. A waiting call is handed out at once out of turn,
  // its start put in `ready` (Now); one handed out already learns it when it begins (Later); a call
  // that had begun, or was gone, is left as it is (Begun).
  enum class TurnedAway { Now, Later, Begun };
  TurnedAway turn_away(std::uint64_t place, Ready& ready);
  // As hold_back_after(), and every place taken from now on is held back too until close_hold() is
  // told the returned hold: a client may send calls until the answer that holds back is written.
  std::uint64_t open_hold(std::uint64_t place, const std::string& why);
  void close_hold(std::uint64_t hold);
  // A call handed out is about to run; whatever it learns, it is reported finished.
  Begin begin(std::uint64_t place);
  // A call handed out has finished.
  void finish(std::uint64_t place, Ready& ready);
  // Whether any place is taken: a call is on its way, waiting or running.
  bool busy();
  // The session has ended: the calls not yet handed out are dropped (their `drop` runs here),
  // places are gone, and no new place is given. Calls handed out finish; `after` runs once none
  // runs any more (here when none does, else on the thread of the last to finish).
  void end(Task after = {});

 private:
  enum class State { Reserved, Waiting, HandedOut, Running };
  struct Call {
    std::uint64_t place = 0;
    State state = State::Reserved;
    // Until a place is filled nothing after it may pass, as after a scope change.
    CallEffect effect = CallEffect::ScopeChange;
    RequestIds requests{};
    // Those of `requests` the client gave up on, and for each the place of the message that said so.
    RequestIds cancelled{};
    std::vector<std::optional<std::uint64_t>> cancelled_at{};
    std::optional<std::string> held_back{};
    bool turned_away = false;
    Start start{};
    Drop drop{};
  };

  using Calls = std::map<std::uint64_t, Call>;
  // Marks the calls that may start now handed out and hands them out. Called with the lock held.
  void collect_ready(Ready& ready);
  // Removes a call's entry; what it held is released by the caller after the lock.
  Call take_out(Calls::iterator call);
  // With the lock held: keeps a cancellation for the places still to be filled, the newest
  // kMaxPendingCancels of them.
  void keep_pending_cancel(const std::string& request, std::optional<std::uint64_t> at);
  // With the lock held: `call` leaves never run, every request cancelled; a scope change holds back
  // what was sent for its scope.
  void hold_back_behind_cancelled(const Call& call);
  void hold_back_locked(std::uint64_t first, std::optional<std::uint64_t> until, const std::string& why);
  // With the lock held, as places are filled or given back.
  void forget_pending_cancels_once_all_filled();
  // With the lock held: the call at `place` no longer waits for `requests`.
  void forget_waiting(std::uint64_t place, const RequestIds& requests);

  std::mutex mutex_;
  // Unfinished calls and unfilled places, by place: arrival order.
  Calls calls_;
  // The places of the waiting calls holding each request, each once: a client may reuse an id
  // before its earlier call has begun.
  std::unordered_multimap<std::string, std::uint64_t> waiting_requests_;
  // Cancellations that came while places were unfilled, oldest first, for the calls still to fill them.
  std::deque<std::string> pending_cancels_;
  std::unordered_map<std::string, std::optional<std::uint64_t>> pending_cancel_at_;
  std::size_t unfilled_ = 0;
  std::uint64_t next_place_ = 0;
  // Holds whose answer is still to be written, and why, oldest first.
  std::map<std::uint64_t, std::string> open_holds_;
  std::uint64_t next_hold_ = 0;
  bool ended_ = false;
  // What end() left to run once the running calls have finished.
  std::vector<Task> after_end_;
};

}  // namespace tovik::mcp

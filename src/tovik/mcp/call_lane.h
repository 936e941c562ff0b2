#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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

// The order of one session's calls. A call takes its place when it arrives and starts once the
// calls before it that it must follow (CallEffect) have finished; a place taken before the call's
// effect is known holds every later call until it is filled or given back. The lane only decides:
// whoever fills a place runs what it hands back as ready. Thread-safe.
class CallLane {
 public:
  // Runs a call; told its place, which it reports finished.
  using Start = std::function<void(std::uint64_t place)>;
  using Task = std::function<void()>;
  // Calls that may start now, each handed out once.
  using Ready = std::vector<Task>;

  CallLane() = default;
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  // The next place in arrival order; none once the lane has ended.
  std::optional<std::uint64_t> take_place();
  // Puts a call into its place and adds to `ready` what may start now. False, and nothing is
  // queued, when the place is gone (the lane ended). `drop` runs instead of `start` when the lane
  // ends before the call has started.
  bool fill(std::uint64_t place, CallEffect effect, Start start, Task drop, Ready& ready);
  // A place that will hold no call: the calls behind it need not wait for it.
  void give_back(std::uint64_t place, Ready& ready);
  // A started call has finished.
  void finish(std::uint64_t place, Ready& ready);
  // The session has ended: the calls not yet started are dropped (their `drop` runs here), places
  // are gone, and no new place is given. Running calls finish; `after` runs once none runs any
  // more (here when none does, else on the thread of the last to finish).
  void end(Task after = {});

 private:
  enum class State { Reserved, Waiting, Running };
  struct Call {
    std::uint64_t place = 0;
    State state = State::Reserved;
    // Until a place is filled nothing after it may pass, as after a scope change.
    CallEffect effect = CallEffect::ScopeChange;
    Start start{};
    Task drop{};
  };

  std::deque<Call>::iterator find(std::uint64_t place);
  // Marks the calls that may start now running and hands them out. Called with the lock held.
  void collect_ready(Ready& ready);
  // Removes a call's entry; what it held is released by the caller after the lock.
  Call take_out(std::deque<Call>::iterator call);

  std::mutex mutex_;
  // Unfinished calls and unfilled places, in arrival order.
  std::deque<Call> calls_;
  std::uint64_t next_place_ = 0;
  bool ended_ = false;
  // What end() left to run once the running calls have finished.
  std::vector<Task> after_end_;
};

}  // namespace tovik::mcp

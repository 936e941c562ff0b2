#include "tovik/mcp/call_lane.h"

#include <algorithm>
#include <utility>

#include "tovik/mcp/held_back.h"

namespace tovik::mcp {

CallEffect stronger(CallEffect a, CallEffect b) { return std::max(a, b); }

namespace {

bool holds(const RequestIds& ids, const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// A call with no request (a batch of notifications) is never cancelled.
bool every_one_in(const RequestIds& requests, const RequestIds& cancelled) {
  return !requests.empty() &&
         std::all_of(requests.begin(), requests.end(), [&](const std::string& id) { return holds(cancelled, id); });
}

// The last of the places where a call's requests were cancelled; none when one of them had none.
std::optional<std::uint64_t> last_of(const std::vector<std::optional<std::uint64_t>>& places) {
  std::optional<std::uint64_t> last;
  for (const auto& place : places) {
    if (!place) return std::nullopt;
    last = std::max(last.value_or(0), *place);
  }
  return last;
}

}  // namespace

std::optional<std::uint64_t> CallLane::take_place() {
  std::lock_guard lock(mutex_);
  if (ended_) return std::nullopt;
  const std::uint64_t place = next_place_++;
  Call call{.place = place};
  if (!open_holds_.empty()) call.held_back = open_holds_.begin()->second;
  calls_.emplace(place, std::move(call));
  ++unfilled_;
  return place;
}

CallLane::Call CallLane::take_out(Calls::iterator call) {
  Call out = std::move(call->second);
  calls_.erase(call);
  if (out.state == State::Reserved) {
    --unfilled_;
    forget_pending_cancels_once_all_filled();
  }
  forget_waiting(out.place, out.requests);
  return out;
}

void CallLane::forget_waiting(std::uint64_t place, const RequestIds& requests) {
  for (const std::string& request : requests) {
    const auto [first, last] = waiting_requests_.equal_range(request);
    const auto found = std::find_if(first, last, [place](const auto& entry) { return entry.second == place; });
    if (found != last) waiting_requests_.erase(found);
  }
}

void CallLane::keep_pending_cancel(const std::string& request, std::optional<std::uint64_t> at) {
  if (!pending_cancel_at_.emplace(request, at).second) return;
  pending_cancels_.push_back(request);
  if (pending_cancels_.size() > kMaxPendingCancels) {
    pending_cancel_at_.erase(pending_cancels_.front());
    pending_cancels_.pop_front();
  }
}

void CallLane::forget_pending_cancels_once_all_filled() {
  if (unfilled_ != 0) return;
  pending_cancels_.clear();
  pending_cancel_at_.clear();
}

void CallLane::hold_back_behind_cancelled(const Call& call) {
  if (call.effect != CallEffect::ScopeChange) return;
  // A batch's scope change was cancelled by the last of them, at the latest.
  hold_back_locked(call.place + 1, last_of(call.cancelled_at), behind_cancelled());
}

bool CallLane::fill(std::uint64_t place, CallEffect effect, RequestIds requests, Start start, Drop drop,
                    Ready& ready) {
  Call cancelled;  // dropped after the lock
  {
    std::lock_guard lock(mutex_);
    const auto call = calls_.find(place);
    if (call == calls_.end() || call->second.state != State::Reserved) return false;
    Call& filled = call->second;
    filled.state = State::Waiting;
    filled.effect = effect;
    filled.requests = std::move(requests);
    filled.start = std::move(start);
    filled.drop = std::move(drop);
    for (auto request = filled.requests.begin(); request != filled.requests.end(); ++request) {
      if (std::find(filled.requests.begin(), request, *request) != request) continue;
      waiting_requests_.emplace(*request, place);
      if (const auto pending = pending_cancel_at_.find(*request); pending != pending_cancel_at_.end()) {
        filled.cancelled.push_back(*request);
        filled.cancelled_at.push_back(pending->second);
      }
    }
    --unfilled_;
    forget_pending_cancels_once_all_filled();
    if (every_one_in(filled.requests, filled.cancelled)) {
      hold_back_behind_cancelled(filled);
      cancelled = take_out(call);
    }
    collect_ready(ready);
  }
  if (cancelled.drop) cancelled.drop(DropReason::Cancelled);
  return true;
}

void CallLane::give_back(std::uint64_t place, Ready& ready) {
  Call given;  // released after the lock
  std::lock_guard lock(mutex_);
  const auto call = calls_.find(place);
  if (call == calls_.end() || call->second.state != State::Reserved) return;
  given = take_out(call);
  collect_ready(ready);
}

void CallLane::cancel(const std::string& request, Ready& ready, std::optional<std::uint64_t> at) {
  if (request.size() > kMaxRequestIdBytes) return;
  std::vector<Call> dropped;
  {
    std::lock_guard lock(mutex_);
    // An unfilled place may hold the request too (its body is still on its way): ids are never
    // reused within a session, so it cannot be a later one.
    if (unfilled_ != 0) keep_pending_cancel(request, at);
    // Copied first: a call leaving the lane leaves the index too.
    std::vector<std::uint64_t> holders;
    const auto [first, last] = waiting_requests_.equal_range(request);
    for (auto holder = first; holder != last; ++holder) holders.push_back(holder->second);
    for (const std::uint64_t place : holders) {
      const auto call = calls_.find(place);
      if (call == calls_.end() || holds(call->second.cancelled, request)) continue;
      call->second.cancelled.push_back(request);
      call->second.cancelled_at.push_back(at);
      if (call->second.state == State::Waiting && every_one_in(call->second.requests, call->second.cancelled)) {
        hold_back_behind_cancelled(call->second);
        dropped.push_back(take_out(call));
      }
    }
    if (!dropped.empty()) collect_ready(ready);
  }
  // Outside the lock, as in end().
  for (Call& call : dropped) {
    if (call.drop) call.drop(DropReason::Cancelled);
  }
}

void CallLane::hold_back(std::uint64_t first, std::optional<std::uint64_t> until, const std::string& why) {
  std::lock_guard lock(mutex_);
  hold_back_locked(first, until, why);
}

void CallLane::hold_back_locked(std::uint64_t first, std::optional<std::uint64_t> until, const std::string& why) {
  for (auto call = calls_.lower_bound(first); call != calls_.end() && (!until || call->first < *until); ++call) {
    if (call->second.state != State::Running && !call->second.held_back) call->second.held_back = why;
  }
}

CallLane::TurnedAway CallLane::turn_away(std::uint64_t place, Ready& ready) {
  std::lock_guard lock(mutex_);
  const auto call = calls_.find(place);
  if (call == calls_.end()) return TurnedAway::Begun;
  switch (call->second.state) {
    case State::Waiting:
      // Out of turn: it only reports itself finished, and keeps the calls behind it waiting till then.
      call->second.state = State::HandedOut;
      call->second.turned_away = true;
      ready.push_back([start = std::move(call->second.start), place] { start(place); });
      return TurnedAway::Now;
    case State::HandedOut: call->second.turned_away = true; return TurnedAway::Later;
    case State::Reserved:
    case State::Running: break;
  }
  return TurnedAway::Begun;
}

std::uint64_t CallLane::open_hold(std::uint64_t place, const std::string& why) {
  std::lock_guard lock(mutex_);
  hold_back_locked(place + 1, std::nullopt, why);
  const std::uint64_t hold = next_hold_++;
  open_holds_.emplace(hold, why);
  return hold;
}

void CallLane::close_hold(std::uint64_t hold) {
  std::lock_guard lock(mutex_);
  open_holds_.erase(hold);
}

Begin CallLane::begin(std::uint64_t place) {
  std::lock_guard lock(mutex_);
  const auto found = calls_.find(place);
  if (found == calls_.end() || found->second.state != State::HandedOut) return {};
  Call& call = found->second;
  call.state = State::Running;
  // A running call can no longer be cancelled.
  forget_waiting(place, call.requests);
  const bool cancelled = every_one_in(call.requests, call.cancelled);
  if (cancelled) hold_back_behind_cancelled(call);
  return Begin{.cancelled = cancelled,
               .turned_away = call.turned_away,
               .cancelled_requests = call.cancelled,
               .held_back = call.held_back,
               .cancelled_at = call.cancelled_at};
}

bool CallLane::busy() {
  std::lock_guard lock(mutex_);
  return !calls_.empty();
}

void CallLane::finish(std::uint64_t place, Ready& ready) {
  Call finished;  // released after the lock
  std::vector<Task> after_end;
  {
    std::lock_guard lock(mutex_);
    const auto call = calls_.find(place);
    if (call == calls_.end()) return;
    finished = take_out(call);
    collect_ready(ready);
    // Once ended, only running calls are left: the last of them lets the session go.
    if (ended_ && calls_.empty()) after_end.swap(after_end_);
  }
  // A worker runs this between a call and its report that it finished, which must come.
  for (Task& task : after_end) {
    try {
      task();
    } catch (...) {
    }
  }
}

void CallLane::collect_ready(Ready& ready) {
  bool any_before = false;
  bool scope_change_before = false;
  for (auto& [place, call] : calls_) {
    if (call.state == State::Waiting) {
      const bool may_start = call.effect == CallEffect::Read ? !scope_change_before : !any_before;
      if (may_start) {
        call.state = State::HandedOut;
        ready.push_back([start = std::move(call.start), place = place] { start(place); });
      }
    }
    any_before = true;
    scope_change_before = scope_change_before || call.effect == CallEffect::ScopeChange;
  }
}

void CallLane::end(Task after) {
  std::vector<Call> dropped;
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (auto call = calls_.begin(); call != calls_.end();) {
      if (call->second.state == State::HandedOut || call->second.state == State::Running) {
        ++call;
        continue;
      }
      dropped.push_back(take_out(call++));
    }
    idle = calls_.empty();
    if (after && !idle) after_end_.push_back(std::move(after));
  }
  // Outside the lock: a drop answers its caller, and what the calls held may be the last hold on
  // their session.
  for (Call& call : dropped) {
    if (call.drop) call.drop(DropReason::SessionEnded);
  }
  if (after && idle) after();
}

}  // namespace tovik::mcp

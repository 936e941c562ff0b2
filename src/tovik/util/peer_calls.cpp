/*
 * Sets the time bounds on HTTP requests to peer services and repeats the tries that fail. A caller
 * bounds its request as a read or a write and gives tried() a function that sends it. tried()
 * sorts each outcome with worth_another_try, takes the pause from pause_before and, unless told
 * otherwise, waits in wait_unless_stopped. SharedDeadline keeps its own mutex-guarded map, which
 * tried() does not consult.
 */
#include "tovik/util/peer_calls.h"

#include <algorithm>
#include <exception>
#include <condition_variable>
#include <mutex>

namespace tovik::util::peer {

void bound_as_read(http::Request& request, std::chrono::milliseconds answer_timeout) {
  // Connecting is part of the wait for an answer: with an answer_timeout of 3 s, connecting gets 3
  // s rather than 10.
  request.connect_timeout = std::min(CONNECT_TIMEOUT, answer_timeout);
  request.head_timeout = answer_timeout;
  request.timeout = BODY_GRACE;
  request.timeout_bytes_per_second = SLOWEST_PACE;
  request.read_timeout = SILENCE_TIMEOUT;
}

void bound_as_write(http::Request& request, std::chrono::milliseconds timeout) {
  request.connect_timeout = CONNECT_TIMEOUT;
  request.head_timeout = std::chrono::milliseconds(0);
  request.timeout = timeout;
  request.timeout_bytes_per_second = SLOWEST_PACE;
  request.read_timeout = SILENCE_TIMEOUT;
}

bool worth_another_try(const http::HttpError& error) {
  return error.kind() == http::ErrorKind::Timeout || error.kind() == http::ErrorKind::Cut;
}

bool worth_another_try(int status) { return status == 408 || status == 429 || status >= 500; }

// Try 2 shifts by 0 (500 ms), try 4 by 2 (2000 ms); the max keeps the shift from going negative
// for a smaller `next`.
std::chrono::milliseconds pause_before(int next) { return FIRST_RETRY_PAUSE * (1 << std::max(0, next - 2)); }

bool wait_unless_stopped(std::chrono::milliseconds length, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate stays false, so a spurious wakeup cannot shorten the pause; only the elapsed
  // time or a stop request ends it.
  wake.wait_for(lock, stop, length, [] { return false; });
  return !stop.stop_requested();
}

std::optional<std::string> SharedDeadline::given_up(const std::string& service) const {
  std::lock_guard lock(mutex_);
  const auto found = given_up_.find(service);
  if (found == given_up_.end()) return std::nullopt;
  return found->second;
}

void SharedDeadline::give_up(const std::string& service, const std::string& why) {
  std::lock_guard lock(mutex_);
  given_up_.emplace(service, why);
}

std::map<std::string, std::string> SharedDeadline::given_up() const {
  std::lock_guard lock(mutex_);
  return given_up_;
}

std::optional<std::chrono::steady_clock::time_point> earliest(
    std::optional<std::chrono::steady_clock::time_point> a, std::optional<std::chrono::steady_clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

http::Response tried(const std::function<http::Response(int attempt)>& one_try, const Tries& tries) {
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= tries.attempts;
    // Asked only after a retryable failure, and the callback is skipped on the last try.
    const auto may_repeat = [&] { return !last && (!tries.may_repeat || tries.may_repeat()); };
    std::optional<http::Response> answer;
    std::exception_ptr failure;
    std::string why;
    try {
      answer = one_try(attempt);
      if (!worth_another_try(answer->status) || !may_repeat()) return std::move(*answer);
      why = "HTTP " + std::to_string(answer->status);
    } catch (const http::HttpError& error) {
      if (!worth_another_try(error) || !may_repeat()) throw;
      // Kept so the original exception can be rethrown outside this handler, after the pause is
      // decided.
      failure = std::current_exception();
      why = error.what();
    }
    const auto pause = pause_before(attempt + 1);
    // A pause that would reach the deadline is not begun: with 1 s left and 2 s to wait, the last
    // outcome is returned at once.
    const bool go_on = !tries.stop.stop_requested() &&
                       (!tries.deadline || std::chrono::steady_clock::now() + pause < *tries.deadline);
    if (go_on && tries.on_retry) tries.on_retry(why, pause, attempt + 1);
    const bool paused = go_on && (tries.wait ? tries.wait(pause) : wait_unless_stopped(pause, tries.stop));
    if (!paused) {
      if (failure) std::rethrow_exception(failure);
      return std::move(*answer);
    }
  }
}

}  // namespace tovik::util::peer

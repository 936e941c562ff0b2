#pragma once
// How long a call to a peer service (blob storage, the grant table, an identity provider) may take,
// and which failed tries are sent again after what pause: the one rule every client of such a
// peer follows, as the storage SDKs bound and repeat their tries.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "tovik/util/http.h"

namespace tovik::util::peer {

// Every call gets this long to connect. A service that cannot be reached at all is not waited for
// again: its calls fail at once.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10000};
// The slowest pace a call is allowed once it moves bytes: one more second for every this many.
inline constexpr std::size_t SLOWEST_PACE = 64 * 1024;
// A write's whole exchange gets this, plus the time the bytes it sends and receives buy.
inline constexpr std::chrono::milliseconds WRITE_TIMEOUT{10000};
// A read's answer must begin (its head come whole) within this, unless the caller waits less:
// a service may take a while to find what it is asked for.
inline constexpr std::chrono::milliseconds ANSWER_TIMEOUT{60000};
// After its head, a read's body gets this plus the time the bytes of it that came buy, so an
// answer that trickles ends however small the bound on its size; and never this long a silence.
inline constexpr std::chrono::milliseconds BODY_GRACE{10000};
inline constexpr std::chrono::milliseconds SILENCE_TIMEOUT{60000};

// A try worth another is sent again up to this many tries in all, after a pause of
// FIRST_RETRY_PAUSE before the second, doubled before each further one (0.5, 1, 2 s).
inline constexpr int ATTEMPTS = 4;
inline constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{500};

// Bounds `request` as a read (a query, a download, a listing, a token, a provider's document),
// its head due within `answer_timeout`.
void bound_as_read(http::Request& request, std::chrono::milliseconds answer_timeout = ANSWER_TIMEOUT);
// Bounds `request` as a write: the whole exchange within `timeout` and the time its bytes buy.
void bound_as_write(http::Request& request, std::chrono::milliseconds timeout = WRITE_TIMEOUT);

// Whether a try that failed so is worth sending again: it timed out, its connection ended before
// its answer did, or it was answered 408, 429 or 5xx. A refused, unreachable, stopped or oversized
// call is not, nor any other answer.
bool worth_another_try(const http::HttpError& error);
bool worth_another_try(int status);
// The pause before try number `next` (2, 3, ...).
std::chrono::milliseconds pause_before(int next);
// Waits `length`; false, at once, when `stop` is requested (before or during the wait).
bool wait_unless_stopped(std::chrono::milliseconds length, const std::stop_token& stop);

// One deadline for every call of work that asks services many things (a start: its
// restore, its grant seeding), each call bounded by the rule above as well. A service one of whose
// reads timed out before its answer began is not asked again by that work: its later calls fail at
// once, so a silent service costs the work one read's tries, never the sum of every call's.
class SharedDeadline {
 public:
  explicit SharedDeadline(std::chrono::steady_clock::time_point until) : until_(until) {}
  std::chrono::steady_clock::time_point until() const { return until_; }
  bool passed() const { return std::chrono::steady_clock::now() >= until_; }
  // Why `service` (its endpoint) is not asked again; nullopt while it is.
  std::optional<std::string> given_up(const std::string& service) const;
  // Records that `service` is not asked again, and why; the first reason stays.
  void give_up(const std::string& service, const std::string& why);
  // Every service given up, with the reason.
  std::map<std::string, std::string> given_up() const;

 private:
  std::chrono::steady_clock::time_point until_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> given_up_;
};

// The earlier of two deadlines; either may be absent.
std::optional<std::chrono::steady_clock::time_point> earliest(
    std::optional<std::chrono::steady_clock::time_point> a, std::optional<std::chrono::steady_clock::time_point> b);

// How tried() repeats a call.
struct Tries {
  int attempts = ATTEMPTS;
  // Whether a failed try may still be sent again (a download may not once part of it was handed on).
  std::function<bool()> may_repeat{};
  // Told before each pause: why the last try failed, the pause, and the number of the next try.
  std::function<void(const std::string& why, std::chrono::milliseconds pause, int next)> on_retry{};
  // No try starts past this (the deadline of the work the call is part of).
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // Once requested, no further try is sent and a pause ends at once: the last failure stands.
  std::stop_token stop{};
  // How a pause is waited; false ends the tries. Empty: wait_unless_stopped on `stop`.
  std::function<bool(std::chrono::milliseconds)> wait{};
};

// Runs `one_try` (given the number of the try) until its answer or failure is not worth another
// try, or the tries run out: the last answer, whatever its status, or the last try's HttpError.
// An error of another type ends the tries at once.
http::Response tried(const std::function<http::Response(int attempt)>& one_try, const Tries& tries);

}  // namespace tovik::util::peer

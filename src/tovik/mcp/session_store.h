#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovik/mcp/context.h"
#include "tovik/mcp/session.h"

namespace tovik::mcp {

// Sessions a store keeps at once: one caller's share, whose least recently used session makes way
// for the caller's next, and the store's limit, at which sessions make way by the one rule
// (http_server/make_way.h), the least recently used of a caller first, so that a few callers
// together cannot keep the others out. Zero: no limit.
struct SessionLimits {
  std::size_t per_holder = 0;
  std::size_t total = 0;
};

// The live HTTP sessions by id. Each id is 128 random bits, and each session is bound to the
// caller that opened it: to any other caller it does not exist. A session unused for the idle
// timeout ends as if deleted; one with calls on their way, waiting or running is in use, and is
// idle only from the end of its last call. Thread-safe.
class SessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Told the id of every session that ends, removed or dropped as expired, once the session's
  // calls not yet started are dropped and its running ones have finished (Session::end): by the
  // thread that ends it, or by the one that ran its last call. Called without the store's lock held.
  using EndListener = std::function<void(const std::string& id)>;
  // Runs the end of sessions that made way for another one or expired unused, found by add(): on a
  // thread of its own, so that a caller opening a session waits for none of it. Empty: at once.
  using Ender = std::function<void(std::function<void()> end)>;
  // A zero timeout keeps sessions until they are removed.
  explicit SessionStore(std::chrono::milliseconds idle_timeout = std::chrono::milliseconds::zero(),
                        Clock now = std::chrono::steady_clock::now, EndListener on_end = {},
                        SessionLimits limits = {}, Ender ender = {});

  // Stores `session` for `owner` (null: an anonymous caller) and returns its new id. The session
  // counts against the share of `holder` (empty: the owner's), whose least recently used session
  // ends when the share is full; when the store is full, one ends by the one rule (the least
  // recently used of a holder holding more than `holder` would; else `holder`'s own least recently
  // used, or, holding none, the least recently used of all), so every caller gets a session. What
  // it looks at grows with the callers holding sessions, never with the sessions they hold. Throws
  // std::runtime_error when no random bytes can be had.
  std::string add(std::shared_ptr<Session> session, const Principal* owner, const std::string& holder = {});
  // The session with this id when `caller` opened it, which counts as a use; null when unknown,
  // expired or someone else's.
  std::shared_ptr<Session> find(std::string_view id, const Principal* caller);
  // Ends the session; false when `find` would not have found it.
  bool remove(std::string_view id, const Principal* caller);
  // A call of the session has ended: its idle time starts afresh.
  void call_ended(std::string_view id);
  std::size_t size() const;

 private:
  class Pieces;  // what may make way, as the rule sees it
  using Digest = std::array<unsigned char, 32>;
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    std::shared_ptr<Session> session;
    Digest owner;
    std::string holder;
    TimePoint last_used;
  };
  using Sessions = std::unordered_map<std::string, Entry>;
  // Sessions by last use, the least recently used first: (last use, id).
  using ByUse = std::set<std::pair<TimePoint, std::string>>;
  // A session leaving the store, ended once the lock is released.
  struct Ended {
    std::string id;
    std::shared_ptr<Session> session;
  };
  static Digest owner_digest(const Principal* principal);
  // Keeps the orders below in step with the entries; each with the lock held.
  void index(const std::string& id, const Entry& entry);
  void unindex(const std::string& id, const Entry& entry);
  void touch(Sessions::iterator entry, TimePoint now);
  void drop(Sessions::iterator entry, std::vector<Ended>& ended);
  // Drops the entry when it has expired, adding its id to `ended`.
  Entry* find_entry(std::string_view id, const Digest& caller, TimePoint now, std::vector<Ended>& ended);
  bool expired(const Entry& entry, TimePoint now) const;
  void drop_expired(TimePoint now, std::vector<Ended>& ended);
  // Ends `holder`'s least recently used sessions until one more fits its share. Called with the
  // lock held.
  void make_room_in_share(const std::string& holder, std::vector<Ended>& ended);
  // When the store is full: ends a session by the one rule (http_server/make_way.h), the least
  // recently used of a holder first, to make room for one of `holder`. Called with the lock held.
  void make_room_in_all(const std::string& holder, std::vector<Ended>& ended);
  // Ends what left the store: by the ender when `by_ender`, else at once.
  void report_ended(std::vector<Ended> ended, bool by_ender = false) const;

  const std::chrono::milliseconds idle_timeout_;
  const Clock now_;
  const EndListener on_end_;
  const SessionLimits limits_;
  const Ender ender_;
  TimePoint last_sweep_{};
  mutable std::shared_mutex mutex_;
  Sessions sessions_;
  ByUse by_use_;
  // Each holder's sessions by last use, and the holders by their least recently used session.
  std::unordered_map<std::string, ByUse> held_;
  std::set<std::pair<TimePoint, std::string>> holders_by_oldest_;
};

}  // namespace tovik::mcp

/*
 * Keeps live sessions under random ids, each bound to a digest of its owner, and drops them when
 * they sit idle, are removed or must make way at a limit. Besides the map by id, the sessions are
 * indexed by last use, by holder, and holders by their oldest session; these indexes must change
 * together with the map. Methods that drop sessions collect them under the lock and end them
 * through report_ended() once it is released.
 */
#include "tovik/mcp/session_store.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tovik/http_server/make_way.h"

namespace tovik::mcp {
namespace {

// Writes 16 random bytes as 32 lowercase hex digits, high half first: 0xa7 becomes "a7". It throws
// when the generator fails, so no predictable id is issued.
std::string random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0f]);
  }
  return id;
}

}  // namespace

SessionStore::SessionStore(std::chrono::milliseconds idle_timeout, Clock now, EndListener on_end, SessionLimits limits,
                           Ender ender)
    : idle_timeout_(idle_timeout),
      now_(std::move(now)),
      on_end_(std::move(on_end)),
      limits_(limits),
      ender_(std::move(ender)) {}

// Call without holding mutex_, because the listener may run right here. The closure owns copies of
// the listener and the sessions, so it needs nothing from the store if the ender runs it later.
void SessionStore::report_ended(std::vector<Ended> ended, bool by_ender) const {
  if (ended.empty()) return;
  auto end = [on_end = on_end_, ended = std::move(ended)] {
    for (const Ended& gone : ended) {
      // A call still running may choose a scope and act on it: what is kept for the session goes
      // once that call is over.
      auto tell = [on_end, id = gone.id] {
        if (on_end) on_end(id);
      };
      if (gone.session) {
        gone.session->end(std::move(tell));
      } else {
        tell();
      }
    }
  };
  if (by_ender && ender_) return ender_(std::move(end));
  end();
}

SessionStore::Digest SessionStore::owner_digest(const Principal* principal) {
  // The leading tag keeps "anonymous" apart from any identity text, the empty one included.
  const std::string text = principal == nullptr ? std::string("anonymous") : "principal:" + principal->identity();
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

// The limit is inclusive: with a timeout of 1000 ms, a session last used at 0 expires at 1000. A
// timeout of zero turns expiry off, and a busy session is kept however old its last use.
bool SessionStore::expired(const Entry& entry, TimePoint now) const {
  return idle_timeout_ > std::chrono::milliseconds::zero() && now - entry.last_used >= idle_timeout_ &&
         !entry.session->calls()->busy();
}

void SessionStore::index(const std::string& id, const Entry& entry) {
  by_use_.emplace(entry.last_used, id);
  ByUse& held = held_[entry.holder];
  // The holder is filed under its oldest session, which the insert may change, so the old key goes
  // first. With sessions used at 5 and 9, adding one used at 3 replaces key 5 with 3.
  if (!held.empty()) holders_by_oldest_.erase({held.begin()->first, entry.holder});
  held.emplace(entry.last_used, id);
  holders_by_oldest_.emplace(held.begin()->first, entry.holder);
}

// Needs last_used as it was when indexed, or the erasures miss. A holder left with no session is
// removed, so every set in held_ has a first element to read.
void SessionStore::unindex(const std::string& id, const Entry& entry) {
  by_use_.erase({entry.last_used, id});
  const auto held = held_.find(entry.holder);
  if (held == held_.end()) return;
  holders_by_oldest_.erase({held->second.begin()->first, entry.holder});
  held->second.erase({entry.last_used, id});
  if (held->second.empty()) {
    held_.erase(held);
  } else {
    holders_by_oldest_.emplace(held->second.begin()->first, entry.holder);
  }
}

void SessionStore::touch(Sessions::iterator entry, TimePoint now) {
  unindex(entry->first, entry->second);
  entry->second.last_used = now;
  index(entry->first, entry->second);
}

// Copies the id and the session out before erasing, since both live in the entry. The iterator is
// invalid afterwards.
void SessionStore::drop(Sessions::iterator entry, std::vector<Ended>& ended) {
  ended.push_back({entry->first, entry->second.session});
  unindex(entry->first, entry->second);
  sessions_.erase(entry);
}

void SessionStore::drop_expired(TimePoint now, std::vector<Ended>& ended) {
  // Oldest first, up to the first that has been used since: only sessions with calls on their way
  // are passed over, and those are few.
  for (auto used = by_use_.begin(); used != by_use_.end() && now - used->first >= idle_timeout_;) {
    const auto entry = sessions_.find(used->second);
    // Step on before drop(), which erases the by_use_ element this iterator stood on.
    ++used;
    if (entry != sessions_.end() && expired(entry->second, now)) drop(entry, ended);
  }
}

void SessionStore::make_room_in_share(const std::string& holder, std::vector<Ended>& ended) {
  if (limits_.per_holder == 0) return;
  // The holder is looked up again each round because dropping its last session erases its set.
  // With a limit of 3 and 3 held, one goes and the newcomer becomes the third.
  for (auto held = held_.find(holder); held != held_.end() && held->second.size() >= limits_.per_holder;
       held = held_.find(holder)) {
    drop(sessions_.find(held->second.begin()->second), ended);
  }
}

// The sessions that may make way: every one, the least recently used of a holder first.
class SessionStore::Pieces final : public http_server::Holdings {
 public:
  // Refers to the store's own indexes, so use it only under the lock and before the next drop.
  Pieces(const std::unordered_map<std::string, ByUse>& held, const std::set<std::pair<TimePoint, std::string>>& order)
      : held_(held), order_(order) {}
  // Of holders holding as many, the one whose least recently used session is the oldest goes first.
  void each(const std::function<void(const std::string&, std::size_t)>& visit) const override {
    for (const auto& [oldest, holder] : order_) visit(holder, held_.at(holder).size());
  }
  // Each session weighs 1, so a holder's total is its number of sessions; past the last there is
  // no piece.
  std::optional<std::size_t> piece(const std::string& holder, std::size_t nth) const override {
    if (nth >= held_.at(holder).size()) return std::nullopt;
    return 1;
  }
  const std::string& nth_piece(const std::string& holder, std::size_t nth) const {
    return std::next(held_.at(holder).begin(), static_cast<std::ptrdiff_t>(nth))->second;
  }

 private:
  const std::unordered_map<std::string, ByUse>& held_;
  const std::set<std::pair<TimePoint, std::string>>& order_;
};

void SessionStore::make_room_in_all(const std::string& holder, std::vector<Ended>& ended) {
  if (limits_.total == 0 || sessions_.size() < limits_.total || by_use_.empty()) return;
  const Pieces pieces(held_, holders_by_oldest_);
  const auto own_held = held_.find(holder);
  const std::size_t own = own_held == held_.end() ? 0 : own_held->second.size();
  // The holder is weighed as it would stand with the newcomer: holding 2, it counts as 3.
  const auto chosen = http_server::choose_who_makes_way(pieces, holder, own + 1, 1);
  // No one holds more than the newcomer would: its own least recently used session makes way, as
  // at its share, or, holding none, the least recently used of all.
  const std::string gone = chosen ? pieces.nth_piece(chosen->front().holder, chosen->front().nth)
                           : own > 0 ? own_held->second.begin()->second
                                     : by_use_.begin()->second;
  drop(sessions_.find(gone), ended);
}

std::string SessionStore::add(std::shared_ptr<Session> session, const Principal* owner, const std::string& holder) {
  const TimePoint now = now_();
  Entry entry{std::move(session), owner_digest(owner), {}, now};
  // Without a named holder, the digest bytes serve as one, so sessions of the same owner share one
  // allowance.
  entry.holder = holder.empty() ? std::string(entry.owner.begin(), entry.owner.end()) : holder;
  std::vector<Ended> ended;
  std::string id;
  {
    std::unique_lock lock(mutex_);
    // Abandoned sessions are swept now and then, so they never pile up; and before the store
    // counts as full.
    const bool full = limits_.total > 0 && sessions_.size() >= limits_.total;
    // With a timeout of 20 minutes, sweeps come at least 5 minutes apart unless the store is full.
    if (idle_timeout_ > std::chrono::milliseconds::zero() && (full || now - last_sweep_ >= idle_timeout_ / 4)) {
      drop_expired(now, ended);
      last_sweep_ = now;
    }
    // The holder's own surplus goes first; that may already free the place the total limit asks
    // for, so nobody else loses a session.
    make_room_in_share(entry.holder, ended);
    make_room_in_all(entry.holder, ended);
    for (;;) {
      id = random_id();
      // If the id is taken, emplace leaves the existing session untouched and another id is drawn.
      if (const auto [added, fresh] = sessions_.emplace(id, entry); fresh) {
        index(added->first, added->second);
        break;
      }
    }
  }
  // Sessions of others, or long unused: their end is no part of this caller's request.
  report_ended(std::move(ended), true);
  return id;
}

// Call with mutex_ held; the pointer lasts only until the entry is dropped. Unknown, foreign and
// expired ids all give null, so a caller cannot tell them apart.
SessionStore::Entry* SessionStore::find_entry(std::string_view id, const Digest& caller, TimePoint now,
                                             std::vector<Ended>& ended) {
  const auto found = sessions_.find(std::string(id));
  if (found == sessions_.end()) return nullptr;
  // Takes the same time wherever the digests differ. It comes before the expiry check, so a caller
  // who is not the owner cannot cause a drop.
  if (CRYPTO_memcmp(caller.data(), found->second.owner.data(), caller.size()) != 0) return nullptr;
  if (expired(found->second, now)) {
    drop(found, ended);
    return nullptr;
  }
  return &found->second;
}

// A successful lookup counts as use and restarts the idle time. The returned pointer keeps the
// session object alive even if the store drops it meanwhile.
std::shared_ptr<Session> SessionStore::find(std::string_view id, const Principal* caller) {
  const Digest digest = owner_digest(caller);
  const TimePoint now = now_();
  std::vector<Ended> ended;
  std::shared_ptr<Session> session;
  {
    std::unique_lock lock(mutex_);
    if (Entry* entry = find_entry(id, digest, now, ended)) {
      session = entry->session;
      touch(sessions_.find(std::string(id)), now);
    }
  }
  report_ended(std::move(ended));
  return session;
}

// An expired session gives false, yet it is still dropped and reported here.
bool SessionStore::remove(std::string_view id, const Principal* caller) {
  const Digest digest = owner_digest(caller);
  const TimePoint now = now_();
  std::vector<Ended> ended;
  bool removed = false;
  {
    std::unique_lock lock(mutex_);
    if (find_entry(id, digest, now, ended) != nullptr) {
      drop(sessions_.find(std::string(id)), ended);
      removed = true;
    }
  }
  report_ended(std::move(ended));
  return removed;
}

// Restarts the idle time when a call finishes. With a 30 minute timeout, a 40 minute call would
// otherwise leave its session expired as soon as it stopped being busy. The id may be gone by
// then, which is ignored.
void SessionStore::call_ended(std::string_view id) {
  const TimePoint now = now_();
  std::unique_lock lock(mutex_);
  const auto found = sessions_.find(std::string(id));
  if (found != sessions_.end()) touch(found, now);
}

std::size_t SessionStore::size() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

}  // namespace tovik::mcp

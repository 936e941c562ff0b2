#include "tovik/mcp/session_store.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tovik/http_server/make_way.h"

namespace tovik::mcp {
namespace {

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

SessionStore::SessionStore(std::chrono::milliseconds idle_timeout, Clock now, EndListener on_end, SessionLimits limits)
    : idle_timeout_(idle_timeout), now_(std::move(now)), on_end_(std::move(on_end)), limits_(limits) {}

void SessionStore::report_ended(const std::vector<Ended>& ended) const {
  for (const Ended& gone : ended) {
    // A call still running may choose a scope and act on it: what is kept for the session goes
    // once that call is over.
    auto tell = [on_end = on_end_, id = gone.id] {
      if (on_end) on_end(id);
    };
    if (gone.session) {
      gone.session->end(std::move(tell));
    } else {
      tell();
    }
  }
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

bool SessionStore::expired(const Entry& entry, TimePoint now) const {
  return idle_timeout_ > std::chrono::milliseconds::zero() && now - entry.last_used >= idle_timeout_ &&
         !entry.session->calls()->busy();
}

void SessionStore::drop_expired(TimePoint now, std::vector<Ended>& ended) {
  for (auto entry = sessions_.begin(); entry != sessions_.end();) {
    if (!expired(entry->second, now)) {
      ++entry;
      continue;
    }
    ended.push_back({entry->first, entry->second.session});
    entry = sessions_.erase(entry);
  }
}

void SessionStore::make_room_in_share(const std::string& holder, std::vector<Ended>& ended) {
  if (limits_.per_holder == 0) return;
  for (;;) {
    std::size_t held = 0;
    auto oldest = sessions_.end();
    for (auto entry = sessions_.begin(); entry != sessions_.end(); ++entry) {
      if (entry->second.holder != holder) continue;
      ++held;
      if (oldest == sessions_.end() || entry->second.last_used < oldest->second.last_used) oldest = entry;
    }
    if (held < limits_.per_holder) return;
    ended.push_back({oldest->first, oldest->second.session});
    sessions_.erase(oldest);
  }
}

// The sessions that may make way: every one, the least recently used of a holder first.
class SessionStore::Pieces final : public http_server::Holdings {
 public:
  using Entries = std::unordered_map<std::string, Entry>;
  explicit Pieces(Entries& sessions) {
    for (auto entry = sessions.begin(); entry != sessions.end(); ++entry) held_[entry->second.holder].push_back(entry);
    for (auto& [holder, entries] : held_) {
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a->second.last_used < b->second.last_used; });
    }
  }
  // Of holders holding as many, the one whose least recently used session is the oldest goes first.
  void each(const std::function<void(const std::string&, std::size_t)>& visit) const override {
    std::vector<const std::pair<const std::string, std::vector<Entries::iterator>>*> order;
    for (const auto& holder : held_) order.push_back(&holder);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      return a->second.front()->second.last_used < b->second.front()->second.last_used;
    });
    for (const auto* holder : order) visit(holder->first, holder->second.size());
  }
  std::optional<std::size_t> piece(const std::string& holder, std::size_t nth) const override {
    if (nth >= held_.at(holder).size()) return std::nullopt;
    return 1;
  }
  Entries::iterator nth_piece(const std::string& holder, std::size_t nth) const { return held_.at(holder).at(nth); }

 private:
  std::unordered_map<std::string, std::vector<Entries::iterator>> held_;
};

void SessionStore::make_room_in_all(const std::string& holder, std::vector<Ended>& ended) {
  if (limits_.total == 0 || sessions_.size() < limits_.total) return;
  const Pieces pieces(sessions_);
  std::size_t own = 0;
  pieces.each([&](const std::string& name, std::size_t holds) {
    if (name == holder) own = holds;
  });
  auto chosen = http_server::choose_who_makes_way(pieces, holder, own + 1, 1);
  // No one holds more than the newcomer would: its own least recently used session makes way, as
  // at its share, or, holding none, the least recently used of all.
  auto gone = sessions_.end();
  if (chosen) {
    gone = pieces.nth_piece(chosen->front().holder, chosen->front().nth);
  } else if (own > 0) {
    gone = pieces.nth_piece(holder, 0);
  } else {
    for (auto entry = sessions_.begin(); entry != sessions_.end(); ++entry) {
      if (gone == sessions_.end() || entry->second.last_used < gone->second.last_used) gone = entry;
    }
  }
  if (gone == sessions_.end()) return;
  ended.push_back({gone->first, gone->second.session});
  sessions_.erase(gone);
}

std::string SessionStore::add(std::shared_ptr<Session> session, const Principal* owner, const std::string& holder) {
  const TimePoint now = now_();
  Entry entry{std::move(session), owner_digest(owner), {}, now};
  entry.holder = holder.empty() ? std::string(entry.owner.begin(), entry.owner.end()) : holder;
  std::vector<Ended> ended;
  std::string id;
  {
    std::unique_lock lock(mutex_);
    // Abandoned sessions are swept now and then, so they never pile up; and before the store
    // counts as full.
    const bool full = limits_.total > 0 && sessions_.size() >= limits_.total;
    if (idle_timeout_ > std::chrono::milliseconds::zero() && (full || now - last_sweep_ >= idle_timeout_ / 4)) {
      drop_expired(now, ended);
      last_sweep_ = now;
    }
    make_room_in_share(entry.holder, ended);
    make_room_in_all(entry.holder, ended);
    do {
      id = random_id();
    } while (!sessions_.emplace(id, entry).second);
  }
  report_ended(ended);
  return id;
}

SessionStore::Entry* SessionStore::find_entry(std::string_view id, const Digest& caller, TimePoint now,
                                             std::vector<Ended>& ended) {
  const auto found = sessions_.find(std::string(id));
  if (found == sessions_.end()) return nullptr;
  if (CRYPTO_memcmp(caller.data(), found->second.owner.data(), caller.size()) != 0) return nullptr;
  if (expired(found->second, now)) {
    ended.push_back({found->first, found->second.session});
    sessions_.erase(found);
    return nullptr;
  }
  return &found->second;
}

std::shared_ptr<Session> SessionStore::find(std::string_view id, const Principal* caller) {
  const Digest digest = owner_digest(caller);
  const TimePoint now = now_();
  std::vector<Ended> ended;
  std::shared_ptr<Session> session;
  {
    std::unique_lock lock(mutex_);
    if (Entry* entry = find_entry(id, digest, now, ended)) {
      entry->last_used = now;
      session = entry->session;
    }
  }
  report_ended(ended);
  return session;
}

bool SessionStore::remove(std::string_view id, const Principal* caller) {
  const Digest digest = owner_digest(caller);
  const TimePoint now = now_();
  std::vector<Ended> ended;
  bool removed = false;
  {
    std::unique_lock lock(mutex_);
    if (Entry* entry = find_entry(id, digest, now, ended)) {
      ended.push_back({std::string(id), entry->session});
      sessions_.erase(std::string(id));
      removed = true;
    }
  }
  report_ended(ended);
  return removed;
}

void SessionStore::call_ended(std::string_view id) {
  const TimePoint now = now_();
  std::unique_lock lock(mutex_);
  const auto found = sessions_.find(std::string(id));
  if (found != sessions_.end()) found->second.last_used = now;
}

std::size_t SessionStore::size() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

}  // namespace tovik::mcp

#pragma once

#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tovik/mcp/context.h"
#include "tovik/mcp/session.h"

namespace tovik::mcp {

// The live HTTP sessions by id. Each id is 128 random bits, and each session is bound to the
// caller that opened it: to any other caller it does not exist. Thread-safe.
class SessionStore {
 public:
  // Stores `session` for `owner` (null: an anonymous caller) and returns its new id.
  // Throws std::runtime_error when no random bytes can be had.
  std::string add(std::shared_ptr<Session> session, const Principal* owner);
  // The session with this id when `caller` opened it; null when unknown or someone else's.
  std::shared_ptr<Session> find(std::string_view id, const Principal* caller) const;
  // Ends the session; false when `find` would not have found it.
  bool remove(std::string_view id, const Principal* caller);
  std::size_t size() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    std::shared_ptr<Session> session;
    Digest owner;
  };
  static Digest owner_digest(const Principal* principal);
  const Entry* find_entry(std::string_view id, const Digest& caller) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;
};

}  // namespace tovik::mcp

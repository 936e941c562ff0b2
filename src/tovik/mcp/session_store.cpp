#include "tovik/mcp/session_store.h"

#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

std::string SessionStore::add(std::shared_ptr<Session> session, const Principal* owner) {
  Entry entry{std::move(session), owner_digest(owner)};
  std::unique_lock lock(mutex_);
  for (;;) {
    std::string id = random_id();
    if (sessions_.emplace(id, entry).second) return id;
  }
}

const SessionStore::Entry* SessionStore::find_entry(std::string_view id, const Digest& caller) const {
  const auto found = sessions_.find(std::string(id));
  if (found == sessions_.end()) return nullptr;
  if (CRYPTO_memcmp(caller.data(), found->second.owner.data(), caller.size()) != 0) return nullptr;
  return &found->second;
}

std::shared_ptr<Session> SessionStore::find(std::string_view id, const Principal* caller) const {
  const Digest digest = owner_digest(caller);
  std::shared_lock lock(mutex_);
  const Entry* entry = find_entry(id, digest);
  return entry == nullptr ? nullptr : entry->session;
}

bool SessionStore::remove(std::string_view id, const Principal* caller) {
  const Digest digest = owner_digest(caller);
  std::unique_lock lock(mutex_);
  if (find_entry(id, digest) == nullptr) return false;
  sessions_.erase(std::string(id));
  return true;
}

std::size_t SessionStore::size() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

}  // namespace tovik::mcp

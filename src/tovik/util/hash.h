#pragma once

// Message digests as lower-case hex, a constant-time digest comparison, and
// random identifiers.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::util::hash {

// SHA-256 of `bytes`, 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of data that arrives piece by piece (streams too large to hold).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // 64 lower-case hex digits of everything given; the object is spent afterwards.
  std::string hex();

 private:
  void* context_;
};

// SHA-1 of `bytes`, 40 lower-case hex digits.
std::string sha1_hex(std::string_view bytes);

// True when `a` and `b` are equal. The time taken depends only on the
// lengths, never on where the contents differ: compare digests of secrets
// with it, not the secrets themselves.
bool digest_equal(std::string_view a, std::string_view b);

// `bytes` bytes from the system's cryptographic random source, as 2 * `bytes`
// lower-case hex digits. Throws std::runtime_error when the source gives none.
std::string random_hex(std::size_t bytes);

}  // namespace tovik::util::hash

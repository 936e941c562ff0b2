#pragma once
// Bounds on what a payload may unpack to. Real payloads compress a few times
// at most (vectors barely at all); a small payload that unpacks to a huge one
// is refused before it fills memory or disk.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tovik::snapshot {

inline constexpr std::uint64_t MAX_EXPANSION_RATIO = 100;
// Small payloads may always unpack to this much.
inline constexpr std::uint64_t MIN_UNPACKED_ALLOWANCE = 64u << 20;
// The longest line of a vector payload (one row: its text, vector and metadata).
inline constexpr std::size_t MAX_LINE_BYTES = 64u << 20;

// The most that a payload of `packed` bytes may unpack to.
inline std::uint64_t max_unpacked_bytes(std::uint64_t packed) {
  return std::max(MIN_UNPACKED_ALLOWANCE, packed * MAX_EXPANSION_RATIO);
}

}  // namespace tovik::snapshot

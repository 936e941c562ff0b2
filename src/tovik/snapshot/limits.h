#pragma once
// Bounds on what a payload may unpack to, and on a record read whole. Real payloads compress a few times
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
// The most of a record read whole into memory from blob storage: a zone's manifest, a project id's
// reservation, a project's lease record. Each is a few hundred bytes; a longer answer is no such
// record, and a store that sends one without end costs no more than this.
inline constexpr std::size_t MAX_RECORD_BYTES = 1u << 20;

// The most that a payload of `packed` bytes may unpack to.
inline std::uint64_t max_unpacked_bytes(std::uint64_t packed) {
  return std::max(MIN_UNPACKED_ALLOWANCE, packed * MAX_EXPANSION_RATIO);
}

// Members (files, folders, links) of an archive: empty ones escape the byte bound, yet each
// costs an inode and a header that packs to a few bytes. A real member takes far more than
// PACKED_BYTES_PER_MEMBER of its payload; small payloads may always hold MIN_MEMBER_ALLOWANCE.
inline constexpr std::uint64_t PACKED_BYTES_PER_MEMBER = 128;
inline constexpr std::uint64_t MIN_MEMBER_ALLOWANCE = 100000;

// The most members that a payload of `packed` bytes may unpack to.
inline std::uint64_t max_unpacked_members(std::uint64_t packed) {
  return std::max(MIN_MEMBER_ALLOWANCE, packed / PACKED_BYTES_PER_MEMBER);
}

}  // namespace tovik::snapshot

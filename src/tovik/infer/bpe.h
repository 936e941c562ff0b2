#pragma once
// Rank-based byte-pair merging: the core of tiktoken-style encodings, where a
// token's id is its merge rank and a lower rank merges first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::infer {

using TokenId = std::uint32_t;

// An immutable table of byte strings and their ranks; safe to share between threads.
class BpeRanks {
 public:
  // `tokens[r]` holds the bytes of the token with rank r. Throws
  // std::invalid_argument when a token is empty or repeated, or when one of the
  // 256 single bytes has no rank (every input must be encodable).
  explicit BpeRanks(std::vector<std::string> tokens);

  BpeRanks(BpeRanks&&) noexcept = default;
  BpeRanks& operator=(BpeRanks&&) noexcept = default;

  std::size_t size() const noexcept { return offsets_.size() - 1; }

  // The rank of exactly these bytes, or kNoRank.
  static constexpr TokenId kNoRank = 0xFFFFFFFF;
  TokenId find(std::string_view bytes) const noexcept;

  // The bytes of `rank`; requires rank < size().
  std::string_view bytes_of(TokenId rank) const noexcept {
    return {arena_.data() + offsets_[rank], offsets_[rank + 1] - offsets_[rank]};
  }

  // The rank of a whole piece (any length), or kNoRank when it is no token.
  TokenId whole_rank(std::string_view piece) const noexcept {
    if (piece.size() == 1) return byte_rank_[static_cast<unsigned char>(piece[0])];
    if (piece.size() == 2) return byte_pair_rank(piece[0], piece[1]);
    return find(piece);
  }

  // Merges the bytes of `piece` (whatever its length, even when it is a token
  // as a whole), writes the tokens (at most piece.size()) to `out` and returns
  // their number.
  std::size_t merge(std::string_view piece, TokenId* out) const;

  // The two merge strategies, exposed so tests can prove they agree: a compact
  // quadratic loop for short pieces and a heap for long ones (linearithmic, so a
  // megabyte-long run of letters cannot stall an ingest). Both write the tokens
  // of `piece` (at most piece.size()) to `out` and return their number.
  std::size_t merge_short(std::string_view piece, TokenId* out) const;
  std::size_t merge_long(std::string_view piece, TokenId* out) const;

 private:
  struct Slot {
    std::uint64_t prefix;  // first 8 bytes, zero-padded
    TokenId rank;
    std::uint32_t length;  // 0 marks a free slot
  };

  TokenId byte_pair_rank(char a, char b) const noexcept {
    return pair_rank_[(static_cast<std::size_t>(static_cast<unsigned char>(a)) << 8) | static_cast<unsigned char>(b)];
  }

  std::string arena_;                   // all token bytes, rank order
  std::vector<std::uint32_t> offsets_;  // size()+1 offsets into arena_
  std::vector<Slot> slots_;             // open addressing, power-of-two size
  std::size_t mask_ = 0;
  TokenId byte_rank_[256] = {};
  std::vector<TokenId> pair_rank_;  // rank of every two-byte string, indexed by the two bytes
};

}  // namespace tovik::infer

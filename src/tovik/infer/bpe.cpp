/*
 * Builds a lookup from byte strings to ranks and uses it to merge a piece of text into tokens. The
 * constructor fills the arena and offsets first, then the hash slots, then the direct tables for
 * one and two bytes, each step relying on the ones before. Both merge routines start from single
 * bytes and repeatedly join the adjacent pair of lowest rank, leftmost on a tie, until no adjacent
 * pair is a token; they differ in how they find that pair.
 */
#include "tovik/infer/bpe.h"

#include <cstring>
#include <functional>
#include <queue>
#include <stdexcept>
#include <tuple>

namespace tovik::infer {
namespace {

// Pieces up to this length merge with the quadratic loop on the stack: it is
// faster than a heap for the short pieces that make up almost all text.
constexpr std::size_t kShortPiece = 128;

// Reads at most n bytes, so it never runs past a short string. Zero padding makes "a" and "a\0"
// load alike, which is why find() compares lengths too.
inline std::uint64_t load_prefix(const char* p, std::size_t n) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n < 8 ? n : 8);
  return w;
}

// Folds the high half of the 128-bit product into the low half, since the slot index is taken from
// the low bits alone.
inline std::uint64_t mix(std::uint64_t x) noexcept {
  const unsigned __int128 m = static_cast<unsigned __int128>(x) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// The prefix covers bytes 0 to 7 and the loop the rest: for n = 20 it mixes in bytes 8 to 15, then
// the last four, zero-padded.
inline std::uint64_t hash_bytes(const char* p, std::size_t n, std::uint64_t prefix) noexcept {
  std::uint64_t h = mix(prefix ^ (n * 0xD6E8FEB86659FD93ULL));
  for (std::size_t i = 8; i < n; i += 8) h = mix(h ^ load_prefix(p + i, n - i));
  return h;
}

}  // namespace

BpeRanks::BpeRanks(std::vector<std::string> tokens) {
  offsets_.reserve(tokens.size() + 1);
  std::size_t total = 0;
  for (const auto& t : tokens) total += t.size();
  arena_.reserve(total);
  for (const auto& t : tokens) {
    // An empty token would have length 0, which marks a free slot.
    if (t.empty()) throw std::invalid_argument("byte-pair table holds an empty token");
    offsets_.push_back(static_cast<std::uint32_t>(arena_.size()));
    arena_ += t;
  }
  // The closing offset gives the last token an end, as bytes_of() reads offsets_[rank + 1].
  offsets_.push_back(static_cast<std::uint32_t>(arena_.size()));

  std::size_t capacity = 16;
  while (capacity < tokens.size() * 2 + 2) capacity <<= 1;  // load factor at most one half
  slots_.assign(capacity, Slot{0, kNoRank, 0});
  mask_ = capacity - 1;
  for (TokenId rank = 0; rank < tokens.size(); ++rank) {
    const std::string& t = tokens[rank];
    // Searching the half-filled table works because the arena and offsets are already complete for
    // the tokens inserted so far.
    if (find(t) != kNoRank) throw std::invalid_argument("byte-pair table holds a token twice");
    const std::uint64_t prefix = load_prefix(t.data(), t.size());
    std::size_t i = hash_bytes(t.data(), t.size(), prefix) & mask_;
    while (slots_[i].length != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{prefix, rank, static_cast<std::uint32_t>(t.size())};
  }
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    byte_rank_[b] = find(std::string_view(&c, 1));
    if (byte_rank_[b] == kNoRank) throw std::invalid_argument("byte-pair table lacks a single-byte token");
  }
  // Every merge starts by ranking all adjacent byte pairs; a direct table
  // spares those hash lookups.
  pair_rank_.resize(1 << 16);
  // The first byte is the high one, matching the index byte_pair_rank() computes.
  for (int pair = 0; pair < (1 << 16); ++pair) {
    const char bytes[2] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF)};
    pair_rank_[pair] = find(std::string_view(bytes, 2));
  }
}

// Probes linearly from the hashed slot. Nothing is ever removed, so the first free slot proves
// absence, and the load factor guarantees that there is one.
TokenId BpeRanks::find(std::string_view bytes) const noexcept {
  const std::size_t n = bytes.size();
  if (n == 0 || slots_.empty()) return kNoRank;
  const char* p = bytes.data();
  const std::uint64_t prefix = load_prefix(p, n);
  for (std::size_t i = hash_bytes(p, n, prefix) & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.length == 0) return kNoRank;
    // Equal prefixes already settle the first eight bytes, so only longer tokens need the arena.
    if (s.length == n && s.prefix == prefix &&
        (n <= 8 || std::memcmp(arena_.data() + offsets_[s.rank] + 8, p + 8, n - 8) == 0)) {
      return s.rank;
    }
  }
}

std::size_t BpeRanks::merge_short(std::string_view piece, TokenId* out) const {
  struct Part {
    std::uint32_t start;
    TokenId pair_rank;  // rank of this part joined with the next one
    TokenId token;
  };
  const std::size_t n = piece.size();
  if (n == 0) return 0;
  std::vector<Part> heap_parts;
  Part stack_parts[kShortPiece + 1];
  Part* parts = stack_parts;
  if (n > kShortPiece) {
    heap_parts.resize(n + 1);
    parts = heap_parts.data();
  }
  auto rank_of = [&](std::size_t from, std::size_t to) { return find(piece.substr(from, to - from)); };

  for (std::size_t i = 0; i < n; ++i) {
    parts[i] = {static_cast<std::uint32_t>(i), kNoRank, byte_rank_[static_cast<unsigned char>(piece[i])]};
  }
  parts[n] = {static_cast<std::uint32_t>(n), kNoRank, kNoRank};
  // Only parts with a right neighbour get a pair; the last one keeps kNoRank.
  for (std::size_t i = 0; i + 1 < n; ++i) parts[i].pair_rank = byte_pair_rank(piece[i], piece[i + 1]);

  std::size_t m = n + 1;  // parts including the end sentinel
  while (m > 2) {
    TokenId best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      // The strict comparison keeps the leftmost of equal ranks: "aaa" with a token "aa" but no
      // "aaa" becomes "aa", "a".
      if (parts[i].pair_rank < best) {
        best = parts[i].pair_rank;
        at = i;
      }
    }
    if (best == kNoRank) break;
    parts[at].token = best;
    // Both neighbouring pairs are ranked before the shift below, while at + 2 is still the part
    // after the merged one and at + 3 the end of the new right-hand pair. Without a part at at +
    // 3, the merged part is the last and has no pair.
    parts[at].pair_rank = at + 3 < m ? rank_of(parts[at].start, parts[at + 3].start) : kNoRank;
    if (at > 0) parts[at - 1].pair_rank = rank_of(parts[at - 1].start, parts[at + 2].start);
    for (std::size_t i = at + 1; i + 1 < m; ++i) parts[i] = parts[i + 1];
    --m;
  }
  for (std::size_t i = 0; i + 1 < m; ++i) out[i] = parts[i].token;
  return m - 1;
}

std::size_t BpeRanks::merge_long(std::string_view piece, TokenId* out) const {
  const std::size_t n = piece.size();
  if (n == 0) return 0;
  constexpr std::uint32_t kNil = 0xFFFFFFFF;
  struct Node {
    std::uint32_t prev, next;  // neighbouring live parts; next == n's index for the last one
    TokenId token;
    std::uint32_t version;  // bumped whenever this part's pair with its right neighbour changes
    bool alive;
  };
  // Part i starts at byte i; node n is the end sentinel.
  std::vector<Node> nodes(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    nodes[i] = {i == 0 ? kNil : static_cast<std::uint32_t>(i - 1), static_cast<std::uint32_t>(i + 1),
                i < n ? byte_rank_[static_cast<unsigned char>(piece[i])] : kNoRank, 0, true};
  }
  using Entry = std::tuple<TokenId, std::uint32_t, std::uint32_t>;  // rank, start, version
  // std::greater puts the smallest tuple on top: lowest rank, then leftmost start, the same order
  // merge_short() picks in.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  auto push_pair = [&](std::uint32_t left) {
    Node& l = nodes[left];
    // Bumped even when no new pair is queued, so that entries queued earlier for this part go
    // stale.
    ++l.version;
    if (l.next >= n) return;  // the last part has no pair
    // A node's index is its start byte, so the right neighbour's next is the byte where the pair
    // ends.
    const std::size_t length = nodes[l.next].next - left;
    const TokenId r = length == 2 ? byte_pair_rank(piece[left], piece[left + 1]) : find(piece.substr(left, length));
    if (r != kNoRank) queue.emplace(r, left, l.version);
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) push_pair(i);

  while (!queue.empty()) {
    const auto [rank, left, version] = queue.top();
    queue.pop();
    Node& l = nodes[left];
    // Entries are not removed from the heap when a merge outdates them, only skipped here. The
    // alive check is needed as well: an absorbed part keeps its version, so its old entry would
    // still match.
    if (!l.alive || l.version != version) continue;  // stale: the pair changed since it was queued
    const std::uint32_t right = l.next;
    l.token = rank;
    nodes[right].alive = false;
    l.next = nodes[right].next;
    // When the absorbed part was the last, this writes to the sentinel node n, which exists for
    // that.
    nodes[l.next].prev = left;
    push_pair(left);
    if (l.prev != kNil) push_pair(l.prev);
  }
  std::size_t count = 0;
  // A merge only ever kills the right-hand part, so node 0 stays alive and the walk can start
  // there.
  for (std::uint32_t i = 0; i < n; i = nodes[i].next) out[count++] = nodes[i].token;
  return count;
}

std::size_t BpeRanks::merge(std::string_view piece, TokenId* out) const {
  return piece.size() <= kShortPiece ? merge_short(piece, out) : merge_long(piece, out);
}

}  // namespace tovik::infer

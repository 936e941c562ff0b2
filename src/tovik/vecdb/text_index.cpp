/*
 * Splits text into case-folded words, keeps per word a list of the rows that use it, and ranks
 * rows for a query by BM25. Words are looked up through an open-addressing table of hashes whose
 * entries lead to the spelling in one shared arena. TextIndex grows this structure row by row and
 * exposes it as a TextBlock, a set of views that stays usable only while the index is unchanged.
 * bm25_best ranks several blocks as if they were one table, so find_term and the hash must serve
 * stored and in-memory blocks alike.
 */
#include "tovik/vecdb/text_index.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace tovik::vecdb {

namespace {

// Limits the gain from repeats: the count's part of a score approaches kK1 + 1 = 2.2 times the
// word's weight.
constexpr double kK1 = 1.2;
// Sets how far row length matters: 0 would ignore it, 1 would apply it in full.
constexpr double kB = 0.75;

}  // namespace

// FNV-1a, then a final mix so that the low bits used for slots are well spread.
std::uint64_t hash_word(std::string_view word) {
  // TextPart::write stores these hashes in postings files, so a different result here would make
  // the words of existing files unfindable.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : word) h = (h ^ c) * 0x100000001b3ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// Needs a power-of-two table with at least one free slot, as the loop ends only at a match or at
// an empty slot.
std::uint32_t find_term(std::span<const TermSlot> slots, std::string_view arena, std::span<const std::uint32_t> starts,
                        std::string_view word, std::uint64_t hash) {
  if (slots.empty()) return kNoTerm;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const TermSlot& slot = slots[at];
    if (slot.term == kNoTerm) return kNoTerm;
    // Different words can share a hash, so the spelling decides; comparing hashes first spares
    // most reads of the arena.
    if (slot.hash == hash) {
      const std::uint32_t start = starts[slot.term];
      if (arena.substr(start, starts[slot.term + 1] - start) == word) return slot.term;
    }
  }
}

namespace detail {

std::int32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto offset = static_cast<int32_t>(i);
  UChar32 c;
  // Moves `offset` past the code point and sets `c` negative for ill-formed bytes; it must start
  // before the end of the text.
  U8_NEXT(bytes, offset, static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(offset);
  return c;
}

bool is_word_code_point(std::int32_t c) {
  if (c < 0) return false;  // ill-formed UTF-8 separates words
  // Accepts letters, numbers and private-use characters. Combining marks and punctuation, the
  // underscore included, do not count.
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0;
}

void append_folded(std::string& word, std::int32_t c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  // Simple folding turns one code point into exactly one, so "A" becomes "a" while "ß" stays as it
  // is.
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, u_foldCase(c, U_FOLD_CASE_DEFAULT), error);
  if (!error) word.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace detail

std::uint32_t TextIndex::find(std::string_view word, std::uint64_t hash) const {
  return find_term(slots_, arena_, term_starts_, word, hash);
}

// Entries are placed again because a larger mask uses one more bit of the hash; the stored hash
// saves reading the words.
void TextIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.term == kNoTerm) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].term != kNoTerm) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

std::uint32_t TextIndex::find_or_add(std::string_view word) {
  const std::uint64_t hash = hash_word(word);
  if (const std::uint32_t term = find(word, hash); term != kNoTerm) return term;
  // Must run before the slot is chosen. A table of 1024 grows when term 513 arrives, as 513 * 2
  // exceeds 1024; an empty table gets its first slots here.
  if ((postings_.size() + 1) * 2 > slots_.size()) grow();  // keep the table at most half full
  const auto term = static_cast<std::uint32_t>(postings_.size());
  if (term_starts_.empty()) term_starts_.push_back(0);
  arena_.append(word);
  term_starts_.push_back(static_cast<std::uint32_t>(arena_.size()));
  postings_.emplace_back();
  // Means "no row yet", since 0 is a real row number.
  last_row_.push_back(kNoTerm);
  row_slot_.push_back(0);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].term != kNoTerm) at = (at + 1) & mask;
  slots_[at] = Slot{hash, term};
  return term;
}

// Counts a text's words in row_terms_ before touching the postings. "cat dog cat" gives length 3,
// with count 2 for "cat" and 1 for "dog".
void TextIndex::add(std::string_view text) {
  const auto row = static_cast<std::uint32_t>(lengths_.size());
  std::uint32_t length = 0;
  row_terms_.clear();
  for_each_word(text, [&](std::string_view word) {
    ++length;
    const std::uint32_t term = find_or_add(word);
    // last_row_ tells whether the term already occurred in this text, so the per-term arrays need
    // no clearing between rows.
    if (last_row_[term] == row) {
      ++row_terms_[row_slot_[term]].count;
    } else {
      last_row_[term] = row;
      row_slot_[term] = static_cast<std::uint32_t>(row_terms_.size());
      row_terms_.push_back({term, 1});
    }
  });
  // Adds one posting per distinct word; as row numbers only rise, the lists stay in row order.
  for (const TermCount& entry : row_terms_) postings_[entry.term].push_back({row, entry.count});
  lengths_.push_back(length);
  removed_.push_back(0);
  ++live_rows_;
  live_length_ += length;
}

// Leaves the postings in place and only flags the row, so readers have to check the flags. A
// second removal must not lower the totals again.
void TextIndex::remove(std::size_t row) {
  if (removed_[row]) return;
  removed_[row] = 1;
  --live_rows_;
  live_length_ -= lengths_[row];
}

// `keys` needs an entry for each row, removed ones included, as it is indexed by row number.
TextBlock TextIndex::block(std::span<const std::int64_t> keys) const {
  TextBlock block;
  block.postings = [this](std::string_view word, std::uint64_t hash) -> std::span<const Posting> {
    const std::uint32_t term = find(word, hash);
    if (term == kNoTerm) return {};
    return postings_[term];
  };
  block.lengths = lengths_;
  block.removed = removed_;
  block.keys = keys;
  block.live_rows = live_rows_;
  block.live_length = live_length_;
  return block;
}

std::vector<TextIndex::Match> TextIndex::best(std::string_view query, std::size_t limit) const {
  std::vector<std::int64_t> keys(size());
  for (std::size_t row = 0; row < keys.size(); ++row) keys[row] = static_cast<std::int64_t>(row);
  const TextBlock blocks[] = {block(keys)};
  std::vector<Match> out;
  for (const auto& match : bm25_best(blocks, query, limit)) out.push_back({static_cast<std::size_t>(match.key), match.score});
  return out;
}

std::vector<KeyedMatch> bm25_best(std::span<const TextBlock> blocks, std::string_view query, std::size_t limit) {
  std::size_t live_rows = 0;
  std::uint64_t live_length = 0;
  for (const auto& block : blocks) {
    live_rows += block.live_rows;
    live_length += block.live_length;
  }
  // Also keeps the average below from dividing by zero.
  if (live_rows == 0 || limit == 0) return {};
  // Each word once, in the order of the query, so that scores are summed in
  // the same order whatever the history of the index.
  std::vector<std::string> words;
  for_each_word(query, [&](std::string_view word) {
    if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
  });

  const auto live = static_cast<double>(live_rows);
  const double average_length = std::max(1.0, static_cast<double>(live_length) / live);
  // The two constants split the BM25 denominator into a fixed part, 0.3, and a part that grows
  // with length. At average length they add up to 1.2, at twice the average to 2.1, so longer rows
  // gain less from the same count.
  const auto length_factor = static_cast<float>(kK1 * kB / average_length);
  const auto base = static_cast<float>(kK1 * (1.0 - kB));
  std::vector<std::vector<float>> scores(blocks.size());
  std::vector<std::span<const Posting>> lists(blocks.size());
  for (const std::string& word : words) {
    const std::uint64_t hash = hash_word(word);
    // Live rows holding the word are counted over all blocks before any is scored, because the
    // weight depends on the total.
    std::size_t df = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      lists[b] = blocks[b].postings(word, hash);
      if (blocks[b].removed.empty()) {
        df += lists[b].size();
      } else {
        for (const Posting& posting : lists[b]) df += blocks[b].removed[posting.row] ? 0 : 1;
      }
    }
    if (df == 0) continue;
    const auto n = static_cast<double>(df);
    // The added 1 keeps the weight positive even for a word in all rows: 10 of 10 gives log(1 +
    // 0.5 / 10.5), about 0.047.
    const double idf = std::log(1.0 + (live - n + 0.5) / (n + 0.5));
    const auto weight = static_cast<float>(idf * (kK1 + 1.0));
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (lists[b].empty()) continue;
      auto& block_scores = scores[b];
      // Allocated at the first match, so a block without matches costs nothing in the final pass.
      if (block_scores.empty()) block_scores.assign(blocks[b].lengths.size(), 0.0f);
      const auto lengths = blocks[b].lengths;
      for (const Posting& posting : lists[b]) {
        const auto tf = static_cast<float>(posting.count);
        // Removed rows collect scores as well and are dropped when the heap is filled.
        block_scores[posting.row] += weight * tf / (tf + base + length_factor * static_cast<float>(lengths[posting.row]));
      }
    }
  }

  // A heap whose front is the worst match kept so far (lowest score, then largest key).
  auto worse = [](const KeyedMatch& a, const KeyedMatch& b) {
    // The standard heap puts the element that sorts last in front; with better matches sorting
    // first, that is the worst one.
    return a.score != b.score ? a.score > b.score : a.key < b.key;
  };
  std::vector<KeyedMatch> heap;
  heap.reserve(std::min(limit, live_rows) + 1);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& block_scores = scores[b];
    const auto& block = blocks[b];
    for (std::size_t row = 0; row < block_scores.size(); ++row) {
      const double score = block_scores[row];
      // Weights are positive, so a score of zero marks a row without a query word.
      if (score <= 0.0 || (!block.removed.empty() && block.removed[row])) continue;
      const KeyedMatch match{block.keys[row], score};
      if (heap.size() < limit) {
        heap.push_back(match);
        std::push_heap(heap.begin(), heap.end(), worse);
      } else if (worse(match, heap.front())) {
        // Moves the worst match to the back, where the better one overwrites it, so the heap stays
        // at `limit` entries.
        std::pop_heap(heap.begin(), heap.end(), worse);
        heap.back() = match;
        std::push_heap(heap.begin(), heap.end(), worse);
      }
    }
  }
  // Leaves the best match first, with equal scores in ascending key order.
  std::sort_heap(heap.begin(), heap.end(), worse);
  return heap;
}

}  // namespace tovik::vecdb

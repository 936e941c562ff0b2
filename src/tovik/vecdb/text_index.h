#pragma once
// Full-text ranking by BM25 over an in-memory inverted index. Words are runs
// of Unicode letters, digits and private-use characters, compared case-folded;
// there is no stemming, no stop-word list and no query syntax: every word of
// a query may match, and rows that match more and rarer words rank higher.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::vecdb {

// Calls `emit(std::string_view)` with each word of `text`, case-folded, in
// order (repeats included).
template <class Emit>
void for_each_word(std::string_view text, Emit&& emit);

// One word's occurrences in one row.
struct Posting {
  std::uint32_t row;
  std::uint32_t count;
};

// A slot of an open-addressing term table (kNoTerm when empty).
inline constexpr std::uint32_t kNoTerm = 0xFFFFFFFF;
struct TermSlot {
  std::uint64_t hash = 0;
  std::uint32_t term = kNoTerm;
  std::uint32_t unused = 0;
};

// The hash terms are filed under.
std::uint64_t hash_word(std::string_view word);

// The term `word` (with `hash`) in a table of `slots` (a power of two long)
// whose term i spans arena[starts[i], starts[i + 1]); kNoTerm when absent.
std::uint32_t find_term(std::span<const TermSlot> slots, std::string_view arena, std::span<const std::uint32_t> starts,
                        std::string_view word, std::uint64_t hash);

// One block of rows to rank: its postings by word, words per row, removed
// flags (empty: none removed) and a key per row that orders equal scores.
struct TextBlock {
  std::function<std::span<const Posting>(std::string_view word, std::uint64_t hash)> postings;
  std::span<const std::uint32_t> lengths;
  std::span<const std::uint8_t> removed;
  std::span<const std::int64_t> keys;
  std::size_t live_rows = 0;
  std::uint64_t live_length = 0;  // words in the rows not removed
};

struct KeyedMatch {
  std::int64_t key;
  double score;
};

// The `limit` best rows of all `blocks` together for the words of `query` by
// BM25 (k1 1.2, b 0.75) over the rows not removed, best first, equal scores
// in key order; rows matching no word are left out. Word rarity counts only
// rows not removed, so the ranking depends on the live rows alone.
std::vector<KeyedMatch> bm25_best(std::span<const TextBlock> blocks, std::string_view query, std::size_t limit);

class TextIndex {
 public:
  struct Match {
    std::size_t row;
    double score;
  };

  // Rows held, removed ones included.
  std::size_t size() const { return lengths_.size(); }
  std::size_t removed() const { return size() - live_rows_; }

  // Adds the next row (rows are numbered 0, 1, ... in the order added).
  void add(std::string_view text);
  // Leaves row `row` out of every later search.
  void remove(std::size_t row);
  bool is_removed(std::size_t row) const { return removed_[row] != 0; }

  // The `limit` best rows for the words of `query` by BM25 (k1 1.2, b 0.75),
  // best first, equal scores in row order; rows matching no word are left out.
  std::vector<Match> best(std::string_view query, std::size_t limit) const;

  // This index as one block of bm25_best, its rows keyed by `keys`.
  TextBlock block(std::span<const std::int64_t> keys) const;

  // The parts of the index, for writing it out.
  std::size_t terms() const { return postings_.size(); }
  std::string_view term(std::uint32_t term) const {
    return std::string_view(arena_).substr(term_starts_[term], term_starts_[term + 1] - term_starts_[term]);
  }
  std::span<const Posting> postings(std::uint32_t term) const { return postings_[term]; }
  std::span<const std::uint32_t> lengths() const { return lengths_; }
  std::span<const std::uint8_t> removed_flags() const { return removed_; }

 private:
  using Slot = TermSlot;
  using Postings = std::vector<Posting>;  // rows ascending

  std::uint32_t find(std::string_view word, std::uint64_t hash) const;
  std::uint32_t find_or_add(std::string_view word);
  void grow();

  // Open-addressing term table; term strings live in one arena.
  std::vector<Slot> slots_;
  std::string arena_;
  std::vector<std::uint32_t> term_starts_;  // term i spans arena_[starts[i], starts[i + 1])
  std::vector<Postings> postings_;
  // Per term, the last row that used it and where that row counts it in
  // `row_terms_`, so adding a row touches each posting list once.
  std::vector<std::uint32_t> last_row_;
  std::vector<std::uint32_t> row_slot_;
  struct TermCount {
    std::uint32_t term;
    std::uint32_t count;
  };
  std::vector<TermCount> row_terms_;  // the words of the row being added
  std::vector<std::uint32_t> lengths_;  // words per row
  std::vector<std::uint8_t> removed_;   // one flag per row
  std::size_t live_rows_ = 0;
  std::uint64_t live_length_ = 0;       // words in the rows not removed
};

namespace detail {
// The code point at text[i] (advancing i), or a negative value for ill-formed UTF-8.
std::int32_t next_code_point(std::string_view text, std::size_t& i);
bool is_word_code_point(std::int32_t c);
void append_folded(std::string& word, std::int32_t c);
}  // namespace detail

template <class Emit>
void for_each_word(std::string_view text, Emit&& emit) {
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // ASCII fast path
      ++i;
      if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
        word += static_cast<char>(b);
      } else if (b >= 'A' && b <= 'Z') {
        word += static_cast<char>(b - 'A' + 'a');
      } else if (!word.empty()) {
        emit(std::string_view(word));
        word.clear();
      }
      continue;
    }
    const std::int32_t c = detail::next_code_point(text, i);
    if (detail::is_word_code_point(c)) {
      detail::append_folded(word, c);
    } else if (!word.empty()) {
      emit(std::string_view(word));
      word.clear();
    }
  }
  if (!word.empty()) emit(std::string_view(word));
}

}  // namespace tovik::vecdb

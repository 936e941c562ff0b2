#include "tovik/vecdb/text_index.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace tovik::vecdb {

namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// FNV-1a, then a final mix so that the low bits used for slots are well spread.
std::uint64_t hash_word(std::string_view word) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : word) h = (h ^ c) * 0x100000001b3ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

namespace detail {

std::int32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto offset = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(bytes, offset, static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(offset);
  return c;
}

bool is_word_code_point(std::int32_t c) {
  if (c < 0) return false;  // ill-formed UTF-8 separates words
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0;
}

void append_folded(std::string& word, std::int32_t c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, u_foldCase(c, U_FOLD_CASE_DEFAULT), error);
  if (!error) word.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace detail

std::uint32_t TextIndex::find(std::string_view word, std::uint64_t hash) const {
  if (slots_.empty()) return kNoTerm;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.term == kNoTerm) return kNoTerm;
    if (slot.hash == hash) {
      const std::uint32_t start = term_starts_[slot.term];
      if (std::string_view(arena_).substr(start, term_starts_[slot.term + 1] - start) == word) return slot.term;
    }
  }
}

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
  if ((postings_.size() + 1) * 2 > slots_.size()) grow();  // keep the table at most half full
  const auto term = static_cast<std::uint32_t>(postings_.size());
  if (term_starts_.empty()) term_starts_.push_back(0);
  arena_.append(word);
  term_starts_.push_back(static_cast<std::uint32_t>(arena_.size()));
  postings_.emplace_back();
  last_row_.push_back(kNoTerm);
  row_slot_.push_back(0);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].term != kNoTerm) at = (at + 1) & mask;
  slots_[at] = Slot{hash, term};
  return term;
}

void TextIndex::add(std::string_view text) {
  const auto row = static_cast<std::uint32_t>(lengths_.size());
  std::uint32_t length = 0;
  row_terms_.clear();
  for_each_word(text, [&](std::string_view word) {
    ++length;
    const std::uint32_t term = find_or_add(word);
    if (last_row_[term] == row) {
      ++row_terms_[row_slot_[term]].count;
    } else {
      last_row_[term] = row;
      row_slot_[term] = static_cast<std::uint32_t>(row_terms_.size());
      row_terms_.push_back({term, 1});
    }
  });
  for (const TermCount& entry : row_terms_) postings_[entry.term].push_back({row, entry.count});
  lengths_.push_back(length);
  removed_.push_back(0);
  ++live_rows_;
  live_length_ += length;
}

void TextIndex::remove(std::size_t row) {
  if (removed_[row]) return;
  removed_[row] = 1;
  --live_rows_;
  live_length_ -= lengths_[row];
}

std::vector<TextIndex::Match> TextIndex::best(std::string_view query, std::size_t limit) const {
  const std::size_t rows = size();
  if (live_rows_ == 0 || limit == 0) return {};
  std::vector<std::uint32_t> query_terms;
  for_each_word(query, [&](std::string_view word) {
    if (const std::uint32_t term = find(word, hash_word(word)); term != kNoTerm) query_terms.push_back(term);
  });
  std::sort(query_terms.begin(), query_terms.end());
  query_terms.erase(std::unique(query_terms.begin(), query_terms.end()), query_terms.end());
  if (query_terms.empty()) return {};

  const auto live = static_cast<double>(live_rows_);
  const double average_length = std::max(1.0, static_cast<double>(live_length_) / live);
  const auto length_factor = static_cast<float>(kK1 * kB / average_length);
  const auto base = static_cast<float>(kK1 * (1.0 - kB));
  std::vector<float> scores(rows, 0.0f);
  for (const std::uint32_t term : query_terms) {
    const Postings& list = postings_[term];
    const double df = std::min(static_cast<double>(list.size()), live);
    const double idf = std::log(1.0 + (live - df + 0.5) / (df + 0.5));
    const auto weight = static_cast<float>(idf * (kK1 + 1.0));
    for (const Posting& posting : list) {
      const auto tf = static_cast<float>(posting.count);
      scores[posting.row] += weight * tf / (tf + base + length_factor * static_cast<float>(lengths_[posting.row]));
    }
  }

  // A heap whose front is the worst match kept so far (lowest score, then latest row).
  auto worse = [](const Match& a, const Match& b) { return a.score != b.score ? a.score > b.score : a.row < b.row; };
  std::vector<Match> heap;
  heap.reserve(std::min(limit, live_rows_) + 1);
  for (std::size_t row = 0; row < rows; ++row) {
    const double score = scores[row];
    if (score <= 0.0 || removed_[row]) continue;
    if (heap.size() < limit) {
      heap.push_back({row, score});
      std::push_heap(heap.begin(), heap.end(), worse);
    } else if (score > heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.back() = {row, score};
      std::push_heap(heap.begin(), heap.end(), worse);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), worse);
  return heap;
}

}  // namespace tovik::vecdb

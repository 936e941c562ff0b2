/*
 * Answers searches over rows from two layers, a base viewed inside a mapped index file and newer
 * rows in memory, and merges both into a fresh file. adopt checks a file before swapping it in;
 * append and change then touch only the newer rows and the removal flags, since the base is not
 * written to. Searches hand both layers to one ranking step, so their rows compete directly. write
 * walks the live rows in row-id order and numbers them anew. In both parts delta_rowids_ runs
 * parallel to the rows of delta_, while delta_row_of_ finds the current one for a row id, so the
 * three must change together.
 */
#include "tovik/vecdb/table_parts.h"

#include <algorithm>
#include <bit>
#include <string>

#include "tovik/util/parallel.h"

namespace tovik::vecdb::detail {

namespace {

// Sections and counts of a matrix file.
enum MatrixSection : std::size_t { kRowIds = 0, kMatrix = 1 };
enum MatrixCount : std::size_t { kMatrixRows = 0, kDimension = 1 };
// Sections and counts of a postings file.
enum PostingsSection : std::size_t {
  kTextRowIds = 0,
  kLengths = 1,
  kSlots = 2,
  // Holds one entry more than there are terms, so that term t ends where entry t + 1 begins;
  // kOffsets is laid out the same way.
  kTermStarts = 3,
  kOffsets = 4,
  kPostings = 5,
  kArena = 6
};
enum PostingsCount : std::size_t { kTextRows = 0, kTerms = 1, kTotalLength = 2 };

// Stands for an old row that gets no new number in TextPart::write, so real row numbers have to
// stay below it.
constexpr std::uint32_t kNoRow = 0xFFFFFFFF;
// Rows a query scans on one thread before another thread pays for itself.
constexpr std::size_t kRowsPerScanThread = 32768;

// Where `rid` is in the ascending `rowids`, or nullopt.
std::optional<std::size_t> find_row(std::span<const std::int64_t> rowids, std::int64_t rid) {
  // The binary search relies on strictly ascending row ids, which adopt checks before it accepts a
  // file.
  const auto at = std::lower_bound(rowids.begin(), rowids.end(), rid);
  if (at == rowids.end() || *at != rid) return std::nullopt;
  return static_cast<std::size_t>(at - rowids.begin());
}

bool ascending(std::span<const std::int64_t> rowids) {
  // Equal neighbours count as a failure too: 3, 5, 5 is rejected, because a row id may occur only
  // once in a base.
  return std::adjacent_find(rowids.begin(), rowids.end(), std::greater_equal<>()) == rowids.end();
}

template <class T>
bool non_decreasing(std::span<const T> values) {
  // Equal neighbours pass here, since a term without postings has the same start and end offset.
  return std::adjacent_find(values.begin(), values.end(), std::greater<>()) == values.end();
}

// A row of the merged, row-id ordered view: from the base (`delta` false) or the newer rows.
struct Source {
  std::int64_t rid;
  bool delta;
  // Position within its own layer, not within the merged order.
  std::size_t row;
};

// The live rows of a base and of the newer rows, in row-id order.
std::vector<Source> merged_rows(std::span<const std::int64_t> base_rowids, const RemovedRows& removed,
                                std::span<const std::int64_t> delta_rowids, std::span<const std::uint8_t> delta_removed) {
  std::vector<Source> newer;
  for (std::size_t row = 0; row < delta_rowids.size(); ++row) {
    if (!delta_removed[row]) newer.push_back({delta_rowids[row], true, row});
  }
  // The newer rows are not in row-id order by themselves: change appends a replaced base row under
  // its old, smaller id.
  std::sort(newer.begin(), newer.end(), [](const Source& a, const Source& b) { return a.rid < b.rid; });
  std::vector<Source> out;
  out.reserve(base_rowids.size() - removed.count + newer.size());
  std::size_t next = 0;
  for (std::size_t row = 0; row < base_rowids.size(); ++row) {
    // A replaced row is flagged here and present in `newer`, so it comes out once, at the place
    // its id gives it.
    if (removed.count && removed.flags[row]) continue;
    while (next < newer.size() && newer[next].rid < base_rowids[row]) out.push_back(newer[next++]);
    out.push_back({base_rowids[row], false, row});
  }
  while (next < newer.size()) out.push_back(newer[next++]);
  return out;
}

std::vector<std::int64_t> rowids_of(const std::vector<Source>& rows) {
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (const auto& source : rows) out.push_back(source.rid);
  return out;
}

}  // namespace

// The base spans point into the mapped file, so they are emptied together with it. The load state
// goes back to version -1, which means nothing is loaded.
void VectorPart::reset(std::size_t dimension) {
  dimension_ = dimension;
  file_.reset();
  base_rowids_ = {};
  base_matrix_ = {};
  removed_.reset(0);
  delta_ = FlatIndex(dimension);
  delta_rowids_.clear();
  delta_row_of_.clear();
  state = LoadState{};
}

// All checks come before the first change, so a refused file leaves the part as it was. The size
// comparison must precede the look at rowids.back(), which needs a non-empty section.
bool VectorPart::adopt(index_file::Mapped file) {
  const auto rows = file.count(kMatrixRows);
  const auto rowids = file.section<std::int64_t>(kRowIds);
  const auto matrix = file.section<float>(kMatrix);
  if (file.count(kDimension) != dimension_ || rowids.size() != rows || matrix.size() != rows * dimension_ ||
      !ascending(rowids) || (rows && rowids.back() > file.stamp().max_rid)) {
    return false;
  }
  const std::size_t dimension = dimension_;
  reset(dimension);
  // Set after reset, which clears the state.
  state = LoadState{file.stamp().version, file.stamp().base_version, file.stamp().max_rid};
  file_ = std::move(file);
  base_rowids_ = file_->section<std::int64_t>(kRowIds);
  base_matrix_ = file_->section<float>(kMatrix);
  removed_.reset(base_rowids_.size());
  return true;
}

// The index is read before the vector is added: with three rows held, the new one becomes row 3.
void VectorPart::append(std::int64_t rid, std::span<const float> vector) {
  delta_row_of_[rid] = delta_.size();
  delta_.append(vector);
  delta_rowids_.push_back(rid);
}

// The newer rows are searched first, because a base row that was replaced lives there while its
// base copy stays flagged. Removing it later therefore cannot bring the base copy back. A vector
// has a fixed size, so a newer row can be overwritten in place.
void VectorPart::change(std::int64_t rid, std::optional<std::span<const float>> now) {
  if (const auto found = delta_row_of_.find(rid); found != delta_row_of_.end()) {
    if (now) {
      delta_.assign(found->second, *now);
    } else {
      delta_.remove(found->second);
      delta_row_of_.erase(found);
    }
    return;
  }
  const auto row = find_row(base_rowids_, rid);
  if (!row || removed_.flags[*row]) return;  // never held, or gone already
  removed_.mark(*row);
  if (now) append(rid, *now);
}

std::vector<NearestRows::Hit> VectorPart::nearest(std::span<const float> query, std::size_t limit) const {
  // A large base is scanned in slices on several threads, each keeping its
  // own best rows; the order by (distance, row id) makes the merge exact.
  const std::size_t rows = base_rowids_.size();
  // With 100000 rows the quotient is 3, so three slices are used if half_the_cores allows that
  // many. std::clamp needs that upper bound to be at least 1.
  const std::size_t slices =
      std::clamp<std::size_t>(rows / kRowsPerScanThread, 1, util::parallel::half_the_cores());
  // An empty span stands for "nothing removed".
  const std::span<const std::uint8_t> removed =
      removed_.count ? std::span<const std::uint8_t>(removed_.flags) : std::span<const std::uint8_t>();
  std::vector<std::vector<NearestRows::Hit>> found(slices);
  auto scan_slice = [&](std::size_t slice) {
    // Slices share their borders, so no base row is missed or scanned twice: 100000 rows in three
    // slices split at 33333 and 66666.
    const std::size_t begin = rows * slice / slices, end = rows * (slice + 1) / slices;
    NearestRows search(query, limit);
    // An empty span has no part starting at a later `begin`, so it is passed on whole.
    search.scan(base_matrix_.data() + begin * dimension_, end - begin, base_rowids_.subspan(begin, end - begin),
                removed.empty() ? removed : removed.subspan(begin, end - begin));
    // Only one slice takes the newer rows, or they would turn up several times in the merged
    // result.
    if (slice == 0) search.scan(delta_.data(), delta_.size(), delta_rowids_, delta_.removed_flags());
    // Threads write to different elements of `found`, whose size is fixed beforehand, so no lock
    // is needed.
    found[slice] = search.take();
  };
  util::parallel::on_threads(static_cast<unsigned>(slices), scan_slice);
  if (slices == 1) return std::move(found[0]);
  std::vector<NearestRows::Hit> all;
  for (auto& part : found) all.insert(all.end(), part.begin(), part.end());
  // A row among the best overall is also among the best of its slice, so the slices' lists are
  // enough. Fewer than `limit` hits may exist, hence the minimum.
  const auto cut = std::min(limit, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut), all.end(),
                    [](const NearestRows::Hit& a, const NearestRows::Hit& b) {
                      // Equal distances are settled by the smaller row id, which keeps the answer
                      // independent of the number of slices.
                      return a.distance != b.distance ? a.distance < b.distance : a.key < b.key;
                    });
  all.resize(cut);
  return all;
}

void VectorPart::write(const std::filesystem::path& path, const index_file::Stamp& stamp) const {
  const auto rows = merged_rows(base_rowids_, removed_, delta_rowids_, delta_.removed_flags());
  const auto rowids = rowids_of(rows);
  const std::size_t row_bytes = dimension_ * sizeof(float);
  // The order follows MatrixSection. The matrix is handed over row by row from whichever layer
  // holds it, which avoids a merged copy in memory; its declared size must equal the bytes sent to
  // the sink.
  const index_file::Section sections[] = {
      index_file::section_of(std::span<const std::int64_t>(rowids)),
      {rows.size() * row_bytes, [&](const index_file::ByteSink& sink) {
         for (const auto& source : rows) {
           const float* data = source.delta ? delta_.data() + source.row * dimension_
                                            : base_matrix_.data() + source.row * dimension_;
           sink(std::as_bytes(std::span<const float>(data, dimension_)));
         }
       }}};
  index_file::write(path, index_file::Kind::Matrix, stamp, {rows.size(), dimension_}, sections);
}

// With offsets 0, 3, 5, term 1 owns postings 3 and 4. Without a base the slot table is empty, so
// the lookup ends in kNoTerm before any offset is read.
std::span<const Posting> TextPart::Base::postings_of(std::string_view word, std::uint64_t hash) const {
  const std::uint32_t term = find_term(slots, arena, term_starts, word, hash);
  if (term == kNoTerm) return {};
  return postings.subspan(offsets[term], offsets[term + 1] - offsets[term]);
}

void TextPart::reset() {
  file_.reset();
  base_ = Base{};
  removed_.reset(0);
  removed_length_ = 0;
  delta_ = TextIndex();
  delta_rowids_.clear();
  delta_row_of_.clear();
  state = LoadState{};
}

// Builds the views in a local Base first and replaces the current one only after the checks, so a
// refused file changes nothing.
bool TextPart::adopt(index_file::Mapped file) {
  Base base;
  base.rowids = file.section<std::int64_t>(kTextRowIds);
  base.lengths = file.section<std::uint32_t>(kLengths);
  base.slots = file.section<TermSlot>(kSlots);
  base.term_starts = file.section<std::uint32_t>(kTermStarts);
  base.offsets = file.section<std::uint64_t>(kOffsets);
  base.postings = file.section<Posting>(kPostings);
  const auto arena = file.section<char>(kArena);
  base.arena = std::string_view(arena.data(), arena.size());
  base.total_length = file.count(kTotalLength);
  const auto rows = file.count(kTextRows);
  const auto terms = file.count(kTerms);
  // The size checks come first because front() and back() need non-empty arrays. Starting at 0,
  // ending at the array's size and not decreasing together keep each term's range inside the arena
  // or the postings. The slot count must be a power of two because find_term masks the hash, and
  // twice the terms leaves free slots to end its probing.
  const bool fits =
      base.rowids.size() == rows && base.lengths.size() == rows && base.term_starts.size() == terms + 1 &&
      base.offsets.size() == terms + 1 && base.offsets.front() == 0 && base.offsets.back() == base.postings.size() &&
      base.term_starts.front() == 0 && base.term_starts.back() == base.arena.size() &&
      std::has_single_bit(base.slots.size()) && base.slots.size() >= terms * 2 && ascending(base.rowids) &&
      (rows == 0 || base.rowids.back() <= file.stamp().max_rid) &&
      non_decreasing(base.offsets) && non_decreasing(base.term_starts) &&
      std::all_of(base.slots.begin(), base.slots.end(), [&](const TermSlot& slot) {
        // Keeps starts[term + 1] within the array when find_term reads it.
        return slot.term == kNoTerm || slot.term < terms;
      });
  if (!fits) return false;
  reset();
  state = LoadState{file.stamp().version, file.stamp().base_version, file.stamp().max_rid};
  file_ = std::move(file);
  base_ = base;
  removed_.reset(rows);
  return true;
}

void TextPart::append(std::int64_t rid, std::string_view text) {
  delta_row_of_[rid] = delta_.size();
  delta_.add(text);
  delta_rowids_.push_back(rid);
}

// Unlike a vector, a changed text is not overwritten: its old postings sit in the lists of its old
// words. The old row is flagged and the text gets a new row number, so repeated edits make delta_
// grow.
void TextPart::change(std::int64_t rid, std::optional<std::string_view> now) {
  if (const auto found = delta_row_of_.find(rid); found != delta_row_of_.end()) {
    delta_.remove(found->second);  // a replaced row comes back as a new one
    delta_row_of_.erase(found);
    if (now) append(rid, *now);
    return;
  }
  const auto row = find_row(base_.rowids, rid);
  if (!row || removed_.flags[*row]) return;
  removed_.mark(*row);
  // Keeps the live length available without a scan: a total of 500 less a removed row of 20 words
  // gives 480. The flag check above prevents subtracting a row twice.
  removed_length_ += base_.lengths[*row];
  if (now) append(rid, *now);
}

std::uint64_t TextPart::base_live_length() const { return base_.total_length - removed_length_; }

// bm25_best adds up the row counts and lengths of both blocks, so word weights are those of the
// whole table and scores from the two are comparable.
std::vector<KeyedMatch> TextPart::best(std::string_view query, std::size_t limit) const {
  TextBlock base;
  base.postings = [this](std::string_view word, std::uint64_t hash) { return base_.postings_of(word, hash); };
  base.lengths = base_.lengths;
  // Left empty when nothing is removed, which lets bm25_best count matching rows by list size
  // alone.
  if (removed_.count) base.removed = removed_.flags;
  base.keys = base_.rowids;
  base.live_rows = base_.rowids.size() - removed_.count;
  base.live_length = base_live_length();
  const TextBlock blocks[] = {std::move(base), delta_.block(delta_rowids_)};
  return bm25_best(blocks, query, limit);
}

void TextPart::write(const std::filesystem::path& path, const index_file::Stamp& stamp) const {
  const auto rows = merged_rows(base_.rowids, removed_, delta_rowids_, delta_.removed_flags());
  const auto rowids = rowids_of(rows);
  // Maps from old row numbers to new ones. If base ids are 10, 20, 30 and 20 was replaced by newer
  // row 0, base_new becomes 0, kNoRow, 2 and delta_new becomes 1.
  std::vector<std::uint32_t> base_new(base_.rowids.size(), kNoRow), delta_new(delta_.size(), kNoRow);
  std::vector<std::uint32_t> lengths;
  lengths.reserve(rows.size());
  std::uint64_t total_length = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& source = rows[i];
    (source.delta ? delta_new : base_new)[source.row] = static_cast<std::uint32_t>(i);
    const std::uint32_t length = source.delta ? delta_.lengths()[source.row] : base_.lengths[source.row];
    lengths.push_back(length);
    total_length += length;
  }

  // Terms: the base's in their order, then those only the newer rows use.
  const std::size_t base_terms = base_.term_starts.empty() ? 0 : base_.term_starts.size() - 1;
  auto base_word = [&](std::size_t t) {
    return base_.arena.substr(base_.term_starts[t], base_.term_starts[t + 1] - base_.term_starts[t]);
  };
  // Base terms keep their numbers and new words are added behind them. For base words "cat", "dog"
  // and newer words "dog", "fox" the result is kNoTerm, 0, 1.
  std::vector<std::uint32_t> delta_of(base_terms, kNoTerm);  // per term, the newer rows' term
  for (std::uint32_t d = 0; d < delta_.terms(); ++d) {
    const auto word = delta_.term(d);
    const std::uint32_t t = find_term(base_.slots, base_.arena, base_.term_starts, word, hash_word(word));
    if (t == kNoTerm) {
      delta_of.push_back(d);
    } else {
      delta_of[t] = d;
    }
  }
  // Terms are kept even if all their rows are gone; they get an empty postings range.
  const std::size_t terms = delta_of.size();
  auto word_of = [&](std::size_t t) { return t < base_terms ? base_word(t) : delta_.term(delta_of[t]); };

  // For "cat" and "horse" the starts are 0, 3, 8.
  std::vector<std::uint32_t> term_starts{0};
  std::string arena;
  for (std::size_t t = 0; t < terms; ++t) {
    arena += word_of(t);
    term_starts.push_back(static_cast<std::uint32_t>(arena.size()));
  }
  // The size meets adopt's demands, a power of two and at least twice the terms: 600 terms give
  // 2048 slots.
  std::vector<TermSlot> slots(std::max<std::size_t>(1024, std::bit_ceil(terms * 2)));
  const std::size_t mask = slots.size() - 1;
  for (std::size_t t = 0; t < terms; ++t) {
    const std::uint64_t hash = hash_word(word_of(t));
    // Must probe as find_term does, or words stored here would not be found.
    std::size_t at = hash & mask;
    while (slots[at].term != kNoTerm) at = (at + 1) & mask;
    slots[at] = TermSlot{hash, static_cast<std::uint32_t>(t), 0};
  }

  // One term's live postings, renumbered and in row order.
  std::vector<Posting> list;
  // Returns the shared `list`, so a result holds only until the next call.
  auto postings_of = [&](std::size_t t) -> const std::vector<Posting>& {
    list.clear();
    if (t < base_terms) {
      for (std::size_t i = base_.offsets[t]; i < base_.offsets[t + 1]; ++i) {
        const Posting& posting = base_.postings[i];
        // Base postings need no sort: renumbering keeps the base rows in their relative order.
        if (base_new[posting.row] != kNoRow) list.push_back({base_new[posting.row], posting.count});
      }
    }
    const std::size_t from_base = list.size();
    if (delta_of[t] != kNoTerm) {
      for (const Posting& posting : delta_.postings(delta_of[t])) {
        if (delta_new[posting.row] != kNoRow) list.push_back({delta_new[posting.row], posting.count});
      }
      const auto by_row = [](const Posting& a, const Posting& b) { return a.row < b.row; };
      // Newer postings follow the order of arrival, which can differ from row-id order, so they
      // are sorted before the merge.
      std::sort(list.begin() + static_cast<std::ptrdiff_t>(from_base), list.end(), by_row);
      std::inplace_merge(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(from_base), list.end(), by_row);
    }
    return list;
  };
  std::vector<std::uint64_t> offsets{0};
  offsets.reserve(terms + 1);
  // This pass only counts, because the postings section's size is needed before its bytes are
  // sent. The lists are built again while writing, so they are not all in memory at once.
  for (std::size_t t = 0; t < terms; ++t) offsets.push_back(offsets.back() + postings_of(t).size());

  // The order follows PostingsSection, which adopt uses to find the arrays.
  const index_file::Section sections[] = {
      index_file::section_of(std::span<const std::int64_t>(rowids)),
      index_file::section_of(std::span<const std::uint32_t>(lengths)),
      index_file::section_of(std::span<const TermSlot>(slots)),
      index_file::section_of(std::span<const std::uint32_t>(term_starts)),
      index_file::section_of(std::span<const std::uint64_t>(offsets)),
      {offsets.back() * sizeof(Posting),
       [&](const index_file::ByteSink& sink) {
         for (std::size_t t = 0; t < terms; ++t) sink(std::as_bytes(std::span<const Posting>(postings_of(t))));
       }},
      index_file::section_of(std::span<const char>(arena.data(), arena.size()))};
  index_file::write(path, index_file::Kind::Postings, stamp, {rows.size(), terms, total_length}, sections);
}

}  // namespace tovik::vecdb::detail

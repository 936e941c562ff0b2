/*
 * Turns a text into a signed sum of hashed features in a fixed number of slots, then scales that
 * sum to unit length. In embed_text, runs splits and folds the text, Tally counts the distinct
 * words and pairs, and add_feature puts each feature's weight into one slot of the accumulator.
 * embed does this once per text, and nothing is carried over from one text to the next.
 */
#include "tovik/embedders/hashed_embedder.h"

#include "tovik/util/text.h"

#include <unicode/uchar.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace tovik::embedders {
namespace {

using Accumulator = std::array<double, HashedEmbedder::DIMENSION>;

// The kind is hashed ahead of the content, so the word "abc" and the gram "abc" count as two
// different features.
constexpr char32_t kWordFeature = U'w';
constexpr char32_t kPairFeature = U'b';
constexpr char32_t kGramFeature = U'c';
constexpr char32_t kEmptyFeature = U'e';
constexpr double kPairWeight = 0.5;
constexpr std::size_t kMinGram = 3;
constexpr std::size_t kMaxGram = 5;

// 64-bit FNV-1a over code points (four bytes each, low byte first), then the
// splitmix64 finaliser so that every bit of the result depends on every input.
class FeatureHash {
 public:
  explicit FeatureHash(char32_t kind) { add(kind); }
  void add(char32_t cp) {
    for (int shift = 0; shift < 32; shift += 8) {
      h_ ^= (cp >> shift) & 0xFF;
      h_ *= 0x100000001B3ULL;
    }
  }
  void add(std::u32string_view cps) {
    for (const char32_t cp : cps) add(cp);
  }
  std::uint64_t finish() const {
    std::uint64_t z = h_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t h_ = 0xCBF29CE484222325ULL;
};

void add_feature(Accumulator& acc, const FeatureHash& feature, double weight) {
  const std::uint64_t h = feature.finish();
  // The remainder picks the slot and bit 63 the sign, so features that share a slot may cancel as
  // well as add up. A hash of 385 adds its weight to slot 1.
  acc[h % acc.size()] += (h >> 63) ? -weight : weight;
}

bool is_word_char(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool is_space_char(char32_t cp) { return util::text::is_space(cp); }

// Case-folded runs of code points for which `inside` holds.
template <class Inside>
std::vector<std::u32string> runs(const std::u32string& cps, Inside inside) {
  std::vector<std::u32string> out;
  std::u32string current;
  for (const char32_t cp : cps) {
    if (inside(cp)) {
      current += static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next run starts.
      current.clear();
    }
  }
  // A run that reaches the end of the text has no separator after it to close it.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Distinct items in order of first occurrence, with their counts: a fixed order
// keeps the floating-point sums, and so the vectors, identical everywhere.
template <class Key>
struct Tally {
  std::vector<Key> items;
  std::vector<int> counts;
  std::unordered_map<Key, std::size_t> index;

  void add(const Key& key) {
    // emplace leaves a known key alone and returns its entry, so the position stored is that of
    // the key's first occurrence.
    const auto [it, inserted] = index.emplace(key, items.size());
    if (inserted) {
      items.push_back(key);
      counts.push_back(1);
    } else {
      ++counts[it->second];
    }
  }
};

// Counts start at 1, which gives weight 1; a count of 3 gives about 2.10, so repeats add ever
// less.
double tf_weight(int count) { return 1.0 + std::log(static_cast<double>(count)); }

}  // namespace

core::Vector HashedEmbedder::embed_text(std::string_view text) {
  const std::u32string cps = util::text::to_code_points(text);
  std::vector<std::u32string> words = runs(cps, is_word_char);
  if (words.empty()) words = runs(cps, [](char32_t cp) { return !is_space_char(cp); });

  Accumulator acc{};
  Tally<std::u32string> unigrams;
  for (const auto& w : words) unigrams.add(w);
  for (std::size_t i = 0; i < unigrams.items.size(); ++i) {
    const std::u32string& word = unigrams.items[i];
    const double weight = tf_weight(unigrams.counts[i]);
    FeatureHash whole(kWordFeature);
    whole.add(word);
    add_feature(acc, whole, weight);

    // The frame lets even a one-letter word yield a gram. "cat" becomes "<cat>" with 3 + 2 + 1 = 6
    // grams, each weighing the word's weight divided by the square root of 6.
    const std::u32string framed = U"<" + word + U">";
    std::size_t grams = 0;
    // The size is compared first because the subtraction is unsigned and would wrap for a short
    // word.
    for (std::size_t n = kMinGram; n <= kMaxGram; ++n) grams += framed.size() >= n ? framed.size() - n + 1 : 0;
    if (grams == 0) continue;
    const double gram_weight = weight / std::sqrt(static_cast<double>(grams));
    for (std::size_t n = kMinGram; n <= kMaxGram; ++n) {
      for (std::size_t at = 0; at + n <= framed.size(); ++at) {
        FeatureHash gram(kGramFeature);
        gram.add(std::u32string_view(framed).substr(at, n));
        add_feature(acc, gram, gram_weight);
      }
    }
  }

  Tally<std::u32string> pairs;
  // Written as i + 1 because words.size() - 1 would wrap when there are no words.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    std::u32string key = words[i];
    // The separator keeps "ab c" and "a bc" apart, which would otherwise both give "abc".
    key += U'\0';
    key += words[i + 1];
    pairs.add(key);
  }
  for (std::size_t i = 0; i < pairs.items.size(); ++i) {
    FeatureHash pair(kPairFeature);
    pair.add(pairs.items[i]);
    add_feature(acc, pair, kPairWeight * tf_weight(pairs.counts[i]));
  }

  double norm = 0.0;
  for (const double v : acc) norm += v * v;
  if (norm == 0.0) {  // nothing to hash, or features that cancelled out exactly
    acc = {};
    add_feature(acc, FeatureHash(kEmptyFeature), 1.0);
    norm = 1.0;
  }
  norm = std::sqrt(norm);
  core::Vector out(acc.size());
  for (std::size_t i = 0; i < acc.size(); ++i) out[i] = static_cast<float>(acc[i] / norm);
  return out;
}

std::vector<core::Vector> HashedEmbedder::embed(const std::vector<std::string>& texts) {
  std::vector<core::Vector> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(embed_text(text));
  return out;
}

}  // namespace tovik::embedders

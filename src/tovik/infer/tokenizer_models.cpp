// The three token models of tokenizer.json: WordPiece, Unigram and BPE.

#include "tovik/infer/tokenizer_parts.h"
#include "tovik/infer/unicode_chars.h"
#include "tovik/util/text.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>
#include <map>
#include <queue>
#include <unordered_map>

namespace tovik::infer {
namespace {

using nlohmann::json;

// Heterogeneous lookup: find by string_view without building a string.
struct TextHash {
  using is_transparent = void;
  // Stored strings convert to string_view, so keys and probes hash alike, as transparent lookup
  // requires. The map's std::equal_to<> is the other half of it.
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, TokenIdValue, TextHash, std::equal_to<>>;

// The view need not outlive the call, and an absent token gives an empty optional, so callers
// choose their own fallback.
std::optional<TokenIdValue> lookup(const Vocab& vocab, std::string_view token) {
  auto it = vocab.find(token);
  if (it == vocab.end()) return std::nullopt;
  return it->second;
}

Vocab vocab_from_object(const json& object) {
  Vocab vocab;
  vocab.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) vocab.emplace(it.key(), it.value().get<TokenIdValue>());
  return vocab;
}

// Byte 0x0A gives "<0x0A>": two upper-case hex digits, six characters and the terminator, which
// fit the buffer.
std::string byte_token(unsigned char byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "<0x%02X>", byte);
  return buffer;
}

// The ids of the byte tokens "<0xNN>" spelling `piece`, when the vocabulary has all of them.
std::optional<std::vector<TokenIdValue>> byte_fallback_ids(const Vocab& vocab, std::string_view piece) {
  std::vector<TokenIdValue> ids;
  // Works on bytes, not code points: "é" is C3 A9 in UTF-8 and needs both "<0xC3>" and "<0xA9>".
  // If one is absent the ids gathered so far are dropped, so a piece is never half spelled.
  for (unsigned char b : piece) {
    auto id = lookup(vocab, byte_token(b));
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// Length in bytes of the code point starting at `pos`.
std::size_t char_length_at(std::string_view text, std::size_t pos) {
  // unicode::next moves the position it is given, so a copy is advanced and the distance measured.
  std::size_t next = pos;
  unicode::next(text, next);
  return next - pos;
}

// Greedy longest match from the left. With "un", "##aff" and "##able" in the vocabulary,
// "unaffable" first shrinks to "un", then the rest "##affable" shrinks to "##aff", and "##able"
// matches whole.
class WordPiece final : public TokenModel {
 public:
  explicit WordPiece(const json& spec)
      : vocab_(vocab_from_object(spec.at("vocab"))),
        prefix_(spec.value("continuing_subword_prefix", "##")),
        max_chars_(spec.value("max_input_chars_per_word", std::size_t{100})) {
    const std::string unk = spec.value("unk_token", "[UNK]");
    auto id = lookup(vocab_, unk);
    // Checked at load, so tokenize has an unknown id to fall back on.
    if (!id) throw TokenizerFormatError("WordPiece unk_token '" + unk + "' is not in the vocabulary");
    unk_id_ = *id;
  }

  void tokenize(std::string_view word, std::vector<TokenIdValue>& out) const override {
    // The limit counts code points, not bytes. It also bounds the search below, which tries many
    // substrings of a long word.
    if (util::text::cp_length(word) > max_chars_) {
      out.push_back(unk_id_);
      return;
    }
    // `out` already holds the ids of earlier words; the mark shows how far to roll back if this
    // word fails.
    const std::size_t mark = out.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<TokenIdValue> found;
      while (start < end) {
        candidate.clear();
        // Pieces after the first are stored in the vocabulary with the prefix, so the lookup must
        // carry it too.
        if (start > 0) candidate = prefix_;
        candidate.append(word.substr(start, end - start));
        if ((found = lookup(vocab_, candidate))) break;
        // Drop the last code point.
        do {
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      // One part with no match makes the whole word unknown: pieces already written for it are
      // removed and a single unknown id takes their place.
      if (!found) {
        out.resize(mark);
        out.push_back(unk_id_);
        return;
      }
      out.push_back(*found);
      start = end;
    }
  }

  std::optional<TokenIdValue> token_to_id(std::string_view token) const override { return lookup(vocab_, token); }

 private:
  Vocab vocab_;
  std::string prefix_;
  std::size_t max_chars_;
  TokenIdValue unk_id_ = 0;
};

// Picks the split with the highest total score rather than matching greedily, then turns each
// piece into ids by vocabulary, byte tokens or the unknown id, in that order.
class Unigram final : public TokenModel {
 public:
  explicit Unigram(const json& spec) : byte_fallback_(spec.value("byte_fallback", false)) {
    const json& pieces = spec.at("vocab");
    scores_.reserve(pieces.size());
    double min_score = std::numeric_limits<double>::infinity();
    // The vocabulary is an array of [piece, score] entries, and the position in the array is the
    // id.
    for (std::size_t id = 0; id < pieces.size(); ++id) {
      const auto& entry = pieces[id];
      const std::string piece = entry.at(0).get<std::string>();
      const double score = entry.at(1).get<double>();
      // For a repeated piece emplace keeps the first id, but its score is still pushed below, so
      // scores_ stays indexed by id.
      vocab_.emplace(piece, static_cast<TokenIdValue>(id));
      scores_.push_back(score);
      min_score = std::min(min_score, score);
      max_piece_bytes_ = std::max(max_piece_bytes_, piece.size());
    }
    // An explicit null counts the same as no unknown id.
    if (spec.contains("unk_id") && !spec["unk_id"].is_null()) unk_id_ = spec["unk_id"].get<TokenIdValue>();
    // Ranks an unknown character below the worst piece: a lowest score of -12.5 gives -22.5.
    unk_score_ = (pieces.empty() ? 0.0 : min_score) - 10.0;
  }

  void tokenize(std::string_view text, std::vector<TokenIdValue>& out) const override {
    for (const auto& piece : best_segmentation(text)) {
      // Looked up again by text, because best_segmentation returns strings and a fused unknown run
      // has no id of its own.
      if (auto id = lookup(vocab_, piece)) {
        out.push_back(*id);
        continue;
      }
      if (byte_fallback_) {
        if (auto bytes = byte_fallback_ids(vocab_, piece)) {
          out.insert(out.end(), bytes->begin(), bytes->end());
          continue;
        }
      }
      // A missing unknown id is not an error at load; it throws only when some text needs it.
      if (!unk_id_) throw TokenizerFormatError("Unigram model has no unk_id for '" + piece + "'");
      out.push_back(*unk_id_);
    }
  }

  std::optional<TokenIdValue> token_to_id(std::string_view token) const override { return lookup(vocab_, token); }

 private:
  // The best way found to reach one byte offset: the last piece's id, the total score and where
  // that piece began. An empty starts_at means not reached yet.
  struct Best {
    TokenIdValue id = -1;
    double score = 0.0;
    std::optional<std::size_t> starts_at;
  };

  // Viterbi over code-point boundaries: the highest total score, where a code
  // point no piece covers costs the unknown score; runs of unknowns fuse.
  std::vector<std::string> best_segmentation(std::string_view text) const {
    if (text.empty()) return {};
    // One slot per byte offset, including the end. Only offsets on code-point boundaries are
    // filled in.
    std::vector<Best> best(text.size() + 1);
    best[0].starts_at = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      const double score_here = best[start].score;
      const std::size_t char_len = char_length_at(text, start);
      bool has_single = false;
      std::size_t end = start;
      // No piece is longer than max_piece_bytes_, so longer spans need no lookup. The check inside
      // catches a multi-byte character that steps over the limit.
      while (end < text.size() && end - start < max_piece_bytes_) {
        end += char_length_at(text, end);
        if (end - start > max_piece_bytes_) break;
        if (auto id = lookup(vocab_, text.substr(start, end - start))) {
          const double candidate = score_here + scores_[static_cast<std::size_t>(*id)];
          Best& target = best[end];
          // Take "ab" with scores a = -1, b = -2 and ab = -2.5. Offset 2 first gets -2.5 from
          // start 0; start 1 then offers -3, which loses, so "ab" stays whole. On a tie the
          // earlier start, and so the longer piece, is kept.
          if (!target.starts_at || candidate > target.score) target = {*id, candidate, start};
          if (end - start == char_len) has_single = true;
        }
      }
      // Without this step a character that no piece covers could leave later offsets unreached. It
      // makes the next boundary reachable every time, which the walk back below relies on when it
      // reads starts_at.
      if (!has_single) {
        const double candidate = score_here + unk_score_;
        Best& target = best[start + char_len];
        if (!target.starts_at || candidate > target.score) target = {unk_id_.value_or(-1), candidate, start};
      }
      start += char_len;
    }

    std::vector<std::string> pieces;
    std::string unknown_run;  // reversed order of pieces, so prepend
    for (std::size_t end = text.size(); end > 0;) {
      const Best& node = best[end];
      const std::size_t begin = *node.starts_at;
      const std::string_view piece = text.substr(begin, end - begin);
      // Fusing needs an unknown id; without one, each uncovered character stays a piece of its
      // own.
      if (unk_id_ && node.id == *unk_id_) {
        unknown_run.insert(0, piece);
      } else {
        // The walk goes from the end backwards, so the run lies to the right of this piece and
        // must be stored first; the final reverse then puts both in reading order.
        if (!unknown_run.empty()) pieces.push_back(std::exchange(unknown_run, {}));
        pieces.emplace_back(piece);
      }
      end = begin;
    }
    // Stores a run that reaches back to the start of the text, where no known piece follows to
    // flush it.
    if (!unknown_run.empty()) pieces.push_back(std::move(unknown_run));
    std::reverse(pieces.begin(), pieces.end());
    return pieces;
  }

  Vocab vocab_;
  std::vector<double> scores_;
  std::size_t max_piece_bytes_ = 0;
  std::optional<TokenIdValue> unk_id_;
  double unk_score_ = -10.0;
  bool byte_fallback_;
};

// Splits a word into single characters, then joins neighbouring symbols by the ranked merge table
// until no rule fits.
class Bpe final : public TokenModel {
 public:
  explicit Bpe(const json& spec)
      : vocab_(vocab_from_object(spec.at("vocab"))),
        byte_fallback_(spec.value("byte_fallback", false)),
        fuse_unk_(spec.value("fuse_unk", false)),
        ignore_merges_(spec.value("ignore_merges", false)) {
    // Treats an absent key, a null and any other non-string value as empty.
    auto text_or_empty = [&](const char* key) {
      return spec.contains(key) && spec[key].is_string() ? spec[key].get<std::string>() : std::string();
    };
    prefix_ = text_or_empty("continuing_subword_prefix");
    suffix_ = text_or_empty("end_of_word_suffix");
    if (const std::string unk = text_or_empty("unk_token"); !unk.empty()) {
      unk_id_ = lookup(vocab_, unk);
      if (!unk_id_) throw TokenizerFormatError("BPE unk_token '" + unk + "' is not in the vocabulary");
    }
    const json& merges = spec.at("merges");
    // The position in the list is the rank: earlier merges apply first.
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
      std::string left;
      std::string right;
      // A merge is either a two-element array or one string split at its first space. The array
      // form can hold tokens that contain spaces themselves.
      if (merges[rank].is_array()) {
        left = merges[rank].at(0).get<std::string>();
        right = merges[rank].at(1).get<std::string>();
      } else {
        const std::string line = merges[rank].get<std::string>();
        const auto space = line.find(' ');
        if (space == std::string::npos) throw TokenizerFormatError("BPE merge '" + line + "' is not two tokens");
        left = line.substr(0, space);
        right = line.substr(space + 1);
      }
      const auto left_id = lookup(vocab_, left);
      const auto right_id = lookup(vocab_, right);
      // The right part loses its prefix when joined: with prefix "##", "un" and "##able" give
      // "unable". An empty prefix changes nothing.
      const std::string joined = left + (right.starts_with(prefix_) ? right.substr(prefix_.size()) : right);
      const auto joined_id = lookup(vocab_, joined);
      if (!left_id || !right_id || !joined_id) {
        throw TokenizerFormatError("BPE merge of '" + left + "' and '" + right +
                                   "' uses tokens outside the vocabulary");
      }
      // emplace ignores a repeated pair, so the first and lowest rank stands.
      merges_.emplace(pair_key(*left_id, *right_id), Merge{static_cast<TokenIdValue>(rank), *joined_id});
    }
  }

  void tokenize(std::string_view word, std::vector<TokenIdValue>& out) const override {
    if (word.empty()) return;
    // Looks up the bare word, with no prefix or suffix added, and returns before any merging if it
    // is found.
    if (ignore_merges_) {
      if (auto id = lookup(vocab_, word)) {
        out.push_back(*id);
        return;
      }
    }
    std::vector<TokenIdValue> symbols;
    std::optional<TokenIdValue> pending_unknown;
    std::string piece;
    for (std::size_t start = 0; start < word.size();) {
      const std::size_t end = start + char_length_at(word, start);
      piece.clear();
      // The prefix goes on every character but the first and the suffix on the last. With suffix
      // "</w>", "low" starts as "l", "o", "w</w>".
      if (start > 0) piece = prefix_;
      piece.append(word.substr(start, end - start));
      if (end == word.size()) piece += suffix_;
      start = end;
      if (auto id = lookup(vocab_, piece)) {
        // A held-back unknown id belongs before this character, so it is written first.
        if (pending_unknown) symbols.push_back(*std::exchange(pending_unknown, std::nullopt));
        symbols.push_back(*id);
        continue;
      }
      if (byte_fallback_) {
        if (auto bytes = byte_fallback_ids(vocab_, piece)) {
          symbols.insert(symbols.end(), bytes->begin(), bytes->end());
          continue;
        }
      }
      if (unk_id_) {
        // One unknown id is held back so that a run can fuse. With fuse_unk_ off, the earlier one
        // is written when the next appears, so two unknown characters give two ids; with it on
        // they give one.
        if (pending_unknown && !fuse_unk_) symbols.push_back(*pending_unknown);
        pending_unknown = unk_id_;
      }
    }
    if (pending_unknown) symbols.push_back(*pending_unknown);
    merge_all(symbols);
    out.insert(out.end(), symbols.begin(), symbols.end());
  }

  std::optional<TokenIdValue> token_to_id(std::string_view token) const override { return lookup(vocab_, token); }

 private:
  struct Merge {
    TokenIdValue rank;
    TokenIdValue id;
  };

  // Puts a in the upper 32 bits and b in the lower: 3 and 5 give 12884901893. The cast of b stops
  // a negative value from spreading ones over a's half.
  static std::uint64_t pair_key(TokenIdValue a, TokenIdValue b) {
    return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint32_t>(b);
  }

  // The pointer stays valid because merges_ changes only in the constructor.
  const Merge* find_merge(TokenIdValue a, TokenIdValue b) const {
    auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Applies merges lowest rank first (leftmost among equal ranks) until none applies.
  void merge_all(std::vector<TokenIdValue>& symbols) const {
    // Symbols stay in their slots, linked by index through prev and next, with -1 at either end. A
    // merge writes its result in the left slot and marks the right one removed, so nothing is
    // shifted until the end.
    const std::size_t n = symbols.size();
    if (n < 2) return;
    std::vector<std::ptrdiff_t> prev(n);
    std::vector<std::ptrdiff_t> next(n);
    std::vector<bool> removed(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      prev[i] = static_cast<std::ptrdiff_t>(i) - 1;
      next[i] = i + 1 < n ? static_cast<std::ptrdiff_t>(i + 1) : -1;
    }
    struct Candidate {
      TokenIdValue rank;
      std::size_t pos;
      TokenIdValue id;
      bool operator<(const Candidate& other) const {  // priority_queue pops the largest
        // Reversed on purpose: the lower rank, then the lower position, counts as larger and is
        // popped first.
        return rank != other.rank ? rank > other.rank : pos > other.pos;
      }
    };
    std::priority_queue<Candidate> queue;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (const Merge* m = find_merge(symbols[i], symbols[i + 1])) queue.push({m->rank, i, m->id});
    }
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      // Queue entries are never deleted when a merge makes them outdated, so each is checked when
      // popped.
      if (removed[top.pos] || next[top.pos] < 0) continue;
      const auto right = static_cast<std::size_t>(next[top.pos]);
      // Take a, b, c with merges b+c at rank 0, a+b at rank 1 and a+bc at rank 2. After b+c, the
      // queued a+b entry finds the pair a, bc, whose result differs, and is skipped; the a+bc
      // entry then applies.
      const Merge* current = find_merge(symbols[top.pos], symbols[right]);
      if (current == nullptr || current->id != top.id) continue;  // stale entry
      symbols[top.pos] = top.id;
      removed[right] = true;
      next[top.pos] = next[right];
      if (next[right] >= 0) prev[static_cast<std::size_t>(next[right])] = static_cast<std::ptrdiff_t>(top.pos);
      // A merge creates at most two new pairs, one with each neighbour, so only those are looked
      // up.
      if (prev[top.pos] >= 0) {
        const auto left = static_cast<std::size_t>(prev[top.pos]);
        if (const Merge* m = find_merge(symbols[left], symbols[top.pos])) queue.push({m->rank, left, m->id});
      }
      if (next[top.pos] >= 0) {
        const auto after = static_cast<std::size_t>(next[top.pos]);
        if (const Merge* m = find_merge(symbols[top.pos], symbols[after])) queue.push({m->rank, top.pos, m->id});
      }
    }
    // Moves the surviving symbols to the front in their order. kept never passes i, so nothing is
    // overwritten before it is read.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!removed[i]) symbols[kept++] = symbols[i];
    }
    symbols.resize(kept);
  }

  Vocab vocab_;
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::string prefix_;
  std::string suffix_;
  std::optional<TokenIdValue> unk_id_;
  bool byte_fallback_;
  bool fuse_unk_;
  bool ignore_merges_;
};

}  // namespace

// A type that is given must be one of the three names, or loading fails. When it is missing,
// anything with neither merges nor an array vocabulary goes to WordPiece, whose constructor then
// checks its own fields.
std::unique_ptr<TokenModel> make_token_model(const json& spec) {
  std::string type = spec.value("type", "");
  if (type.empty()) {
    // Older files leave the type out; the layout tells.
    type = spec.contains("merges")                              ? "BPE"
           : spec.contains("vocab") && spec["vocab"].is_array() ? "Unigram"
                                                                : "WordPiece";
  }
  if (type == "WordPiece") return std::make_unique<WordPiece>(spec);
  if (type == "Unigram") return std::make_unique<Unigram>(spec);
  if (type == "BPE") return std::make_unique<Bpe>(spec);
  throw TokenizerFormatError("unsupported model type '" + type + "'");
}

}  // namespace tovik::infer

/*
 * Turns text into token ids in two stages: a cutter splits the bytes into pieces by character
 * class, then each piece is looked up as a whole token or merged by rank. Encoding, counting and
 * the bare piece list share one cutting loop, so they agree on where pieces end. Merge results go
 * through a locked cache, which const calls on one encoding share and update. The rank table comes
 * from a file whose ranks must run from 0 without gaps or repeats, so that an id can index it
 * directly.
 */
#include "tovik/infer/cl100k.h"

#include "tovik/infer/char_classes.h"
#include "tovik/infer/deps_dir.h"
#include "tovik/util/base64.h"
#include "tovik/util/fs.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <sstream>

namespace tovik::infer {
namespace {

// Cuts text the way the encoding's pre-tokeniser pattern does:
//   '(?i:[sdmt]|ll|ve|re) | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N}{1,3}
//   | ' '?[^\s\p{L}\p{N}]+[\r\n]* | \s+$ | \s*[\r\n] | \s+(?!\S) | \s
// tried in that order at each position, with \s the White_Space property.
class PieceCutter {
 public:
  explicit PieceCutter(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(begin_ + text.size()),
        classes_(CharClassTable::instance()) {}

  const unsigned char* begin() const { return begin_; }
  const unsigned char* end() const { return end_; }

  // The end of the piece that starts at `p` (p < end).
  const unsigned char* piece_end(const unsigned char* p) const {
    char32_t c;
    const std::size_t len = decode_utf8_step(p, end_, c);
    // Contractions win over the letter rule: "'sx" is cut after "'s", while "'lx" matches no
    // contraction and becomes one piece below.
    if (c == '\'') {
      if (const unsigned char* e = contraction_end(p + 1)) return e;
    }
    const CharClass cls = classes_.of(c);
    if (cls == CharClass::letter) return skip(p + len, CharClass::letter);
    if (cls == CharClass::number) return skip_numbers(p + len);
    // Lets one space or punctuation mark join the word after it, so " cat" and "(cat" are one
    // piece each. '\r' and '\n' are kept out, so a line break never leads a word.
    if (cls != CharClass::space || (c != '\r' && c != '\n')) {
      // An optional single non-letter, non-digit, non-newline before a letter run.
      if (p + len < end_) {
        char32_t next;
        const std::size_t next_len = decode_utf8_step(p + len, end_, next);
        if (classes_.of(next) == CharClass::letter) return skip(p + len + next_len, CharClass::letter);
      }
    }
    // No letter follows here, as that case has returned above; "!?\n\n" leaves as one piece,
    // newlines included.
    if (cls == CharClass::other) return skip_newlines(skip(p + len, CharClass::other));
    // A space also joins a punctuation run, as in " --", but not a number: " 42" is cut into " "
    // and "42".
    if (c == ' ' && p + 1 < end_) {
      char32_t next;
      const std::size_t next_len = decode_utf8_step(p + 1, end_, next);
      if (classes_.of(next) == CharClass::other) return skip_newlines(skip(p + 1 + next_len, CharClass::other));
    }
    return space_end(p, len);
  }

 private:
  const unsigned char* contraction_end(const unsigned char* q) const {
    // Setting bit 0x20 folds ASCII capitals to lower case. Past the end it gives 0, which matches
    // no letter, so a final apostrophe reads nothing beyond the text.
    auto at = [&](std::size_t i) -> unsigned char { return q + i < end_ ? (q[i] | 0x20) : 0; };
    const unsigned char a = at(0);
    if (a == 's' || a == 'd' || a == 'm' || a == 't') return q + 1;
    if (q + 1 < end_ && q[0] == 0xC5 && q[1] == 0xBF) return q + 2;  // U+017F, a case variant of 's'
    const unsigned char b = at(1);
    if ((a == 'l' && b == 'l') || (a == 'v' && b == 'e') || (a == 'r' && b == 'e')) return q + 2;
    return nullptr;
  }

  // Moves over whole characters of one class and may move by none, since callers have already
  // passed the first one. The loop ends only because each decode step is at least one byte long.
  const unsigned char* skip(const unsigned char* p, CharClass cls) const {
    while (p < end_) {
      char32_t c;
      const std::size_t len = decode_utf8_step(p, end_, c);
      if (classes_.of(c) != cls) break;
      p += len;
    }
    return p;
  }

  const unsigned char* skip_numbers(const unsigned char* p) const {
    // Counting starts at 1 because the caller has already taken the first digit: "12345" becomes
    // "123" and "45".
    for (int taken = 1; taken < 3 && p < end_; ++taken) {
      char32_t c;
      const std::size_t len = decode_utf8_step(p, end_, c);
      if (classes_.of(c) != CharClass::number) break;
      p += len;
    }
    return p;
  }

  const unsigned char* skip_newlines(const unsigned char* p) const {
    while (p < end_ && (*p == '\r' || *p == '\n')) ++p;
    return p;
  }

  // A white-space run starting at `p` whose first character is `first_len` long.
  const unsigned char* space_end(const unsigned char* p, std::size_t first_len) const {
    const unsigned char* last_start = p;       // start of the run's last character
    const unsigned char* after_newline = nullptr;  // just past the run's last \r or \n
    const unsigned char* q = p;
    std::size_t len = first_len;
    // One scan notes both possible cuts, because the run's end decides which applies. In "  \n  x"
    // the cut falls after the newline; the two spaces left over then become " " and " x".
    for (;;) {
      if (*q == '\r' || *q == '\n') after_newline = q + 1;
      last_start = q;
      q += len;
      // Tested before the newline cut, so "\n  " at the end of the text stays one piece.
      if (q >= end_) return end_;  // \s+$
      char32_t c;
      len = decode_utf8_step(q, end_, c);
      if (classes_.of(c) != CharClass::space) break;
    }
    if (after_newline) return after_newline;  // \s*[\r\n]
    if (last_start != p) return last_start;  // \s+(?!\S): leave one space for the next piece
    return q;                                // \s
  }

  const unsigned char* begin_;
  const unsigned char* end_;
  const CharClassTable& classes_;
};

template <class OnPiece>
void for_each_piece(std::string_view text, OnPiece on_piece) {
  const PieceCutter cutter(text);
  const unsigned char* p = cutter.begin();
  // Each piece starts where the last one ended, which is how the pieces cover the text without
  // gaps. Empty text makes no call.
  while (p < cutter.end()) {
    const unsigned char* e = cutter.piece_end(p);
    on_piece(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(e - p)));
    p = e;
  }
}

// Builds a table indexed by rank. Lines may come in any order: the table grows to the highest rank
// met and `seen` marks the filled slots, so gaps can be judged only after the last line.
std::vector<std::string> read_rank_file(const std::filesystem::path& file) {
  std::string content;
  try {
    content = util::fs::read_file(file);
  } catch (const util::fs::FsError&) {
    throw TokenizerDataError("cannot read the cl100k_base rank file " + file.string() +
                             " (run scripts/setup, or set TOVIK_DEPS_DIR to the folder holding tokenizer/)");
  }
  std::istringstream in(std::move(content));
  std::vector<std::string> tokens;
  std::vector<bool> seen;
  std::string line;
  std::string bytes;
  std::size_t line_no = 0;
  auto fail = [&](const std::string& why) {
    return TokenizerDataError("malformed rank file " + file.string() + " line " + std::to_string(line_no) + ": " +
                              why);
  };
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto space = line.find(' ');
    if (space == std::string::npos) throw fail("expected '<base64> <rank>'");
    std::size_t rank = 0;
    const char* rank_begin = line.data() + space + 1;
    const char* rank_end = line.data() + line.size();
    const auto [ptr, ec] = std::from_chars(rank_begin, rank_end, rank);
    // from_chars stops at the first non-digit, so comparing ptr with the end is what rejects
    // "12x"; a number too large for size_t shows up in ec.
    if (ec != std::errc() || ptr != rank_end || rank_begin == rank_end) throw fail("bad rank");
    auto decoded = util::base64::decode(std::string_view(line).substr(0, space));
    if (!decoded || decoded->empty()) throw fail("bad base64");
    bytes = std::move(*decoded);
    // Must come before the resize, or a single huge rank would size the table.
    if (rank >= 1'000'000) throw fail("rank out of range");
    if (rank >= tokens.size()) {
      tokens.resize(rank + 1);
      seen.resize(rank + 1);
    }
    if (seen[rank]) throw fail("rank " + std::to_string(rank) + " given twice");
    seen[rank] = true;
    tokens[rank] = bytes;
  }
  if (tokens.empty()) throw TokenizerDataError("rank file " + file.string() + " holds no tokens");
  // Ranks 0 and 2 alone give three slots with slot 1 unseen, which is reported here.
  for (std::size_t r = 0; r < seen.size(); ++r) {
    if (!seen[r]) throw TokenizerDataError("rank file " + file.string() + " lacks rank " + std::to_string(r));
  }
  return tokens;
}

}  // namespace

// A fixed-size, direct-mapped, sharded cache of merge results; an entry is
// replaced when another piece maps to its slot. Safe to use from many threads.
class Cl100kEncoding::MergeCache {
 public:
  static constexpr std::size_t kMaxPiece = 30;
  static constexpr std::size_t kMaxTokens = 8;

  // The number of tokens of a cached `piece` (copied to out), or 0 when absent.
  std::size_t find(std::string_view piece, std::size_t hash, TokenId* out) {
    // The remainder picks the shard and the quotient the entry: hash 100 gives shard 4, entry 6.
    // `store` must use the same arithmetic, or nothing would be found again.
    Shard& shard = shards_[hash % kShards];
    std::lock_guard lock(shard.mutex);
    const Entry& e = shard.entries[(hash / kShards) % kEntries];
    // The bytes decide a hit, so pieces with equal hashes are not confused. Testing the length
    // first also bounds memcmp, as no stored length exceeds kMaxPiece.
    if (e.length != piece.size() || std::memcmp(e.bytes, piece.data(), piece.size()) != 0) return 0;
    for (std::size_t i = 0; i < e.count; ++i) out[i] = e.tokens[i];
    return e.count;
  }

  void store(std::string_view piece, std::size_t hash, const TokenId* tokens, std::size_t count) {
    // A count of 0 is refused because `find` returns 0 for an absent piece.
    if (piece.size() > kMaxPiece || count > kMaxTokens || count == 0) return;
    Shard& shard = shards_[hash % kShards];
    std::lock_guard lock(shard.mutex);
    Entry& e = shard.entries[(hash / kShards) % kEntries];
    e.length = static_cast<std::uint8_t>(piece.size());
    e.count = static_cast<std::uint8_t>(count);
    std::memcpy(e.bytes, piece.data(), piece.size());
    for (std::size_t i = 0; i < count; ++i) e.tokens[i] = tokens[i];
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kEntries = 2048;
  struct Entry {
    std::uint8_t length = 0;  // 0: a free entry (no cached piece is empty)
    std::uint8_t count = 0;
    char bytes[kMaxPiece];
    TokenId tokens[kMaxTokens];
  };
  // Each shard has its own lock, so threads wait for each other only when their pieces fall in the
  // same shard.
  struct Shard {
    std::mutex mutex;
    Entry entries[kEntries];
  };
  Shard shards_[kShards];
};

std::shared_ptr<const Cl100kEncoding> Cl100kEncoding::load(const std::filesystem::path& ranks_file) {
  std::vector<std::string> tokens = read_rank_file(ranks_file);
  // A table BpeRanks rejects is reported as the same exception type as an unreadable file, with
  // the path added.
  try {
    return std::make_shared<const Cl100kEncoding>(BpeRanks(std::move(tokens)));
  } catch (const std::invalid_argument& e) {
    throw TokenizerDataError("rank file " + ranks_file.string() + " is not a byte-pair table: " + e.what());
  }
}

std::shared_ptr<const Cl100kEncoding> Cl100kEncoding::shared() {
  static std::mutex mutex;
  static std::shared_ptr<const Cl100kEncoding> instance;
  std::lock_guard lock(mutex);
  // `instance` is assigned only after load returns, so a throw leaves it null for the next caller
  // to try again.
  if (!instance) instance = load(default_ranks_path());
  return instance;
}

std::filesystem::path Cl100kEncoding::default_ranks_path() {
  return deps_dir() / "tokenizer" / "cl100k_base.tiktoken";
}

Cl100kEncoding::Cl100kEncoding(BpeRanks ranks)
    : ranks_(std::move(ranks)), cache_(std::make_unique<MergeCache>()) {}

// Defined here because the header only declares MergeCache, and unique_ptr needs the complete type
// to delete it.
Cl100kEncoding::~Cl100kEncoding() = default;

// Tries the cheapest way first: whole token, then cache, then merge. `out` needs room for
// piece.size() tokens, the most a merge can leave. Pieces over kMaxPiece bytes skip the cache,
// which could not hold them.
std::size_t Cl100kEncoding::piece_tokens(std::string_view piece, TokenId* out) const {
  if (const TokenId whole = ranks_.whole_rank(piece); whole != BpeRanks::kNoRank) {
    out[0] = whole;
    return 1;
  }
  if (piece.size() > MergeCache::kMaxPiece) return ranks_.merge(piece, out);
  const std::size_t hash = std::hash<std::string_view>{}(piece);
  if (const std::size_t cached = cache_->find(piece, hash, out)) return cached;
  const std::size_t count = ranks_.merge(piece, out);
  cache_->store(piece, hash, out, count);
  return count;
}

std::vector<TokenId> Cl100kEncoding::encode(std::string_view text) const {
  std::vector<TokenId> out;
  out.reserve(text.size() / 3 + 1);
  for_each_piece(text, [&](std::string_view piece) {
    // Grows by the upper bound, then shrinks to what was written: with 10 ids held and a 5-byte
    // piece giving 2 tokens, the size goes 10, 15, 12.
    const std::size_t before = out.size();
    out.resize(before + piece.size());
    out.resize(before + piece_tokens(piece, out.data() + before));
  });
  return out;
}

std::size_t Cl100kEncoding::count_tokens(std::string_view text) const {
  std::size_t count = 0;
  std::vector<TokenId> long_scratch;
  for_each_piece(text, [&](std::string_view piece) {
    // A piece has at most one token per byte, so 64 slots suffice for 64 bytes; longer pieces
    // share one heap buffer, reused between them.
    if (piece.size() <= 64) {
      TokenId scratch[64];
      count += piece_tokens(piece, scratch);
    } else {
      long_scratch.resize(piece.size());
      count += piece_tokens(piece, long_scratch.data());
    }
  });
  return count;
}

std::string Cl100kEncoding::decode(const std::vector<TokenId>& ids) const {
  std::string out;
  for (const TokenId id : ids) {
    // Checked before the lookup, as the id indexes the rank table.
    if (id >= ranks_.size()) throw std::out_of_range("token id " + std::to_string(id) + " is not in cl100k_base");
    out += ranks_.bytes_of(id);
  }
  return out;
}

// The views point into `text`, so its storage must outlive the result.
std::vector<std::string_view> cl100k_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for_each_piece(text, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

}  // namespace tovik::infer

// Pre-tokenisers of tokenizer.json.

#include "tovik/infer/tokenizer_parts.h"
#include "tovik/infer/unicode_chars.h"
#include "tovik/util/regex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>

namespace tovik::infer {
namespace {

using nlohmann::json;

// Says what happens to the spans a delimiter matched. Cutting "a--b" at "-", with each dash a
// match of its own, gives a|b for Removed, a|-|-|b for Isolated, a-|-|b for MergedWithPrevious,
// a|-|-b for MergedWithNext and a|--|b for Contiguous.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The fallback applies only when the key is absent; a name that is present but unknown throws
// instead of silently changing how text is cut.
Behavior behavior_of(const json& spec, Behavior fallback) {
  if (!spec.contains("behavior")) return fallback;
  const std::string name = spec["behavior"].get<std::string>();
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  throw TokenizerFormatError("unsupported split behavior '" + name + "'");
}

// A half-open byte range [begin, end) of the text being cut. The span builders below return ranges
// in text order with no gaps, and arrange() relies on that: it merges neighbours just by moving
// one border.
struct Span {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};

// Cuts `text` at the delimiter spans and arranges the pieces as `behavior` says.
std::vector<std::string> arrange(std::string_view text, const std::vector<Span>& spans, Behavior behavior) {
  std::vector<Span> pieces;
  bool previous_match = false;
  switch (behavior) {
    case Behavior::Isolated:
    case Behavior::Removed:
      pieces = spans;
      break;
    case Behavior::Contiguous:
      for (const auto& s : spans) {
        // Neighbours of the same kind grow into one piece. The emptiness test covers the first
        // span, which has nothing to join even though previous_match starts as false.
        if (s.is_match == previous_match && !pieces.empty()) {
          pieces.back().end = s.end;
        } else {
          pieces.push_back(s);
        }
        previous_match = s.is_match;
      }
      break;
    case Behavior::MergedWithPrevious:
      for (const auto& s : spans) {
        // Only a match that follows plain text is glued on. In a run of matches the second one
        // starts a piece of its own, as previous_match is then true.
        if (s.is_match && !previous_match && !pieces.empty()) {
          pieces.back().end = s.end;
        } else {
          pieces.push_back(s);
        }
        previous_match = s.is_match;
      }
      break;
    case Behavior::MergedWithNext:
      // Same rule as the case above but walked from the end, so "previous" here means the span to
      // the right, and the piece grows by moving its begin to the left.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous_match && !pieces.empty()) {
          pieces.back().begin = it->begin;
        } else {
          pieces.push_back(*it);
        }
        previous_match = it->is_match;
      }
      // The backward walk collected the pieces last to first; callers need them in text order.
      std::reverse(pieces.begin(), pieces.end());
      break;
  }
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    if (p.begin == p.end) continue;
    // Dropping matches is left until here because Removed shares the plain copy of the spans with
    // Isolated. No merging has happened in that case, so is_match still describes the whole piece.
    if (behavior == Behavior::Removed && p.is_match) continue;
    out.emplace_back(text.substr(p.begin, p.end - p.begin));
  }
  return out;
}

// Spans covering `text`: each code point satisfying `is_delimiter` is a match.
std::vector<Span> char_spans(std::string_view text, const std::function<bool(char32_t)>& is_delimiter) {
  std::vector<Span> spans;
  std::size_t pos = 0;
  std::size_t plain_start = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (is_delimiter(unicode::next(text, pos))) {
      // Flushes the plain text gathered since the last delimiter. For "a,b" the spans are [0,1)
      // plain, [1,2) match and [2,3) plain; two adjacent delimiters have nothing between them to
      // flush.
      if (plain_start < at) spans.push_back({plain_start, at, false});
      spans.push_back({at, pos, true});
      plain_start = pos;
    }
  }
  if (plain_start < text.size()) spans.push_back({plain_start, text.size(), false});
  return spans;
}

std::vector<Span> regex_spans(std::string_view text, const util::regex::Regex& regex) {
  std::vector<Span> spans;
  std::size_t previous = 0;
  for (const auto& m : regex.find_all(text)) {
    // An empty match covers no text. Skipping it without moving `previous` keeps the surrounding
    // plain text in one span instead of cutting it there.
    if (m.start() == m.end()) continue;
    if (previous < m.start()) spans.push_back({previous, m.start(), false});
    spans.push_back({m.start(), m.end(), true});
    previous = m.end();
  }
  if (previous < text.size()) spans.push_back({previous, text.size(), false});
  return spans;
}

// Finds occurrences from left to right without overlap: "aa" in "aaa" gives [0,2) as a match and
// [2,3) as plain text.
std::vector<Span> literal_spans(std::string_view text, const std::string& literal) {
  std::vector<Span> spans;
  std::size_t previous = 0;
  // An empty literal would be found at the same position again and again and the loop would not
  // end, so the text stays one plain span.
  if (!literal.empty()) {
    for (std::size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, previous)) {
      if (previous < at) spans.push_back({previous, at, false});
      spans.push_back({at, at + literal.size(), true});
      previous = at + literal.size();
    }
  }
  if (previous < text.size()) spans.push_back({previous, text.size(), false});
  return spans;
}

// Swaps matches and plain text while leaving the ranges alone, for patterns that describe the
// tokens to keep and not the separators.
std::vector<Span> inverted(std::vector<Span> spans) {
  for (auto& s : spans) s.is_match = !s.is_match;
  return spans;
}

// Applies `cut` to every piece, keeping the "first" mark on the first result of the first piece.
template <class Cut>
std::vector<PreToken> split_each(std::vector<PreToken> pieces, Cut&& cut) {
  std::vector<PreToken> out;
  for (auto& piece : pieces) {
    // Only the first text cut from a marked piece inherits the mark. If a piece is cut to nothing,
    // its mark goes with it and is not handed to the next piece.
    bool first = piece.first;
    for (auto& text : cut(piece)) {
      out.push_back({std::move(text), first});
      first = false;
    }
  }
  return out;
}

// The ASCII ranges are needed beside the Unicode test because characters such as '$', '+' and '^'
// are symbols by general category, not punctuation, yet must split here too.
bool is_bert_punctuation(char32_t c) {
  const bool ascii_punctuation =
      (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
  return ascii_punctuation || unicode::is_punctuation(c);
}

// Cuts wherever a code point satisfies the predicate. Several pipeline types are just this class
// with a different predicate and behaviour, as make_pre_tokenizer() shows.
class CharSplit final : public PreTokenizer {
 public:
  CharSplit(std::function<bool(char32_t)> is_delimiter, Behavior behavior)
      : is_delimiter_(std::move(is_delimiter)), behavior_(behavior) {}
  std::vector<PreToken> split(std::vector<PreToken> pieces) const override {
    return split_each(std::move(pieces),
                      [&](const PreToken& p) { return arrange(p.text, char_spans(p.text, is_delimiter_), behavior_); });
  }

 private:
  std::function<bool(char32_t)> is_delimiter_;
  Behavior behavior_;
};

class PatternSplit final : public PreTokenizer {
 public:
  PatternSplit(const json& pattern, Behavior behavior, bool invert) : behavior_(behavior), invert_(invert) {
    // "Regex" wins if both keys are given. With neither, at() throws the JSON library's own
    // exception, not TokenizerFormatError.
    if (pattern.contains("Regex")) {
      regex_.emplace(pattern["Regex"].get<std::string>());
    } else {
      literal_ = pattern.at("String").get<std::string>();
    }
  }
  std::vector<PreToken> split(std::vector<PreToken> pieces) const override {
    return split_each(std::move(pieces), [&](const PreToken& p) {
      // Whether regex_ holds a value decides the kind of search; literal_ is read only when it
      // does not.
      auto spans = regex_ ? regex_spans(p.text, *regex_) : literal_spans(p.text, literal_);
      return arrange(p.text, invert_ ? inverted(std::move(spans)) : spans, behavior_);
    });
  }

 private:
  Behavior behavior_;
  bool invert_;
  std::string literal_;
  std::optional<util::regex::Regex> regex_;
};

// Runs its parts in order, each cutting the pieces the one before it produced, so the order
// affects the result. With no parts the pieces come back unchanged.
class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  std::vector<PreToken> split(std::vector<PreToken> pieces) const override {
    for (const auto& part : parts_) pieces = part->split(std::move(pieces));
    return pieces;
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// Makes spaces visible by writing a replacement string for them, then cuts so that each word
// carries the marker in front of it.
class Metaspace final : public PreTokenizer {
 public:
  enum class Prepend { Always, First, Never };

  explicit Metaspace(const json& spec) : replacement_(spec.value("replacement", "\xE2\x96\x81")) {
    // "prepend_scheme" takes precedence, and "add_prefix_space" is consulted only without it. A
    // scheme other than "always" or "first" is read as Never.
    if (spec.contains("prepend_scheme")) {
      const std::string scheme = spec["prepend_scheme"].get<std::string>();
      prepend_ = scheme == "always" ? Prepend::Always : scheme == "first" ? Prepend::First : Prepend::Never;
    } else {
      prepend_ = spec.value("add_prefix_space", true) ? Prepend::Always : Prepend::Never;
    }
    split_ = spec.value("split", true);
  }

  std::vector<PreToken> split(std::vector<PreToken> pieces) const override {
    return split_each(std::move(pieces), [&](const PreToken& p) {
      std::string text;
      // Going byte by byte is enough, since in UTF-8 the value of a space does not occur inside a
      // multi-byte character.
      for (char c : p.text) {
        if (c == ' ') {
          text += replacement_;
        } else {
          text.push_back(c);
        }
      }
      const bool prepend = prepend_ == Prepend::Always || (prepend_ == Prepend::First && p.first);
      // Text that began with a space already starts with the marker and gets no second one, so
      // with '_' as replacement both "a" and " a" become "_a".
      if (prepend && !text.starts_with(replacement_)) text = replacement_ + text;
      if (!split_) return std::vector<std::string>{text};
      // Each marker joins the text after it: "_a_b" gives "_a" and "_b". Of two markers in a row
      // the first stands alone, so "_a__b" gives "_a", "_" and "_b".
      return arrange(text, literal_spans(text, replacement_), Behavior::MergedWithNext);
    });
  }

 private:
  std::string replacement_;
  Prepend prepend_ = Prepend::Always;
  bool split_ = true;
};

// Bytes as printable code points, the way byte-level BPE vocabularies spell them.
const std::array<std::string, 256>& byte_spellings() {
  // Built once, on first use, and shared by later calls.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Printable bytes keep their own value; the others are numbered from 256 in byte order. Byte
      // 0 becomes U+0100 and the space, the 33rd such byte, becomes U+0120. The two ranges cannot
      // collide, so no two bytes share a spelling.
      unicode::append(t[static_cast<std::size_t>(b)], static_cast<char32_t>(printable ? b : 256 + extra++));
    }
    return t;
  }();
  return table;
}

// Splits first and respells afterwards: the pattern has to see real spaces and letters, which the
// byte spellings would hide.
class ByteLevel final : public PreTokenizer {
 public:
  explicit ByteLevel(const json& spec)
      : add_prefix_space_(spec.value("add_prefix_space", true)), use_regex_(spec.value("use_regex", true)) {}

  std::vector<PreToken> split(std::vector<PreToken> pieces) const override {
    // Compiled once for all instances. The alternative `\s+(?!\S)` leaves the last space of a run
    // to the word after it, so "a  b" is cut into "a", " " and " b".
    static const util::regex::Regex gpt2(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
    auto cut = split_each(std::move(pieces), [&](const PreToken& p) {
      std::string text = p.text;
      // Applies to each incoming piece, not just the one marked first.
      if (add_prefix_space_ && !text.starts_with(' ')) text = " " + text;
      if (!use_regex_) return std::vector<std::string>{text};
      return arrange(text, regex_spans(text, gpt2), Behavior::Isolated);
    });
    const auto& spell = byte_spellings();
    for (auto& piece : cut) {
      std::string mapped;
      // The loop variable must be unsigned, because a signed char would turn bytes from 0x80 up
      // into negative indices. A two-byte character becomes two code points here.
      for (unsigned char b : piece.text) mapped += spell[b];
      piece.text = std::move(mapped);
    }
    return cut;
  }

 private:
  bool add_prefix_space_;
  bool use_regex_;
};

}  // namespace

// Turns a JSON stage into an object, calling itself for the members of a Sequence. A missing
// "type" reads as an empty name and ends at the throw at the bottom.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const json& spec) {
  if (spec.is_null()) return nullptr;
  const std::string type = spec.value("type", "");
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    // Whitespace goes first, then punctuation is cut out of what remains: "Hi, you" becomes "Hi,"
    // and "you", then "Hi", "," and "you".
    parts.push_back(std::make_unique<CharSplit>(unicode::is_whitespace, Behavior::Removed));
    parts.push_back(std::make_unique<CharSplit>(is_bert_punctuation, Behavior::Isolated));
    return std::make_unique<SequencePreTokenizer>(std::move(parts));
  }
  if (type == "Whitespace") {
    // The pattern describes the tokens, so it is inverted: the gaps between tokens count as
    // matches and are removed. "a, b" gives "a", "," and "b".
    return std::make_unique<PatternSplit>(json{{"Regex", R"(\w+|[^\w\s]+)"}}, Behavior::Removed, true);
  }
  if (type == "WhitespaceSplit") return std::make_unique<CharSplit>(unicode::is_whitespace, Behavior::Removed);
  if (type == "Punctuation") {
    return std::make_unique<CharSplit>(is_bert_punctuation, behavior_of(spec, Behavior::Isolated));
  }
  if (type == "Digits") {
    // Only ASCII digits count. "a12b" becomes a|1|2|b with individual digits and a|12|b without.
    return std::make_unique<CharSplit>(
        [](char32_t c) { return c >= '0' && c <= '9'; },
        spec.value("individual_digits", false) ? Behavior::Isolated : Behavior::Contiguous);
  }
  if (type == "CharDelimiterSplit") {
    const auto delimiter = spec.at("delimiter").get<std::string>();
    std::size_t pos = 0;
    const char32_t c = delimiter.empty() ? 0 : unicode::next(delimiter, pos);
    // Only the delimiter's first code point is compared. It is captured by value because the
    // predicate outlives this call.
    return std::make_unique<CharSplit>([c](char32_t x) { return x == c; }, Behavior::Removed);
  }
  if (type == "Split") {
    return std::make_unique<PatternSplit>(spec.at("pattern"), behavior_of(spec, Behavior::Isolated),
                                          spec.value("invert", false));
  }
  if (type == "Metaspace") return std::make_unique<Metaspace>(spec);
  if (type == "ByteLevel") return std::make_unique<ByteLevel>(spec);
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const auto& part : spec.at("pretokenizers")) {
      // A null member builds no stage and is left out, so SequencePreTokenizer can call its parts
      // without checking for null.
      if (auto built = make_pre_tokenizer(part)) parts.push_back(std::move(built));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(parts));
  }
  throw TokenizerFormatError("unsupported pre_tokenizer type '" + type + "'");
}

}  // namespace tovik::infer

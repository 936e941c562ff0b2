// Normalisers of tokenizer.json.

#include "tovik/infer/precompiled_charsmap.h"
#include "tovik/infer/tokenizer_parts.h"
#include "tovik/infer/unicode_chars.h"
#include "tovik/util/base64.h"
#include "tovik/util/regex.h"

#include <nlohmann/json.hpp>

namespace tovik::infer {
namespace {

using nlohmann::json;

// Maps each code point through `f`, which appends its replacement (or nothing).
template <class F>
std::string map_chars(std::string_view text, F&& f) {
  // The reserve is only a first guess, since `f` may write more bytes than it read. unicode::next
  // moves `pos` on, which is what ends the loop.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) f(unicode::next(text, pos), out);
  return out;
}

// Removes only marks that stand as code points of their own; an accent inside a precomposed letter
// stays unless the text was decomposed first.
std::string strip_marks(std::string_view text, bool (*is_removed)(char32_t)) {
  return map_chars(text, [&](char32_t c, std::string& out) {
    if (!is_removed(c)) unicode::append(out, c);
  });
}

class BertNormalizer final : public Normalizer {
 public:
  // strip_accents has three states: true, false, and absent or null, which follows the lowercase
  // setting.
  explicit BertNormalizer(const json& spec)
      : clean_text_(spec.value("clean_text", true)),
        handle_chinese_chars_(spec.value("handle_chinese_chars", true)),
        lowercase_(spec.value("lowercase", true)),
        strip_accents_(spec.contains("strip_accents") && !spec["strip_accents"].is_null()
                           ? spec["strip_accents"].get<bool>()
                           : lowercase_) {}

  // The steps run in a fixed order, each on the result of the one before, and each can be switched
  // off alone.
  std::string normalize(std::string text) const override {
    if (clean_text_) {
      text = map_chars(text, [](char32_t c, std::string& out) {
        // U+FFFD is the character that stands in for ill-formed input, so bytes
        // Tokenizer::tokenize could not decode vanish here.
        if (c == 0 || c == 0xFFFD) return;
        // Tab, newline and carriage return are control characters, so they are tested before
        // is_other gets the chance to drop them.
        const bool whitespace = c == '\t' || c == '\n' || c == '\r' || unicode::is_whitespace(c);
        if (whitespace) {
          out.push_back(' ');
        } else if (!unicode::is_other(c)) {
          unicode::append(out, c);
        }
      });
    }
    if (handle_chinese_chars_) {
      text = map_chars(text, [](char32_t c, std::string& out) {
        // Spaces on both sides let a later split on white space isolate each ideograph: "a中b"
        // becomes "a 中 b".
        if (unicode::is_cjk_ideograph(c)) {
          out.push_back(' ');
          unicode::append(out, c);
          out.push_back(' ');
        } else {
          unicode::append(out, c);
        }
      });
    }
    // NFD splits "é" into "e" and U+0301, and the mark is then dropped, leaving "e". The text is
    // not composed again, so it stays in decomposed form.
    if (strip_accents_) text = strip_marks(unicode::normalize(text, unicode::Form::NFD), unicode::is_nonspacing_mark);
    if (lowercase_) text = unicode::lowercase(text);
    return text;
  }

 private:
  bool clean_text_;
  bool handle_chinese_chars_;
  bool lowercase_;
  // Must be declared after lowercase_: members are initialised in declaration order, and this one
  // may read that value.
  bool strip_accents_;
};

// One class serves NFC, NFD, NFKC and NFKD; make_normalizer picks the form.
class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(unicode::Form form) : form_(form) {}
  std::string normalize(std::string text) const override { return unicode::normalize(text, form_); }

 private:
  unicode::Form form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string text) const override { return unicode::lowercase(text); }
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  // Does not decompose first, unlike BertNormalizer, so precomposed letters keep their accents
  // unless an earlier step in a sequence applied NFD or NFKD.
  std::string normalize(std::string text) const override { return strip_marks(text, unicode::is_mark); }
};

class StripNormalizer final : public Normalizer {
 public:
  explicit StripNormalizer(const json& spec)
      : left_(spec.value("strip_left", true)), right_(spec.value("strip_right", true)) {}
  std::string normalize(std::string text) const override {
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (left_) {
      while (begin < text.size()) {
        // Decodes from a copy, so the first character that is not white space is left in place.
        std::size_t after = begin;
        if (!unicode::is_whitespace(unicode::next(text, after))) break;
        begin = after;
      }
    }
    if (right_) {
      // Walk forward remembering where the last run of white space began.
      std::size_t pos = begin;
      // In "ab c  " a run starts at 2 and is ended by "c"; the next starts at 4 and lasts to the
      // end, so the text is cut at 4, giving "ab c".
      std::size_t run_start = text.size();
      bool in_run = false;
      while (pos < text.size()) {
        const std::size_t at = pos;
        const bool space = unicode::is_whitespace(unicode::next(text, pos));
        if (space && !in_run) run_start = at;
        in_run = space;
      }
      // Only a run still open at the end is trailing. If the left strip used up all the text, the
      // loop never runs and the result is empty.
      end = in_run ? run_start : text.size();
    }
    return text.substr(begin, end - begin);
  }

 private:
  bool left_;
  bool right_;
};

class NmtNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string text) const override {
    return map_chars(text, [](char32_t c, std::string& out) {
      // These control characters are dropped. The ranges leave out 0x9, 0xA, 0xC and 0xD, which
      // the next test turns into spaces.
      if ((c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || c == 0x7F || c == 0x8F || c == 0x9F) return;
      const bool to_space = c == 0x9 || c == 0xA || c == 0xC || c == 0xD || c == 0x1680 ||
                            (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF ||
                            c == 0xFFFD;
      if (to_space) {
        out.push_back(' ');
      } else {
        unicode::append(out, c);
      }
    });
  }
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  // Empty text stays empty, so no lone prefix is made. Tokenizer::tokenize normalizes each stretch
  // between added tokens separately, so every non-empty stretch gets the prefix.
  std::string normalize(std::string text) const override { return text.empty() ? text : prefix_ + text; }

 private:
  std::string prefix_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  explicit ReplaceNormalizer(const json& spec) : content_(spec.value("content", "")) {
    const json& pattern = spec.at("pattern");
    // Either regex_ or literal_ is set, and normalize chooses by whether regex_ holds a value.
    // With neither key in the pattern, at() throws and loading fails.
    if (pattern.contains("Regex")) {
      regex_.emplace(pattern["Regex"].get<std::string>());
    } else {
      literal_ = pattern.at("String").get<std::string>();
    }
  }
  std::string normalize(std::string text) const override {
    if (regex_) {
      return regex_->replace(text, [&](const util::regex::Match&) { return content_; });
    }
    // An empty pattern would be found at the same place again and again, and the loop below would
    // not end.
    if (literal_.empty()) return text;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(literal_); at != std::string::npos; at = text.find(literal_, from)) {
      out.append(text, from, at - from);
      out += content_;
      // The search goes on after the match in the source text, so inserted content is never
      // searched: replacing "aa" by "b" in "aaa" gives "ba".
      from = at + literal_.size();
    }
    // Copies what follows the last match, or the whole text when there was none.
    out.append(text, from);
    return out;
  }

 private:
  std::string content_;
  std::string literal_;
  std::optional<util::regex::Regex> regex_;
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(const json& spec) : charsmap_(decode(spec)) {}
  std::string normalize(std::string text) const override { return charsmap_.normalize(text); }

 private:
  // Static because it runs while charsmap_ is being initialised, before the object is complete.
  // Text that does not decode is reported at load, not at first use.
  static std::string decode(const json& spec) {
    const json& field = spec.at("precompiled_charsmap");
    if (field.is_null()) return std::string(4, '\0');  // no rules
    auto blob = util::base64::decode(field.get<std::string>());
    if (!blob) throw TokenizerFormatError("precompiled_charsmap is not base64");
    return *blob;
  }
  PrecompiledCharsmap charsmap_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  std::string normalize(std::string text) const override {
    // Each part works on the output of the one before, so the order in the file matters. The
    // pointers are used without a check; make_normalizer keeps nulls out.
    for (const auto& part : parts_) text = part->normalize(std::move(text));
    return text;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

// Calls itself for the parts of a Sequence, so sequences may nest. Null means no normalizer, which
// tokenize handles by passing the text through.
std::unique_ptr<Normalizer> make_normalizer(const json& spec) {
  if (spec.is_null()) return nullptr;
  // A missing type becomes an empty string, matches no name and ends in the throw below.
  const std::string type = spec.value("type", "");
  if (type == "BertNormalizer") return std::make_unique<BertNormalizer>(spec);
  if (type == "NFC") return std::make_unique<FormNormalizer>(unicode::Form::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(unicode::Form::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(unicode::Form::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(unicode::Form::NFKD);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Strip") return std::make_unique<StripNormalizer>(spec);
  if (type == "Nmt") return std::make_unique<NmtNormalizer>();
  if (type == "Prepend") return std::make_unique<PrependNormalizer>(spec.at("prepend").get<std::string>());
  if (type == "Replace") return std::make_unique<ReplaceNormalizer>(spec);
  if (type == "Precompiled") return std::make_unique<PrecompiledNormalizer>(spec);
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& part : spec.at("normalizers")) {
      // A null part builds nothing and is left out. A sequence left with no parts returns its text
      // unchanged.
      if (auto built = make_normalizer(part)) parts.push_back(std::move(built));
    }
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  throw TokenizerFormatError("unsupported normalizer type '" + type + "'");
}

}  // namespace tovik::infer

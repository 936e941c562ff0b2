/*
 * Compiles PCRE2 patterns once and runs them over UTF-8 text, giving back byte offsets. The Regex
 * constructor builds a shared Impl, and match, full_match, search and find_all each reach PCRE2
 * through run, which turns the raw result into a Match. Both forms of replace rest on find_all,
 * and the template form expands group references for each match. A text that does not match gives
 * nullopt or an empty list, while a bad pattern, a failed call or an unknown group throws
 * RegexError.
 */
#include "tovik/util/regex.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>
#include <utility>

namespace tovik::util::regex {

namespace {

// A negative result means PCRE2 has no complete text for the code, so the bare number is reported
// instead.
std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* ctx) const { pcre2_compile_context_free(ctx); }
};

}  // namespace

// Group numbers by name, shared by a Regex and its matches, so a Match can look up names after its
// Regex is gone. The transparent std::less<> allows lookup by string_view without building a
// string.
struct Match::Names {
  std::map<std::string, std::size_t, std::less<>> index;
};

struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::shared_ptr<const Match::Names> names;
  std::size_t groups = 0;
};

Regex::Regex(std::string_view pattern, Flags flags) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);

  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> ctx(pcre2_compile_context_create(nullptr));
  if (!ctx) throw std::bad_alloc();
  // Fixes the line break to \n, whatever the library was built with, so ".", "^" and "$" treat \r
  // as an ordinary character.
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);

  // Invalid UTF-8 in a subject never matches instead of failing the call.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  if (flags.caseless) options |= PCRE2_CASELESS;

  int error = 0;
  PCRE2_SIZE offset = 0;
  impl->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                 &error, &offset, ctx.get()));
  if (!impl->code)
    throw RegexError("invalid regular expression at offset " + std::to_string(offset) + ": " +
                     error_text(error));
  // JIT is an optimisation only: without it the interpreter runs the pattern.
  (void)pcre2_jit_compile(impl->code.get(), PCRE2_JIT_COMPLETE);

  uint32_t capture_count = 0;
  pcre2_pattern_info(impl->code.get(), PCRE2_INFO_CAPTURECOUNT, &capture_count);
  impl->groups = capture_count;

  auto names = std::make_shared<Match::Names>();
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code.get(), PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl->code.get(), PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl->code.get(), PCRE2_INFO_NAMETABLE, &table);
  // Each entry holds the group number in two bytes, high byte first, then the zero-terminated
  // name: bytes 0 and 3 before "year" map "year" to group 3.
  for (uint32_t i = 0; i < name_count; ++i) {
    const PCRE2_SPTR entry = table + i * entry_size;
    const std::size_t group = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    names->index.emplace(reinterpret_cast<const char*>(entry + 2), group);
  }
  impl->names = std::move(names);
  impl_ = std::move(impl);
}

const std::string& Regex::pattern() const { return impl_->pattern; }

std::optional<Match> Regex::run(std::string_view subject, std::size_t pos, Anchor anchor,
                                bool not_empty_at_start) const {
  // A position equal to the size is allowed, since an empty match can still be found at the end.
  if (pos > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr));
  if (!data) throw std::bad_alloc();

  uint32_t options = 0;
  // Anchoring applies at pos, not at the start of the subject. The whole subject is passed with an
  // offset, so lookbehind and "^" still take account of the text before pos.
  if (anchor != Anchor::none) options |= PCRE2_ANCHORED;
  if (anchor == Anchor::both) options |= PCRE2_ENDANCHORED;
  if (not_empty_at_start) options |= PCRE2_NOTEMPTY_ATSTART;

  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(impl_->code.get(), text, subject.size(), pos, options, data.get(), nullptr);
  // The JIT code ran out of its stack, which says nothing about whether the text matches, so the
  // interpreter decides.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(impl_->code.get(), text, subject.size(), pos, options | PCRE2_NO_JIT, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw RegexError("regular expression match failed: " + error_text(rc));

  Match m;
  m.subject_ = subject;
  m.names_ = impl_->names;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  const std::size_t pairs = impl_->groups + 1;
  m.offsets_.resize(pairs * 2);
  // rc is the highest group that took part, plus one. For (a)|(b)|(c) on "b" it is 3: group 1 is
  // marked unset, group 2 has offsets, and group 3 lies past rc. Groups 1 and 3 both get npos.
  for (std::size_t i = 0; i < pairs * 2; ++i) {
    // Groups past rc did not take part; PCRE2 marks unset ones with PCRE2_UNSET.
    const bool set = i / 2 < static_cast<std::size_t>(rc) && ov[i] != PCRE2_UNSET;
    m.offsets_[i] = set ? ov[i] : std::string_view::npos;
  }
  return m;
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, Anchor::start, false);
}

// The end anchor is part of the match itself, so PCRE2 backtracks to meet it: a|ab matches all of
// "ab" rather than stopping at "a".
std::optional<Match> Regex::full_match(std::string_view subject) const {
  return run(subject, 0, Anchor::both, false);
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, Anchor::none, false);
}

// Collects matches from left to right, each search starting where the last match ended. For a* on
// "ba" it finds an empty match at 0, then "a" at 1 to 2, then an empty match at 2. Without
// last_empty, the empty match at 0 would be found again forever.
std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  bool last_empty = false;
  while (pos <= subject.size()) {
    // After an empty match the next one may not be empty at the same place.
    auto m = run(subject, pos, Anchor::none, last_empty);
    if (!m) break;
    last_empty = m->start() == m->end();
    pos = m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

// Copies the text between matches unchanged and puts the result of fn in place of each match; a
// count of 0 replaces them all. With \d and "#", "a1b2" becomes "a#b#". All matches are found
// before the first call of fn, even when count is small.
std::string Regex::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                           std::size_t count) const {
  std::string out;
  std::size_t copied = 0, done = 0;
  for (const Match& m : find_all(subject)) {
    if (count > 0 && done == count) break;
    out.append(subject.substr(copied, m.start() - copied));
    out += fn(m);
    copied = m.end();
    ++done;
  }
  out.append(subject.substr(copied));
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expands \g<name>, \g<N>, \N and \\ of a replacement template for one match.
std::string expand(std::string_view tpl, const Match& m) {
  std::string out;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    const char c = tpl[i];
    // A backslash at the very end of the template stands for itself.
    if (c != '\\' || i + 1 == tpl.size()) {
      out.push_back(c);
      continue;
    }
    const char next = tpl[i + 1];
    if (next == '\\') {
      out.push_back('\\');
      ++i;
    } else if (next == 'g' && i + 2 < tpl.size() && tpl[i + 2] == '<') {
      const std::size_t close = tpl.find('>', i + 3);
      if (close == std::string_view::npos) throw RegexError("missing > in group reference");
      const std::string_view ref = tpl.substr(i + 3, close - i - 3);
      bool numeric = !ref.empty();
      for (char d : ref) numeric = numeric && is_digit(d);
      if (numeric) {
        const std::size_t index = std::stoul(std::string(ref));
        if (index > m.group_count()) throw RegexError("invalid group reference " + std::string(ref));
        out.append(m.str(index));
      } else {
        out.append(m.str(ref));  // an unknown name throws, as in Python
      }
      // Leaves i on the ">", which the loop then steps past.
      i = close;
    } else if (is_digit(next)) {
      // Takes up to two digits, so \10 means group 10 even if only group 1 exists, and then
      // throws. To put a 0 after group 1, write \g<1>0.
      std::size_t index = static_cast<std::size_t>(next - '0');
      std::size_t used = 1;
      if (i + 2 < tpl.size() && is_digit(tpl[i + 2])) {
        index = index * 10 + static_cast<std::size_t>(tpl[i + 2] - '0');
        used = 2;
      }
      if (index > m.group_count()) throw RegexError("invalid group reference " + std::to_string(index));
      out.append(m.str(index));
      i += used;
    } else {
      // Any other escape keeps its backslash, and the next pass handles the character after it.
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Regex::replace(std::string_view subject, std::string_view replacement, std::size_t count) const {
  return replace(subject, [&](const Match& m) { return expand(replacement, m); }, count);
}

std::optional<std::string_view> Match::group(std::size_t index) const {
  // offsets_ holds a start and an end for the whole match and for each group: with two groups it
  // has six entries, so index 2 passes and index 3 throws.
  if (index * 2 + 1 >= offsets_.size()) throw RegexError("no such group " + std::to_string(index));
  const std::size_t s = offsets_[index * 2];
  if (s == std::string_view::npos) return std::nullopt;
  return subject_.substr(s, offsets_[index * 2 + 1] - s);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  const auto it = names_->index.find(name);
  if (it == names_->index.end()) throw RegexError("no such group " + std::string(name));
  return group(it->second);
}

// A group that took no part reads as empty here; use group to tell it from one that matched
// nothing.
std::string_view Match::str(std::size_t index) const { return group(index).value_or(std::string_view()); }
std::string_view Match::str(std::string_view name) const { return group(name).value_or(std::string_view()); }

// Calls group only for its range check. A group that took no part gives npos, as it does in end.
std::size_t Match::start(std::size_t index) const {
  (void)group(index);
  return offsets_[index * 2];
}

std::size_t Match::end(std::size_t index) const {
  (void)group(index);
  return offsets_[index * 2 + 1];
}

// Leaves out group 0, the whole match, so the highest valid index equals this count.
std::size_t Match::group_count() const { return offsets_.size() / 2 - 1; }

}  // namespace tovik::util::regex

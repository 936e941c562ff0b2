#pragma once
// Regular expressions over UTF-8 text, backed by PCRE2 (UTF + UCP, JIT when the
// platform has it). Use this for anything that reads outside input; a pattern is
// compiled once and may then be used from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::util::regex {

// A pattern that does not compile, or a match that hit an engine limit.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Python's white space (str.isspace), as a character class to use in place of
// \s where Python's set matters: PCRE2's \s lacks U+001C to U+001F.
inline constexpr std::string_view kPythonSpaceClass =
    R"([\t\n\x0b\f\r\x1c-\x1f \x85\xa0\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])";

struct Flags {
  bool multiline = false;  // ^ and $ at every line (lines end at LF only)
  bool dotall = false;     // . also matches LF
  bool caseless = false;
};

class Regex;

// One match: group 0 is the whole match. Offsets are byte offsets into the
// subject, which must outlive the match.
class Match {
 public:
  // The text of a group, or nothing when the group did not take part.
  std::optional<std::string_view> group(std::size_t index = 0) const;
  std::optional<std::string_view> group(std::string_view name) const;
  // The group's text, or "" when it did not take part.
  std::string_view str(std::size_t index = 0) const;
  std::string_view str(std::string_view name) const;
  std::size_t start(std::size_t index = 0) const;
  std::size_t end(std::size_t index = 0) const;
  std::size_t group_count() const;  // capturing groups, without group 0

 private:
  friend class Regex;
  struct Names;
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start/end pairs; npos when unset
  std::shared_ptr<const Names> names_;
};

class Regex {
 public:
  // Compiles `pattern` (PCRE2 syntax). Throws RegexError with the position.
  explicit Regex(std::string_view pattern, Flags flags = {});

  // A match that starts exactly at `pos` (Python's re.match from pos).
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // A match that spans the whole subject (Python's re.fullmatch).
  std::optional<Match> full_match(std::string_view subject) const;
  // The leftmost match at or after `pos` (Python's re.search).
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // All non-overlapping matches, left to right (Python's re.finditer).
  std::vector<Match> find_all(std::string_view subject) const;

  // Python's re.sub: every match (at most `count` when count > 0) replaced by
  // `replacement`, in which \g<name>, \g<N>, \N (one or two digits) and \\ are
  // expanded; an unmatched group gives "". Other text is copied as is.
  std::string replace(std::string_view subject, std::string_view replacement,
                      std::size_t count = 0) const;
  // The same with the replacement computed per match.
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                      std::size_t count = 0) const;

  const std::string& pattern() const;

 private:
  struct Impl;
  enum class Anchor { none, start, both };
  std::optional<Match> run(std::string_view subject, std::size_t pos, Anchor anchor,
                           bool not_empty_at_start) const;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tovik::util::regex

#pragma once

// Text helpers that reproduce Python's str behaviour on UTF-8 byte strings.
// All functions take and give UTF-8; where input may hold invalid UTF-8 the
// contract says what happens to it (usually: U+FFFD, as Python's
// errors="replace" decoding gives).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tovik::util::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// ---- UTF-8 -----------------------------------------------------------------

// True when `bytes` is well-formed UTF-8 as Python's strict decoder accepts
// it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` like Python's bytes.decode("utf-8", errors="replace"): each
// maximal ill-formed subsequence becomes one U+FFFD. Valid input is returned
// unchanged.
std::string decode_replace(std::string_view bytes);

// Decodes `bytes` like Python's bytes.decode("utf-8", errors="ignore"): ill-formed
// subsequences are dropped. Valid input is returned unchanged.
std::string decode_ignore(std::string_view bytes);

// The code points of `text`, ill-formed parts replaced as decode_replace does.
std::u32string to_code_points(std::string_view text);

// UTF-8 of `code_points`; surrogates and values above U+10FFFF become U+FFFD.
std::string from_code_points(std::u32string_view code_points);

// Appends the UTF-8 form of `code_point` (U+FFFD for an invalid one).
void append_utf8(std::string& out, char32_t code_point);

// Bytes that begin with a UTF-16 byte-order mark but are not well-formed UTF-16 after it.
class Utf16Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `bytes` begin with a UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian),
// that of UTF-32 little-endian (FF FE 00 00) excepted.
bool has_utf16_bom(std::string_view bytes);

// The text of `bytes` as UTF-8 without the mark, when they begin with a UTF-16 byte-order mark
// (has_utf16_bom); nullopt when they do not. Throws Utf16Error when what follows the mark is not
// well-formed UTF-16: an odd number of bytes, or a surrogate without its pair.
std::optional<std::string> decode_utf16_with_bom(std::string_view bytes);

// Number of code points, as Python's len() of the decoded text.
std::size_t cp_length(std::string_view text);

// The longest prefix of `text` holding at most `max_code_points` code points,
// as Python's text[:n]. Never splits a UTF-8 sequence.
std::string_view truncate_cp(std::string_view text, std::size_t max_code_points);

// `text` as shown where it may be long: its first `max_code_points` code points, and "\u2026"
// when it had more.
std::string shortened(std::string_view text, std::size_t max_code_points);

// ---- Python str semantics ---------------------------------------------------

// Python's str.isspace() for one code point (ASCII blanks, \x1c-\x1f, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t code_point);

// Python's str.isprintable() for one code point: false for categories Cc, Cf,
// Cs, Co, Cn, Zl, Zp and Zs (except the ASCII space).
bool is_printable(char32_t code_point);

// Python's str.strip()/lstrip()/rstrip() without arguments: removes is_space
// code points. The result is a view into `text`.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);

// Python's str.splitlines(keepends): breaks at \n, \r, \r\n, \v, \f, \x1c,
// \x1d, \x1e, U+0085, U+2028 and U+2029. A final line break adds no empty
// line; "" gives no lines. Views point into `text`.
std::vector<std::string_view> splitlines(std::string_view text, bool keepends = false);

// Universal-newline reading: every \r\n and every lone \r become \n.
std::string universal_newlines(std::string_view text);

// Python's str.split(sep): every occurrence of `sep` separates, empty pieces
// kept ("a,,b" -> "a", "", "b"). Throws std::invalid_argument for an empty sep.
std::vector<std::string_view> split(std::string_view text, std::string_view sep);

// Python's str.split() without arguments: runs of is_space code points
// separate, no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The pieces joined with `sep`, as Python's sep.join(pieces).
template <class Range>
std::string join(const Range& pieces, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out.append(sep);
    out.append(std::string_view(piece));
    first = false;
  }
  return out;
}

// ASCII-only case mapping; other bytes are kept as they are.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Python's str.lower(): the full Unicode lower-case mapping, where one code
// point may become several ("İ" gives "i̇"). Ill-formed UTF-8 is first
// replaced as decode_replace does.
std::string py_lower(std::string_view text);

// True for "1", "true", "yes", "on" after strip() and lower-casing.
bool is_truthy(std::string_view value);

// Python's str.ljust(width): `text` padded with blanks on the right to
// `width` code points; a longer text stays whole.
std::string ljust(std::string_view text, std::size_t width);

// Python's int() of a decimal text, narrowed to plain forms: strip(), an
// optional sign, then ASCII digits only. nullopt for anything else and for a
// number outside long long.
std::optional<long long> parse_int(std::string_view value);

// Whether `value` has parse_int's form (strip(), an optional sign, ASCII digits), whatever its
// size: a value of this form that parse_int refuses is out of range, not malformed.
bool is_whole_number_text(std::string_view value);
// The integers parse_int gives, for messages.
inline constexpr std::string_view INTEGER_RANGE = "from -9223372036854775808 to 9223372036854775807";
// The same from a value's own lower bound: "from 1 to 9223372036854775807".
std::string integer_range_from(long long lowest);

// ---- Python repr ------------------------------------------------------------

// Python's repr() of a str: single quotes, or double quotes when the text
// holds ' and no "; \\, the quote, \t, \n, \r escaped; other non-printable
// code points as \xNN, \uNNNN or \UNNNNNNNN; printable non-ASCII kept.
// Ill-formed UTF-8 is first replaced by U+FFFD.
std::string py_repr(std::string_view text);

// Python's repr() of a list or tuple of str: ['a', 'b'] and ('a',).
std::string py_list_repr(std::span<const std::string> items);
std::string py_tuple_repr(std::span<const std::string> items);

// Python's repr() of a float: shortest round trip, "1.0", "1e-05", "1e+16",
// "inf", "-inf", "nan".
std::string float_repr(double value);

// ---- Python %-formatting ----------------------------------------------------

// Raised by py_format for a format string that does not fit its arguments.
class FormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One argument of py_format, holding a value the way Python would see it.
class FormatArg {
 public:
  enum class Kind { Text, Int, UInt, Float, Bool, None, List };

  FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const char* text) : kind_(text ? Kind::Text : Kind::None), text_(text ? text : "") {}
  FormatArg(bool value) : kind_(Kind::Bool), int_(value) {}
  FormatArg(double value) : kind_(Kind::Float), float_(value) {}
  FormatArg(float value) : kind_(Kind::Float), float_(value) {}
  FormatArg(std::nullptr_t) : kind_(Kind::None) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T value) : kind_(Kind::Int), int_(value) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T value) : kind_(Kind::UInt), uint_(value) {}
  FormatArg(const std::vector<std::string>& items) : kind_(Kind::List), list_(items) {}
  // std::filesystem::path and anything else with a std::string native form.
  template <class T>
    requires requires(const T& t) {
      { t.native() } -> std::convertible_to<const std::string&>;
    }
  FormatArg(const T& path) : kind_(Kind::Text), text_(path.native()) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const std::vector<std::string>& list() const { return list_; }

 private:
  Kind kind_;
  std::string text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0.0;
  std::vector<std::string> list_;
};

// Python's `fmt % args`: %s (str), %r (repr), %d %i %u, %f %F %e %E %g %G,
// %x %X %o and %%, with flags "-+ 0#", a width and a .precision. A text is
// str'd as itself and repr'd by py_repr; bools print True/False; floats print
// as float_repr. Throws FormatError when conversions and arguments disagree.
std::string py_format_args(std::string_view fmt, std::span<const FormatArg> args);

template <class... Args>
std::string py_format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return py_format_args(fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return py_format_args(fmt, list);
  }
}

}  // namespace tovik::util::text

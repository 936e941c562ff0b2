/*
 * Turns one YAML 1.1 document into plain ordered JSON values and writes such values back as text.
 * safe_load drives the yaml-cpp parser, whose events a Builder assembles on a stack of open lists
 * and maps; plain scalars are typed by their shape, tagged ones by their tag, and then built by
 * the construct functions. Dates and timestamps travel as binary JSON values with their own
 * subtype, holding a fixed-width text that the repr code later reads by position. The closing
 * functions print values the way Python would and quote strings for YAML output.
 */
#include "tovik/util/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovik/util/boolean_words.h"
#include "tovik/util/json.h"

namespace tovik::util::yaml {

using json = nlohmann::ordered_json;

namespace {

// make_temporal writes these and temporal_kind reads them back; a binary value with another
// subtype, or with none, is no date or timestamp.
constexpr std::uint64_t kDateSubtype = 0x59440001;       // "YD" + 1
constexpr std::uint64_t kTimestampSubtype = 0x59440002;  // "YD" + 2

// What the `!!` shorthand expands to: `!!int` arrives from the parser as this prefix followed by
// "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ---------------------------------------------------------------------------
// Plain-scalar shapes of YAML 1.1, written out by hand: these run on every
// scalar of every front matter and must not depend on a regex engine.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Skips one optional sign.
std::string_view unsigned_part(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// True for an empty text, so a caller that needs at least one character must check the length
// itself, as is_optional_exponent does.
template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// (?::[0-5]?[0-9])+ : one or more base-60 groups, each ":" then one or two digits
// whose first is 0-5 when there are two.
bool is_sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    if (n == 1) {
      // single digit
    } else if (n == 2) {
      // ":59" and ":5" pass, ":60" does not, so "1:60" stays text.
      if (s[0] > '5') return false;
    } else {
      return false;
    }
    s.remove_prefix(n);
  }
  return true;
}

// [1-9][0-9_]* followed by the base-60 groups.
bool is_sexagesimal_int(std::string_view u) {
  if (u.empty() || u[0] < '1' || u[0] > '9') return false;
  std::size_t n = 1;
  while (n < u.size() && (is_digit(u[n]) || u[n] == '_')) ++n;
  return is_sexagesimal_tail(u.substr(n));
}

// Optional sign, then binary, hex, octal, decimal or base 60. The prefixes are lower-case only, so
// "0X1F" is text, and a leading zero means octal, so "010" is an integer while "08" falls through
// to text.
bool is_int_shape(std::string_view s) {
  const std::string_view u = unsigned_part(s);
  if (u.empty()) return false;
  if (u.size() > 2 && u.substr(0, 2) == "0b")
    return all_of(u.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (u.size() > 2 && u.substr(0, 2) == "0x")
    return all_of(u.substr(2), [](char c) { return is_hex(c) || c == '_'; });
  if (u == "0") return true;
  if (u[0] == '0')
    return all_of(u.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  if (u[0] >= '1' && u[0] <= '9') {
    if (all_of(u.substr(1), [](char c) { return is_digit(c) || c == '_'; })) return true;
    return is_sexagesimal_int(u);
  }
  return false;
}

// [eE][-+][0-9]+ or nothing.
bool is_optional_exponent(std::string_view s) {
  if (s.empty()) return true;
  // The sign is part of the pattern: "1.0e+5" is a float but "1.0e5" stays text.
  if (s.size() < 3 || (s[0] != 'e' && s[0] != 'E') || (s[1] != '-' && s[1] != '+')) return false;
  return all_of(s.substr(2), is_digit);
}

// Every accepted form contains a dot, so "12" is left to is_int_shape and "1e+5" ends as text.
bool is_float_shape(std::string_view s) {
  // Compared before the sign is cut off: "-.inf" is a float, "-.nan" is text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  const std::string_view u = unsigned_part(s);
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  // \.[0-9_]+(exp)?  -- no sign allowed
  if (!s.empty() && s[0] == '.') {
    if (s.size() < 2 || !(is_digit(s[1]) || s[1] == '_')) return false;
    std::size_t n = 2;
    while (n < s.size() && (is_digit(s[n]) || s[n] == '_')) ++n;
    return is_optional_exponent(s.substr(n));
  }
  if (u.empty() || !is_digit(u[0])) return false;
  std::size_t n = 1;
  while (n < u.size() && (is_digit(u[n]) || u[n] == '_')) ++n;
  std::string_view rest = u.substr(n);
  if (!rest.empty() && rest[0] == '.') {
    // [0-9][0-9_]*\.[0-9_]*(exp)?
    std::size_t m = 1;
    while (m < rest.size() && (is_digit(rest[m]) || rest[m] == '_')) ++m;
    return is_optional_exponent(rest.substr(m));
  }
  // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  if (!is_sexagesimal_tail(rest.substr(0, dot))) return false;
  // Base-60 float such as "1:30.5"; the part after the dot may be empty but takes no exponent.
  return all_of(rest.substr(dot + 1), [](char c) { return is_digit(c) || c == '_'; });
}

// Three spellings per word; mixed case such as "yEs" stays text, and so do "y" and "n".
bool is_bool_shape(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "yes", "Yes", "YES", "no",    "No",    "NO",    "true", "True", "TRUE",
      "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

bool is_null_shape(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// ---------------------------------------------------------------------------
// Timestamps.

struct TimestampParts {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  std::string fraction;  // digits as written
  bool has_tz = false;
  bool tz_utc = false;  // "Z"
  char tz_sign = '+';
  int tz_hour = 0, tz_minute = 0;
};

// Left-to-right reader over a view that must outlive it. digits() does not step back after a
// failure, so callers give up at the first mismatch.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool take(char c) {
    if (peek() != c || done()) return false;
    ++pos_;
    return true;
  }
  // Reads between min and max digits; -1 when fewer than min.
  int digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int value = 0;
    // Stops after max digits and leaves the rest, so a three-digit minute fails at the caller's
    // next take(':'); with max at most 4 here the value cannot overflow.
    while (n < max && !done() && is_digit(peek())) {
      value = value * 10 + (peek() - '0');
      ++pos_;
      ++n;
    }
    return n < min ? -1 : value;
  }
  std::string digit_run() {
    const std::size_t start = pos_;
    while (!done() && is_digit(peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  void skip_blanks() {
    while (!done() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Matches the YAML 1.1 timestamp form. With `implicit`, a date alone must have
// two-digit month and day, as the implicit rule asks.
std::optional<TimestampParts> parse_timestamp(std::string_view s, bool implicit) {
  Cursor c(s);
  TimestampParts t;
  t.year = c.digits(4, 4);
  if (t.year < 0 || !c.take('-')) return std::nullopt;
  const std::size_t month_start = c.pos();
  t.month = c.digits(1, 2);
  const std::size_t month_len = c.pos() - month_start;
  if (t.month < 0 || !c.take('-')) return std::nullopt;
  const std::size_t day_start = c.pos();
  t.day = c.digits(1, 2);
  const std::size_t day_len = c.pos() - day_start;
  if (t.day < 0) return std::nullopt;
  if (c.done()) {
    // "2002-1-5" is therefore text when plain, but a date under an explicit !!timestamp tag.
    if (implicit && (month_len != 2 || day_len != 2)) return std::nullopt;
    return t;
  }
  if (c.peek() == 'T' || c.peek() == 't') {
    c.take(c.peek());
  } else if (c.peek() == ' ' || c.peek() == '\t') {
    c.skip_blanks();
  } else {
    return std::nullopt;
  }
  t.has_time = true;
  t.hour = c.digits(1, 2);
  if (t.hour < 0 || !c.take(':')) return std::nullopt;
  t.minute = c.digits(2, 2);
  if (t.minute < 0 || !c.take(':')) return std::nullopt;
  t.second = c.digits(2, 2);
  if (t.second < 0) return std::nullopt;
  // Digits after the dot may be missing: "10:00:00." is accepted with an empty fraction.
  if (c.take('.')) t.fraction = c.digit_run();
  if (c.done()) return t;
  // Blanks may stand before the zone but not at the end: "10:00:00 " reaches the last branch and
  // is refused.
  c.skip_blanks();
  if (c.take('Z')) {
    t.has_tz = t.tz_utc = true;
  } else if (c.peek() == '+' || c.peek() == '-') {
    t.tz_sign = c.peek();
    c.take(t.tz_sign);
    t.tz_hour = c.digits(1, 2);
    if (t.tz_hour < 0) return std::nullopt;
    // The colon is needed before zone minutes: "+5:30" passes, while "+0530" reads 05 and then
    // fails the final done() test.
    if (c.take(':')) {
      t.tz_minute = c.digits(2, 2);
      if (t.tz_minute < 0) return std::nullopt;
    }
    t.has_tz = true;
  } else {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  return t;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Builds the date or timestamp value, checking the calendar like Python does.
json build_timestamp(const TimestampParts& t) {
  if (t.year < 1) throw YamlError("year " + std::to_string(t.year) + " is out of range");
  if (t.month < 1 || t.month > 12) throw YamlError("month must be in 1..12");
  // The month is checked first because days_in_month indexes its table with it.
  if (t.day < 1 || t.day > days_in_month(t.year, t.month))
    throw YamlError("day is out of range for month");
  char date[48];
  // Zero padding keeps the date at exactly ten characters, which temporal_repr counts on when it
  // reads the time from offset 11.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.year, t.month, t.day);
  if (!t.has_time) return make_temporal(Temporal::date, date);

  if (t.hour > 23) throw YamlError("hour must be in 0..23");
  if (t.minute > 59) throw YamlError("minute must be in 0..59");
  if (t.second > 59) throw YamlError("second must be in 0..59");
  std::string text = std::string(date) + " " + two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  // Cut to microseconds, not rounded, then padded on the right: "5" becomes 500000 and "1234567"
  // becomes 123456. All zeros are left out of the text.
  std::string micro = t.fraction.substr(0, 6);
  micro.append(6 - micro.size(), '0');
  if (micro != "000000") text += "." + micro;
  if (t.has_tz) {
    // The sign is applied to hours and minutes together: "-5:30" is -330 minutes and prints as
    // "-05:30". An offset of zero prints as "+00:00" whether written "Z", "+0" or "-00:00". The
    // clock fields keep the local time as written.
    int offset = t.tz_utc ? 0 : t.tz_hour * 60 + t.tz_minute;
    if (offset >= 24 * 60) throw YamlError("time zone offset must be less than 24 hours");
    if (t.tz_sign == '-') offset = -offset;
    text += offset < 0 ? "-" : "+";
    const int magnitude = offset < 0 ? -offset : offset;
    text += two(magnitude / 60) + ":" + two(magnitude % 60);
  }
  return make_temporal(Temporal::timestamp, text);
}

// ---------------------------------------------------------------------------
// Construction of typed scalars.

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// Unsigned magnitude in the given base, or nothing on overflow.
std::optional<std::uint64_t> magnitude(std::string_view digits, int base) {
  if (digits.empty()) throw YamlError("invalid integer: no digits");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc() || end != digits.data() + digits.size())
    throw YamlError("invalid integer: " + std::string(digits));
  return value;
}

// Decimal text of a value too large for 64 bits, computed digit by digit.
std::string big_decimal(bool negative, std::string_view digits, int base) {
  // Each new digit multiplies the number so far by base and is added as the first carry. For hex
  // 1f: the digit 1 gives 1, then 1 * 16 + 15 = 31 leaves 1 with carry 3, which reads back as
  // "31".
  std::vector<int> dec{0};  // little-endian decimal digits
  auto digit_value = [](char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
  };
  for (char ch : digits) {
    int carry = digit_value(ch);
    for (int& d : dec) {
      const int v = d * base + carry;
      d = v % 10;
      carry = v / 10;
    }
    while (carry > 0) {
      dec.push_back(carry % 10);
      carry /= 10;
    }
  }
  while (dec.size() > 1 && dec.back() == 0) dec.pop_back();
  std::string out = negative ? "-" : "";
  for (auto it = dec.rbegin(); it != dec.rend(); ++it) out.push_back(static_cast<char>('0' + *it));
  return out;
}

// Gives a signed 64-bit number where the value fits, else an unsigned one for larger positive
// values. Beyond both, the result is a JSON string of the decimal digits: no digit is lost, but
// the value is no longer a number.
json integer_value(bool negative, std::string_view digits, int base) {
  const auto m = magnitude(digits, base);
  if (!m) return big_decimal(negative, digits, base);
  constexpr std::uint64_t kMaxNeg = std::uint64_t{1} << 63;
  if (negative) {
    if (*m > kMaxNeg) return big_decimal(true, digits, base);
    // 2^63 does not fit a positive int64, so negating it would overflow; the minimum is returned
    // directly.
    if (*m == kMaxNeg) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*m);
  }
  if (*m <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*m);
  return *m;
}

json construct_int(std::string_view text) {
  // Plain scalars come here already matched, but an explicit !!int tag can bring text of any
  // shape.
  if (!is_int_shape(text)) throw YamlError("invalid integer: " + std::string(text));
  std::string v = without_underscores(text);
  const bool negative = v[0] == '-';
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == "0" || v.empty()) return 0;
  // Prefixes are tested before the leading zero, which would otherwise send "0x1f" to base 8. With
  // the prefixes ruled out, "010" gives 8.
  if (v.rfind("0b", 0) == 0) return integer_value(negative, std::string_view(v).substr(2), 2);
  if (v.rfind("0x", 0) == 0) return integer_value(negative, std::string_view(v).substr(2), 16);
  if (v[0] == '0') return integer_value(negative, v, 8);
  if (v.find(':') != std::string::npos) {
    // Base 60 from the most significant group down: "190:20:30" goes 190, 11420, 685230.
    std::int64_t total = 0;
    std::istringstream parts(v);
    std::string part;
    while (std::getline(parts, part, ':')) {
      const auto p = magnitude(part, 10);
      if (!p || total > (std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(*p)) / 60)
        throw YamlError("integer out of range: " + std::string(text));
      total = total * 60 + static_cast<std::int64_t>(*p);
    }
    return negative ? -total : total;
  }
  return integer_value(negative, v, 10);
}

double parse_double(std::string_view s, std::string_view original) {
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Like Python: overflow is infinite, underflow is zero.
    const auto e = s.find_first_of("eE");
    const bool negative_exponent = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    return negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    throw YamlError("invalid real number: " + std::string(original));
  return value;
}

// Unlike construct_int, this does not test the shape first, so an explicit !!float on "3" gives
// 3.0, and whatever parse_double cannot read in full is refused.
json construct_float(std::string_view text) {
  std::string v = without_underscores(text);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v.empty()) throw YamlError("invalid real number: " + std::string(text));
  const double sign = v[0] == '-' ? -1.0 : 1.0;
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (v.find(':') != std::string::npos) {
    std::vector<std::string> parts;
    std::istringstream in(v);
    std::string part;
    while (std::getline(in, part, ':')) parts.push_back(part);
    double total = 0, base = 1;
    // From the last group up, its weight growing by 60: "1:30.5" is 30.5 * 1 + 1 * 60 = 90.5.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      total += parse_double(*it, text) * base;
      base *= 60;
    }
    return sign * total;
  }
  if (v == "inf" || v == "infinity" || v == "nan")
    return v == "nan" ? std::numeric_limits<double>::quiet_NaN()
                      : sign * std::numeric_limits<double>::infinity();
  return sign * parse_double(v, text);
}

json construct_bool(std::string_view text) {
  if (const std::optional<bool> value = util::text::read_boolean(text, util::text::YAML_WORDS)) return *value;
  throw YamlError("invalid boolean: " + std::string(text));
}

json construct_timestamp(std::string_view text, bool implicit) {
  const auto parts = parse_timestamp(text, implicit);
  if (!parts) throw YamlError("invalid timestamp: " + std::string(text));
  return build_timestamp(*parts);
}

enum class Resolved { str, boolean, integer, real, null, timestamp, merge, value };

// The implicit type of a plain scalar. The order of the checks follows the
// order in which YAML 1.1 loaders try their rules.
Resolved resolve_plain(std::string_view s) {
  if (is_bool_shape(s)) return Resolved::boolean;
  if (is_float_shape(s)) return Resolved::real;
  if (is_int_shape(s)) return Resolved::integer;
  if (s == "<<") return Resolved::merge;
  if (is_null_shape(s)) return Resolved::null;
  if (!s.empty() && is_digit(s[0]) && parse_timestamp(s, true)) return Resolved::timestamp;
  if (s == "=") return Resolved::value;
  return Resolved::str;
}

// Only plain scalars can have the merge or value kind, and OnScalar handles both itself in key
// position, so those two cases are reached elsewhere in a document, as with a list item "<<".
json construct(Resolved kind, std::string_view text, bool implicit) {
  switch (kind) {
    case Resolved::str: return std::string(text);
    case Resolved::boolean: return construct_bool(text);
    case Resolved::integer: return construct_int(text);
    case Resolved::real: return construct_float(text);
    case Resolved::null: return nullptr;
    case Resolved::timestamp: return construct_timestamp(text, implicit);
    case Resolved::merge: throw YamlError("a merge key (<<) is only allowed as a map key");
    case Resolved::value: throw YamlError("could not determine a constructor for the value '='");
  }
  return nullptr;
}

// The scalar tags a safe loader builds; everything else is refused.
std::optional<Resolved> scalar_tag(const std::string& tag) {
  // Local tags such as "!point" lack the prefix and end in refuse_tag, as do standard ones not
  // listed below, such as !!binary.
  if (tag.rfind(kTagPrefix, 0) != 0) return std::nullopt;
  const std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
  if (name == "str") return Resolved::str;
  if (name == "bool") return Resolved::boolean;
  if (name == "int") return Resolved::integer;
  if (name == "float") return Resolved::real;
  if (name == "null") return Resolved::null;
  if (name == "timestamp") return Resolved::timestamp;
  return std::nullopt;
}

[[noreturn]] void refuse_tag(const std::string& tag) {
  throw YamlError("unsupported tag " + tag + " (only plain data is loaded)");
}

// Text form of a scalar map key, as Python would print the key.
std::string key_text(const json& key) {
  if (key.is_array() || key.is_object())
    throw YamlError("found unhashable key (a list or a map cannot be a map key)");
  // Keys become text here, so an integer key and a string key with the same text form name one
  // entry.
  return text_form(key);
}

std::string clean_message(const YAML::Exception& e) {
  std::string what = e.what();
  constexpr std::string_view kPrefix = "yaml-cpp: ";
  if (what.rfind(kPrefix, 0) == 0) what.erase(0, kPrefix.size());
  return what;
}

// ---------------------------------------------------------------------------
// Builds plain values from the parser's events.

class Builder : public YAML::EventHandler {
 public:
  explicit Builder(const LoadLimits& limits) : limits_(limits) {}

  json take_result() { return std::move(result_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add_node(nullptr, 1, anchor, false); }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    // An anchor is recorded only when its node is complete, so an alias met inside that node finds
    // nothing here.
    if (it == anchors_.end()) throw YamlError("recursive alias: an alias refers to a node that contains it");
    // The alias is charged the full node count of its target, so aliases of aliases cannot grow
    // the result past max_nodes unnoticed.
    add_node(it->second.first, it->second.second, YAML::NullAnchor, false);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // In a map, nodes come alternately as key and value; no pending key means that this scalar is
    // a key.
    const bool key_position = !stack_.empty() && stack_.back().is_map && !stack_.back().key;
    if (tag == "?") {
      const Resolved kind = resolve_plain(value);
      if (key_position && kind == Resolved::merge) {
        expect_merge_value();
        return;
      }
      // "=" is kept as an ordinary text key; anywhere else construct refuses it.
      if (key_position && kind == Resolved::value) {
        add_node(value, 1, anchor, false);
        return;
      }
      add_node(construct(kind, value, true), 1, anchor, false);
      return;
    }
    // yaml-cpp gives quoted scalars the tag "!", so "12" or "<<" in quotes stays text and is no
    // number or merge key.
    if (tag == "!") {
      add_node(value, 1, anchor, false);
      return;
    }
    if (tag == std::string(kTagPrefix) + "merge" && key_position) {
      expect_merge_value();
      return;
    }
    const auto kind = scalar_tag(tag);
    if (!kind) refuse_tag(tag);
    // implicit is false: with a written tag, the looser date form with one-digit month or day is
    // accepted.
    add_node(construct(*kind, value, false), 1, anchor, false);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (tag != "?" && tag != "!" && tag != std::string(kTagPrefix) + "seq") refuse_tag(tag);
    open(false, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (tag != "?" && tag != "!" && tag != std::string(kTagPrefix) + "map") refuse_tag(tag);
    open(true, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    bool is_map = false;
    YAML::anchor_t anchor = YAML::NullAnchor;
    // Size of the subtree, this node included: a list of three scalars ends at 4, which is what
    // each alias to it then costs.
    std::size_t nodes = 1;
    json items = json::array();  // sequence items
    // Map entries: merged ones apply first, so the map's own keys win.
    std::vector<std::pair<std::string, json>> merged;
    std::vector<std::pair<std::string, json>> own;
    // Set between a map's key and its value; empty means that the next node is a key.
    std::optional<std::string> key;
    bool value_is_merge = false;
  };

  // A "<<" key: the next value is merged rather than stored.
  void expect_merge_value() {
    // The text is never used as a key; being set is what makes add_node treat the next node as the
    // value.
    stack_.back().key = std::string();
    stack_.back().value_is_merge = true;
  }

  void open(bool is_map, YAML::anchor_t anchor) {
    count(1);
    Frame f;
    f.is_map = is_map;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    // Popped before add_node runs, so that the top of the stack is then the parent.
    stack_.pop_back();
    json value;
    if (f.is_map) {
      value = json::object();
      // Assignment in order lets a later entry overwrite an earlier one, so among the map's own
      // duplicate keys the last wins. An overwritten key keeps the place where it first appeared.
      for (auto& [k, v] : f.merged) value[k] = std::move(v);
      for (auto& [k, v] : f.own) value[k] = std::move(v);
    } else {
      value = std::move(f.items);
    }
    // Already counted: open() charged one for the container itself, and its children were charged
    // as they arrived.
    add_node(std::move(value), f.nodes, f.anchor, true);
  }

  void count(std::size_t n) {
    total_ += n;
    if (total_ > limits_.max_nodes)
      throw YamlError("document expands to more than " + std::to_string(limits_.max_nodes) + " nodes");
  }

  // Places a finished node into its parent (or as the result).
  void add_node(json value, std::size_t nodes, YAML::anchor_t anchor, bool already_counted) {
    if (!already_counted) count(nodes);
    if (anchor != YAML::NullAnchor) {
      count(nodes);  // the kept copy costs as much as the node itself
      anchors_[anchor] = {value, nodes};
    }
    if (stack_.empty()) {
      result_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    parent.nodes += nodes;
    if (!parent.is_map) {
      parent.items.push_back(std::move(value));
      return;
    }
    if (!parent.key) {
      parent.key = key_text(value);
      return;
    }
    if (parent.value_is_merge) {
      merge_into(parent, std::move(value));
      parent.value_is_merge = false;
    } else {
      parent.own.emplace_back(std::move(*parent.key), std::move(value));
    }
    parent.key.reset();
  }

  // A merge value is a map, or a list of maps of which earlier ones win.
  static void merge_into(Frame& parent, json value) {
    if (value.is_object()) {
      for (auto& [k, v] : value.items()) parent.merged.emplace_back(k, v);
      return;
    }
    if (!value.is_array()) throw YamlError("expected a map or a list of maps for merging");
    for (const auto& sub : value)
      if (!sub.is_object()) throw YamlError("expected a map for merging");
    // Backwards, because close() lets later entries win: for [{a: 1}, {a: 2}] the pairs are added
    // as a=2, a=1, and the map ends with a=1.
    for (auto it = value.rbegin(); it != value.rend(); ++it)
      for (auto& [k, v] : it->items()) parent.merged.emplace_back(k, v);
  }

  const LoadLimits& limits_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::pair<json, std::size_t>> anchors_;
  std::size_t total_ = 0;
  json result_;
};

// Swallows the events of a second document: only its presence matters.
class Ignore : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

json safe_load(std::string_view text, const LoadLimits& limits) {
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    Builder builder(limits);
    if (!parser.HandleNextDocument(builder)) return nullptr;
    Ignore ignore;
    // The call parses the second document too, so a syntax error there surfaces as a YamlError
    // with the parser's message instead of this one.
    if (parser.HandleNextDocument(ignore))
      throw YamlError("expected a single document in the stream, but found another document");
    return builder.take_result();
  } catch (const YAML::Exception& e) {
    throw YamlError(clean_message(e));
  }
}

// The text must have the fixed form that build_timestamp writes, since temporal_repr reads it by
// position.
json make_temporal(Temporal kind, std::string_view text) {
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                      kind == Temporal::date ? kDateSubtype : kTimestampSubtype);
}

std::optional<Temporal> temporal_kind(const json& value) {
  if (!value.is_binary() || !value.get_binary().has_subtype()) return std::nullopt;
  const auto subtype = value.get_binary().subtype();
  if (subtype == kDateSubtype) return Temporal::date;
  if (subtype == kTimestampSubtype) return Temporal::timestamp;
  return std::nullopt;
}

std::string temporal_text(const json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// Python's repr of a datetime.timezone with the given offset in minutes.
std::string timezone_repr(int offset_minutes) {
  if (offset_minutes == 0) return "datetime.timezone.utc";
  const int seconds = offset_minutes * 60;
  // Python writes a negative timedelta as minus one day plus a positive rest: -330 minutes is
  // -19800 seconds, shown as days=-1, seconds=66600. One day is enough because build_timestamp
  // limits offsets to less than 24 hours.
  const std::string delta = seconds < 0 ? "days=-1, seconds=" + std::to_string(86400 + seconds)
                                        : "seconds=" + std::to_string(seconds);
  return "datetime.timezone(datetime.timedelta(" + delta + "))";
}

// Python's repr of the date or datetime whose text form is `text`.
std::string temporal_repr(Temporal kind, const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(text.c_str(), "%d-%d-%d", &y, &mo, &d);
  std::string out = std::to_string(y) + ", " + std::to_string(mo) + ", " + std::to_string(d);
  if (kind == Temporal::date) return "datetime.date(" + out + ")";
  std::sscanf(text.c_str() + 11, "%d:%d:%d", &h, &mi, &s);
  // Offsets follow from the fixed form: ten characters of date, a blank and eight of time put a
  // fraction or a zone at 19. A fraction takes seven, so the zone then starts at 26.
  std::size_t pos = 19;
  int micro = 0;
  if (pos < text.size() && text[pos] == '.') {
    micro = std::stoi(text.substr(pos + 1, 6));
    pos += 7;
  }
  out += ", " + std::to_string(h) + ", " + std::to_string(mi);
  // As in Python, zero seconds are left out unless microseconds follow, which need them to hold
  // their position: "12, 0" but "12, 0, 0, 500000".
  if (s || micro) out += ", " + std::to_string(s);
  if (micro) out += ", " + std::to_string(micro);
  if (pos < text.size()) {
    int tz_h = 0, tz_m = 0;
    std::sscanf(text.c_str() + pos + 1, "%d:%d", &tz_h, &tz_m);
    const int offset = (tz_h * 60 + tz_m) * (text[pos] == '-' ? -1 : 1);
    out += ", tzinfo=" + timezone_repr(offset);
  }
  return "datetime.datetime(" + out + ")";
}

// The hook that text_form and repr_form hand to the JSON printers; a binary value that is no date
// or timestamp is refused.
std::string temporal_form(const json& value, bool repr) {
  const auto kind = temporal_kind(value);
  if (!kind) throw YamlError("cannot show a binary value");
  return repr ? temporal_repr(*kind, temporal_text(value)) : temporal_text(value);
}

}  // namespace

std::string text_form(const json& value) { return util::json::py_str(value, temporal_form); }

std::string repr_form(const json& value) { return util::json::py_repr(value, temporal_form); }

std::string escape_double_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed; without the cast, UTF-8 bytes above 0x7f would be negative, pass the <
    // 0x20 test and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Other control bytes take two hex digits: a carriage return (13) becomes "\x0d", from 13 >>
      // 4 = 0 and 13 & 0xf = 13.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string string_scalar(std::string_view text) {
  // "y" and "n" are listed although resolve_plain reads them as text, so they are written quoted
  // too.
  static constexpr std::string_view kReadAsOther[] = {"true", "false", "yes", "no", "on", "off", "null", "y", "n"};
  // Plain output is kept for texts that start with a letter and hold only letters, digits, '_',
  // '.' and '-'. So "1.5", "~", the empty text and anything with a blank or colon are quoted.
  const bool word = !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) &&
                    std::all_of(text.begin(), text.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
                    });
  // Lower-cased for the comparison only: "NO" is found as "no" and written as "NO" in quotes.
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool special = std::find(std::begin(kReadAsOther), std::end(kReadAsOther), lower) != std::end(kReadAsOther);
  if (word && !special) return std::string(text);
  return "\"" + escape_double_quoted(text) + "\"";
}

}  // namespace tovik::util::yaml

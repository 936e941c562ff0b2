/*
 * Works on UTF-8 bytes with rules modelled on Python's str, repr and % formatting. Most functions
 * walk the text through decode_at, which yields one code point or one ill-formed piece at a time,
 * so malformed input is counted, replaced or dropped without ending the walk. Functions that
 * return string_view cut into the caller's bytes, which must outlive the result. The formatting at
 * the end uses the repr and code point functions for text and snprintf for numbers.
 */
#include "tovik/util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tovik/util/boolean_words.h"

namespace tovik::util::text {
namespace {

// One step of a walk over the bytes. The length is at least 1 even for an ill-formed piece, which
// keeps the loops that add it to their position moving.
struct Decoded {
  char32_t code_point;  // kReplacementChar when !valid
  std::size_t length;   // bytes consumed (the maximal ill-formed subpart when !valid)
  bool valid;
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Decodes the sequence at `pos`, following the well-formed byte table of the
// Unicode standard; an ill-formed sequence consumes its maximal subpart, which
// is what Python's "replace" handler replaces by one U+FFFD.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  // These bounds apply to the second byte only; the bytes after it take the full range 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp;
  // C0 and C1 could only start overlong forms of ASCII, so they end in the last branch, as do F5
  // to FF and a continuation byte without a start.
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    // After F0 a second byte below 90 would be an overlong form; after F4 one above 8F would go
    // past U+10FFFF.
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {kReplacementChar, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    // The length stops short of the byte that does not fit, so that byte is decoded afresh as a
    // possible start: E2 82 41 gives one ill-formed piece of 2 bytes, then 'A'.
    if (!in_range(b, lo, hi)) return {kReplacementChar, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Calls fn with each decoded step and its byte offset; fn has to check valid itself where
// ill-formed pieces matter.
template <class Fn>
void for_each_code_point(std::string_view s, Fn&& fn) {
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode_at(s, pos);
    fn(d, pos);
    pos += d.length;
  }
}

// Length in bytes of the line break starting at `pos`, or 0.
std::size_t line_break_at(std::string_view s, std::size_t pos) {
  // Compares raw bytes instead of decoding: C2 85 is U+0085, and E2 80 A8 and E2 80 A9 are U+2028
  // and U+2029. The bounds checks let a break cut off at the end of the text count as none.
  const auto b = static_cast<unsigned char>(s[pos]);
  switch (b) {
    case '\r':
      return pos + 1 < s.size() && s[pos + 1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case 0xC2:
      return pos + 1 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x85 ? 2 : 0;
    case 0xE2:
      if (pos + 2 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x80) {
        const auto b2 = static_cast<unsigned char>(s[pos + 2]);
        if (b2 == 0xA8 || b2 == 0xA9) return 3;
      }
      return 0;
    default:
      return 0;
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, with leading zeros; bits above them are dropped,
// so the caller picks a width that holds the value.
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

// ---- UTF-8 -----------------------------------------------------------------

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string decode_replace(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a starting size: a replacement takes three bytes and may stand for a single bad one, so
  // the result can outgrow the input.
  out.reserve(bytes.size() + 8);
  for_each_code_point(bytes, [&](const Decoded& d, std::size_t pos) {
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
  });
  return out;
}

std::string decode_ignore(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](const Decoded& d, std::size_t pos) {
    // Only whole valid sequences are copied, so the result is valid UTF-8 and no longer than the
    // input.
    if (d.valid) out.append(bytes.substr(pos, d.length));
  });
  return out;
}

bool has_utf16_bom(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF")) return true;
  // FF FE 00 00 is the UTF-32 little-endian mark, which begins with the UTF-16 one. The explicit
  // length keeps the two zero bytes in the comparison. UTF-16 little-endian text whose first
  // character is NUL is therefore not recognised either.
  return bytes.starts_with("\xFF\xFE") && !bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4));
}

// Text without a mark gives nullopt, so the caller can try another encoding; text with a mark that
// is malformed throws Utf16Error instead of being repaired. The mark itself is not part of the
// result.
std::optional<std::string> decode_utf16_with_bom(std::string_view bytes) {
  if (!has_utf16_bom(bytes)) return std::nullopt;
  const bool big_endian = bytes[0] == '\xFE';
  bytes.remove_prefix(2);
  if (bytes.size() % 2 != 0) throw Utf16Error("UTF-16 text of an odd number of bytes");
  const auto unit_at = [&](std::size_t i) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = unit_at(i);
    // The branch below consumes the low half of each pair, so a low surrogate met here has no high
    // one before it.
    if (unit >= 0xDC00 && unit <= 0xDFFF) throw Utf16Error("UTF-16 text with a lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Past the end the unit counts as 0, which is no low surrogate and so fails the same check
      // as a wrong one.
      const char32_t low = i + 2 < bytes.size() ? unit_at(i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) throw Utf16Error("UTF-16 text with a lone high surrogate");
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

// An ill-formed piece becomes one kReplacementChar, so the result has as many elements as
// cp_length counts.
std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](const Decoded& d, std::size_t) { out.push_back(d.code_point); });
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the output
  // valid for any input.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte holds the high bits and each following byte six more: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string from_code_points(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::size_t cp_length(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](const Decoded&, std::size_t) { ++count; });
  return count;
}

// Counts an ill-formed piece as one code point and cuts only between steps, so no character is
// split. A limit beyond the text returns all of it.
std::string_view truncate_cp(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) pos += decode_at(text, pos).length;
  return text.substr(0, pos);
}

std::string shortened(std::string_view text, std::size_t max_code_points) {
  std::string shown(truncate_cp(text, max_code_points));
  // Fewer bytes than the original means that something was cut. The ellipsis comes on top of the
  // limit: "abcdef" shortened to 3 shows four code points.
  if (shown.size() < text.size()) shown += "\u2026";
  return shown;
}

// ---- Python str semantics ---------------------------------------------------

bool is_space(char32_t cp) {
  // Unlike isspace in the C locale, this takes the separators 1C to 1F as white space, as Python
  // does.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Keeps values outside Unicode away from the ICU look-up. Which code points count as unassigned
  // below depends on the ICU in use.
  if (cp > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    // Every space separator except the ASCII space, which the first line lets through, counts as
    // not printable, so py_repr escapes a no-break space.
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string_view lstrip(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    Decoded d = decode_at(text, pos);
    if (!d.valid || !is_space(d.code_point)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view rstrip(std::string_view text) {
  // Scans forward from the start, since decode_at cannot step backwards; for text that is all
  // white space it stays 0 and the result is empty.
  std::size_t end = 0;  // end of the last non-space code point
  for_each_code_point(text, [&](const Decoded& d, std::size_t pos) {
    if (!d.valid || !is_space(d.code_point)) end = pos + d.length;
  });
  return text.substr(0, end);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

std::vector<std::string_view> splitlines(std::string_view text, bool keepends) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t brk = line_break_at(text, pos);
    if (brk == 0) {
      // Stepping by single bytes is enough: in valid UTF-8 the bytes that can start a break do not
      // occur inside another character.
      ++pos;
      continue;
    }
    lines.push_back(text.substr(start, (keepends ? pos + brk : pos) - start));
    pos += brk;
    start = pos;
  }
  // Only a non-empty rest is added, so "a\n" gives one line and empty text gives none.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the '\n' of a "\r\n" pair, which would otherwise turn into two line ends. The other
      // breaks that splitlines knows stay as they are.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  // An empty separator would be found at `start` again and again without moving on.
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(sep, start)) != std::string_view::npos; start = found + sep.size()) {
    pieces.push_back(text.substr(start, found - start));
  }
  // Added even when empty, so n separators give n + 1 pieces: "a,,b" gives "a", "" and "b", and
  // empty text gives one empty piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means no word is open; otherwise this is the offset where the open word began. Runs of
  // white space therefore give no empty pieces, unlike split.
  std::size_t start = std::string_view::npos;
  for_each_code_point(text, [&](const Decoded& d, std::size_t pos) {
    // Ill-formed bytes count as part of a word.
    const bool space = d.valid && is_space(d.code_point);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
  });
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// Works byte by byte, which leaves other characters alone, because the bytes of a multi-byte UTF-8
// sequence are all outside the ASCII range.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string py_lower(std::string_view text) {
  // Pure ASCII takes the short way without ICU; other text has its ill-formed pieces replaced
  // before the conversion.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lower(text);
  const std::string valid = decode_replace(text);
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale keeps the result independent of the user's settings; under Turkish rules 'I'
  // would become a dotless i.
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The width counts code points, not bytes or screen columns; text already that long is returned
// whole.
std::string ljust(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t length = cp_length(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

bool is_truthy(std::string_view value) { return is_yes(value, SWITCH_WORDS); }

namespace {

// The digits of a whole number written as parse_int takes it, without its sign; nullopt otherwise.
std::optional<std::string_view> whole_number_digits(std::string_view value) {
  std::string_view digits = strip(value);
  // Takes off one sign at most, so "+-5" fails the digit check, and a sign alone leaves nothing
  // and is refused.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return digits;
}

}  // namespace

// Checks the form only: a number too large for parse_int is still whole number text.
bool is_whole_number_text(std::string_view value) { return whole_number_digits(value).has_value(); }

std::string integer_range_from(long long lowest) {
  return "from " + std::to_string(lowest) + " to " + std::to_string(std::numeric_limits<long long>::max());
}

std::optional<long long> parse_int(std::string_view value) {
  const std::string_view stripped = strip(value);
  // The sign is read here because whole_number_digits leaves it out.
  const bool negative = !stripped.empty() && stripped.front() == '-';
  const auto whole = whole_number_digits(stripped);
  if (!whole) return std::nullopt;
  const std::string_view digits = *whole;
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars reports a number that does not fit the unsigned type, so it is refused rather than
  // wrapped.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // The negative range reaches one further than the positive: 9223372036854775808 passes only with
  // a minus sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // That one magnitude is returned as the minimum directly, since it does not fit a long long and
  // so cannot be converted and then negated.
  if (negative) return magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

// ---- Python repr ------------------------------------------------------------

std::string py_repr(std::string_view raw) {
  const std::string text = decode_replace(raw);
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  // Double quotes are used only for text with a single quote and no double one: it's becomes
  // "it's". With both kinds present, single quotes stay and the inner ones are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for_each_code_point(text, [&](const Decoded& d, std::size_t pos) {
    const char32_t cp = d.code_point;
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      // The named escapes are tested before is_printable, which would send these control
      // characters to the hex form.
      out.append("\\r");
    } else if (is_printable(cp)) {
      out.append(text.substr(pos, d.length));
    } else if (cp < 0x100) {
      out.append("\\x");
      append_hex(out, cp, 2);
    } else if (cp < 0x10000) {
      out.append("\\u");
      append_hex(out, cp, 4);
    } else {
      out.append("\\U");
      append_hex(out, cp, 8);
    }
  });
  out.push_back(quote);
  return out;
}

std::string py_list_repr(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(py_repr(items[i]));
  }
  out.push_back(']');
  return out;
}

std::string py_tuple_repr(std::span<const std::string> items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(py_repr(items[i]));
  }
  // A tuple of one item needs the trailing comma, as in ('a',); without it Python would read a
  // parenthesised string.
  if (items.size() == 1) out.push_back(',');
  out.push_back(')');
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // The digits lose their point and the exponent is read apart: 12.5 arrives as 1.25e+01 and gives
  // digits "125" and exponent 1.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // value = 0.<digits> * 10^point
  const int n = static_cast<int>(digits.size());
  // Python's limits for the exponent form: 0.0001 has point -3 and stays fixed, 0.00001 has point
  // -4 and becomes 1e-05, and 1e16 has point 17 and becomes 1e+16.
  if (point <= -4 || point > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent gets at least two digits.
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
  } else if (point <= 0) {
    // Zeros fill the gap after the decimal point: 0.0025 has digits "25" and point -2, so two
    // zeros go in between.
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point < n) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    // All digits lie before the decimal point: 1500.0 has digits "15" and point 4, so two zeros
    // and ".0" follow. Zero itself comes out as 0.0.
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
    out.append(".0");
  }
  return out;
}

// ---- Python %-formatting ----------------------------------------------------

namespace {

// One parsed conversion such as %-8.3f. A width or precision of -1 means none was given, which
// differs from an explicit 0.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

std::string str_of(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::Text:
      return arg.text();
    case FormatArg::Kind::Int:
      return std::to_string(arg.int_value());
    case FormatArg::Kind::UInt:
      return std::to_string(arg.uint_value());
    case FormatArg::Kind::Float:
      return float_repr(arg.float_value());
    case FormatArg::Kind::Bool:
      return arg.int_value() ? "True" : "False";
    case FormatArg::Kind::None:
      return "None";
    case FormatArg::Kind::List:
      return py_list_repr(arg.list());
  }
  return {};
}

std::string repr_of(const FormatArg& arg) {
  // Only text differs between %s and %r; a list already shows its items by their repr in str_of.
  return arg.kind() == FormatArg::Kind::Text ? py_repr(arg.text()) : str_of(arg);
}

std::string pad_text(std::string text, const Spec& spec) {
  // The precision cuts before the width pads, both in code points: %5.2s of "abc" gives three
  // spaces and "ab". Of the flags only '-' matters for text.
  if (spec.precision >= 0) text = std::string(truncate_cp(text, static_cast<std::size_t>(spec.precision)));
  if (spec.width > 0) {
    const std::size_t len = cp_length(text);
    if (len < static_cast<std::size_t>(spec.width)) {
      const std::string fill(static_cast<std::size_t>(spec.width) - len, ' ');
      text = spec.flags.find('-') != std::string::npos ? text + fill : fill + text;
    }
  }
  return text;
}

// Rebuilds a C format and hands it to snprintf, which cannot check its argument: the type of
// `value` has to match `length` and `conversion`, as the casts in format_number ensure.
std::string c_format(const Spec& spec, const char* length, char conversion, auto value) {
  std::string fmt = "%" + spec.flags;
  if (spec.width >= 0) fmt += std::to_string(spec.width);
  if (spec.precision >= 0) fmt += "." + std::to_string(spec.precision);
  fmt += length;
  fmt.push_back(conversion);
  char small[128];
  int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
  if (n < 0) throw FormatError("cannot format value");
  // snprintf returns the full length without the terminator, so a result of 128 or more was cut
  // and is written again into a buffer of exactly the needed size.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt.c_str(), value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string format_number(const FormatArg& arg, const Spec& spec) {
  const char c = spec.conversion;
  const bool integral = c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o';
  const auto kind = arg.kind();
  if (kind != FormatArg::Kind::Int && kind != FormatArg::Kind::UInt && kind != FormatArg::Kind::Float &&
      kind != FormatArg::Kind::Bool) {
    throw FormatError(std::string("%") + c + " format: a real number is required, not " +
                      (kind == FormatArg::Kind::Text ? "str" : kind == FormatArg::Kind::None ? "NoneType" : "list"));
  }
  if (integral) {
    const char conv = c == 'i' || c == 'u' ? 'd' : c;
    // An unsigned value is printed with %llu for 'd', so that numbers above the long long maximum
    // do not turn negative.
    if (kind == FormatArg::Kind::UInt) return c_format(spec, "ll", conv == 'd' ? 'u' : conv, static_cast<unsigned long long>(arg.uint_value()));
    long long v;
    if (kind == FormatArg::Kind::Float) {
      const double f = arg.float_value();
      // Infinity and NaN have no integer value; a finite float loses its fraction towards zero, so
      // -2.7 gives -2.
      if (!std::isfinite(f)) throw FormatError("cannot convert float infinity or NaN to integer");
      v = static_cast<long long>(std::trunc(f));
    } else {
      v = arg.int_value();
    }
    // One is added before negating and again afterwards, because negating the smallest long long
    // would overflow: -255 gives 254, then 255, and %x writes -ff.
    if (conv != 'd' && v < 0) {
      // Python writes a sign and the magnitude, not two's complement.
      return "-" + c_format(spec, "ll", conv, static_cast<unsigned long long>(-(v + 1)) + 1ULL);
    }
    return c_format(spec, "ll", conv, v);
  }
  // Integers are converted to double for the float conversions, so large ones may be rounded; a
  // bool counts as 1 or 0.
  double v = kind == FormatArg::Kind::Float  ? arg.float_value()
             : kind == FormatArg::Kind::UInt ? static_cast<double>(arg.uint_value())
                                             : static_cast<double>(arg.int_value());
  return c_format(spec, "", c, v);
}

}  // namespace

// Copies plain text and lets each conversion take the next argument in order. Too few arguments,
// too many, or a conversion outside the list below throw FormatError.
std::string py_format_args(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    if (++i >= fmt.size()) throw FormatError("incomplete format");
    // A doubled percent sign writes one and takes no argument.
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    if (fmt[i] == '(') throw FormatError("format requires a mapping");
    Spec spec;
    while (i < fmt.size() && std::string_view("-+ 0#").find(fmt[i]) != std::string_view::npos) spec.flags.push_back(fmt[i++]);
    auto read_number = [&]() {
      int value = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') value = value * 10 + (fmt[i++] - '0');
      return value;
    };
    // A leading zero was already taken as a flag, so %05d has flag '0' and width 5. A '*' is not
    // read as a width and ends as an unsupported character.
    if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') spec.width = read_number();
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f shows no decimals.
      spec.precision = read_number();
    }
    while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'L')) ++i;  // ignored, as Python does
    if (i >= fmt.size()) throw FormatError("incomplete format");
    spec.conversion = fmt[i];
    if (std::string_view("srdiufFeEgGxXo").find(spec.conversion) == std::string_view::npos) {
      throw FormatError(std::string("unsupported format character '") + spec.conversion + "'");
    }
    if (next >= args.size()) throw FormatError("not enough arguments for format string");
    const FormatArg& arg = args[next++];
    if (spec.conversion == 's') {
      out.append(pad_text(str_of(arg), spec));
    } else if (spec.conversion == 'r') {
      out.append(pad_text(repr_of(arg), spec));
    } else {
      out.append(format_number(arg, spec));
    }
  }
  if (next < args.size()) throw FormatError("not all arguments converted during string formatting");
  return out;
}

}  // namespace tovik::util::text

/*
 * Converts between bytes and base64 text, standard and URL-safe, by regrouping eight-bit units
 * into six-bit ones and back. Both decoders run decode_into with their own alphabet function and
 * differ in the bits that fill no whole byte: decode_url_strict refuses them unless zero, decode
 * drops them. The encoders share no code; only encode pads.
 */
#include "tovik/util/base64.h"

#include <cstdint>

namespace tovik::util::base64 {
namespace {

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Rejects '+' and '/' before falling back on value_of, which would accept them.
int url_value_of(unsigned char c) {
  if (c == '-') return 62;
  if (c == '_') return 63;
  if (c == '+' || c == '/') return -1;
  return value_of(c);
}

// Decodes `in` with `value`; false for a character outside the alphabet. `unused` gets the bits
// left over after the last whole byte.
template <class Value>
bool decode_into(std::string_view in, Value value, std::string& out, std::uint32_t& unused, int& unused_bits) {
  // An upper bound, cut to the written length after the loop.
  out.resize(in.size() * 3 / 4 + 3);
  std::size_t written = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : in) {
    const int v = value(static_cast<unsigned char>(ch));
    if (v < 0) return false;
    // At most 6 bits wait before the next 6 arrive, so the mask drops only bits already written
    // out.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(written);
  unused = acc & ((1u << bits) - 1);
  unused_bits = bits;
  return true;
}

}  // namespace

std::optional<std::string> decode_url_strict(std::string_view in) {
  // A remainder of one character holds 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t unused = 0;
  int bits = 0;
  if (!decode_into(in, url_value_of, out, unused, bits)) return std::nullopt;
  // Leftover bits must be zero: otherwise two texts would decode to the same bytes.
  if (bits > 0 && unused != 0) return std::nullopt;
  return out;
}

std::string encode_url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : bytes) {
    acc = ((acc << 8) | static_cast<unsigned char>(ch)) & 0xFFFF;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // One trailing byte leaves 2 bits, two leave 4; zeros fill the low end, as decode_url_strict
  // demands.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<std::string> decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  std::uint32_t unused = 0;
  int bits = 0;
  // Leftover bits go unchecked: "QR" decodes to "A" just as "QQ" does, while decode_url_strict
  // refuses "QR".
  if (!decode_into(in, value_of, out, unused, bits)) return std::nullopt;
  return out;
}

std::string encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint8_t>(in[i]) << 16) | (static_cast<std::uint8_t>(in[i + 1]) << 8) |
                            static_cast<std::uint8_t>(in[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero: "A" gives 0x410000, hence "QQ==".
    std::uint32_t n = static_cast<std::uint8_t>(in[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tovik::util::base64

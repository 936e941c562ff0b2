/*
 * Works out how many pixels an image holds from a few header fields, without decoding it.
 * image_pixels picks a parser by the leading bytes, and the parsers read numbers through the
 * bounds-checked readers be and le. A field that lies past the end gives nullopt, which passes up
 * through product or an explicit test to the caller. PNG, GIF, BMP and WebP use fixed offsets,
 * while JPEG and TIFF have to be walked.
 */
#include "tovik/preingest/converters/image_size.h"

#include <set>

namespace tovik::preingest::converters {
namespace {

constexpr std::size_t kMaxTiffPages = 10000;

// Reads n bytes, highest first: 01 02 gives 258. The bounds test subtracts instead of adding, so a
// huge offset cannot wrap around, and the cast keeps bytes from 0x80 up from being sign-extended.
std::optional<std::uint64_t> be(std::string_view b, std::size_t at, std::size_t n) {
  if (at > b.size() || n > b.size() - at) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The same with the lowest byte first: 01 02 gives 513.
std::optional<std::uint64_t> le(std::string_view b, std::size_t at, std::size_t n) {
  if (at > b.size() || n > b.size() - at) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The parsers pass fields of at most 32 bits, so the product fits in 64 bits.
std::optional<std::uint64_t> product(std::optional<std::uint64_t> w, std::optional<std::uint64_t> h) {
  if (!w || !h) return std::nullopt;
  return *w * *h;
}

std::optional<std::uint64_t> png(std::string_view b) { return product(be(b, 16, 4), be(b, 20, 4)); }

std::optional<std::uint64_t> gif(std::string_view b) { return product(le(b, 6, 2), le(b, 8, 2)); }

std::optional<std::uint64_t> bmp(std::string_view b) {
  const auto header = le(b, 14, 4);
  if (!header) return std::nullopt;
  // The 12-byte header stores width and height in 16 bits each; the others are read as 32-bit
  // fields.
  if (*header == 12) return product(le(b, 18, 2), le(b, 20, 2));
  const auto w = le(b, 18, 4), h = le(b, 22, 4);
  if (!w || !h) return std::nullopt;
  // Both are signed; a negative height means rows from the top.
  const auto magnitude = [](std::uint64_t v) {
    // A height of -1080 is stored as 0xFFFFFBC8 and comes out as 1080. Widening before the
    // negation keeps the lowest 32-bit value from overflowing.
    const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::uint64_t>(s < 0 ? -static_cast<std::int64_t>(s) : s);
  };
  return magnitude(*w) * magnitude(*h);
}

std::optional<std::uint64_t> jpeg(std::string_view b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    const auto length = be(b, at + 2, 2);
    if (!length || *length < 2) return std::nullopt;
    // C4, C8 and CC lie in the range of the frame markers but do not start a frame, so their
    // segments are stepped over.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // After marker and length comes one byte of precision, then the height and then the width.
    if (frame) return product(be(b, at + 7, 2), be(b, at + 5, 2));
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data before any frame header
    // The length counts its own two bytes but not the marker: a length of 16 moves on by 18.
    // Refusing lengths below 2 above keeps the step well-formed.
    at += 2 + static_cast<std::size_t>(*length);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> webp(std::string_view b) {
  const std::string_view chunk = b.size() >= 16 ? b.substr(12, 4) : std::string_view();
  const std::size_t data = 20;
  if (chunk == "VP8 ") {
    const auto w = le(b, data + 6, 2), h = le(b, data + 8, 2);
    if (!w || !h) return std::nullopt;
    return (*w & 0x3FFF) * (*h & 0x3FFF);
  }
  if (chunk == "VP8L") {
    const auto bits = le(b, data + 1, 4);
    if (!bits) return std::nullopt;
    // Both sizes are 14-bit fields stored less one: 799 and 599 mean 800 by 600, or 480000 pixels.
    return ((*bits & 0x3FFF) + 1) * (((*bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") {
    const auto w = le(b, data + 4, 3), h = le(b, data + 7, 3);
    if (!w || !h) return std::nullopt;
    return (*w + 1) * (*h + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> tiff(std::string_view b) {
  const bool little = b.substr(0, 2) == "II";
  auto read = [&](std::size_t at, std::size_t n) { return little ? le(b, at, n) : be(b, at, n); };
  std::uint64_t total = 0;
  std::set<std::uint64_t> visited;
  auto ifd = read(4, 4);
  while (ifd && *ifd != 0) {
    // An offset seen before means the page list loops, and the page cap bounds a long list that
    // does not.
    if (!visited.insert(*ifd).second || visited.size() > kMaxTiffPages) return std::nullopt;
    const auto count = read(*ifd, 2);
    if (!count) return std::nullopt;
    std::optional<std::uint64_t> width, height;
    for (std::uint64_t i = 0; i < *count; ++i) {
      const std::size_t entry = static_cast<std::size_t>(*ifd + 2 + i * 12);
      const auto tag = read(entry, 2), type = read(entry + 2, 2);
      if (!tag || !type) return std::nullopt;
      if (*tag != 256 && *tag != 257) continue;
      // A 16-bit value fills the first half of its four-byte field. In a big-endian file a width
      // of 800 is 03 20 00 00, which would read as 52428800 if all four bytes were taken.
      const auto value = *type == 3 ? read(entry + 8, 2) : read(entry + 8, 4);
      (*tag == 256 ? width : height) = value;
    }
    const auto pixels = product(width, height);
    if (!pixels) return std::nullopt;
    total += *pixels;
    // The offset of the next page follows the entries: with 10 of them it lies 122 bytes after the
    // start of this list. Zero ends the pages normally; a missing offset makes the whole result
    // nullopt.
    ifd = read(static_cast<std::size_t>(*ifd + 2 + *count * 12), 4);
  }
  return ifd ? std::optional<std::uint64_t>(total) : std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> image_pixels(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png(b);
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return gif(b);
  if (b.starts_with("BM")) return bmp(b);
  if (b.starts_with("\xFF\xD8")) return jpeg(b);
  if (b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return webp(b);
  // The lengths are given because the signatures contain a zero byte, at which a plain literal
  // would end.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) return tiff(b);
  return std::nullopt;
}

}  // namespace tovik::preingest::converters

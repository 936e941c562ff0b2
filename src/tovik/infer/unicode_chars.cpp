/*
 * Classifies single code points and transforms UTF-8 text, mostly by way of ICU. The property
 * tests take a code point that is already decoded, such as next() returns, and lowercase() uses
 * the same decoder for its non-ASCII characters. Normalisation and grapheme splitting instead hand
 * the whole text to ICU and turn its error codes into std::runtime_error. No state of its own is
 * kept between calls.
 */
#include "tovik/infer/unicode_chars.h"

#include "tovik/util/text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace tovik::infer::unicode {

namespace {

// Gives the general category as a single bit, so one AND with a group mask tests several
// categories at once.
std::int32_t category_mask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

}  // namespace

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_punctuation(char32_t c) { return (category_mask(c) & U_GC_P_MASK) != 0; }
bool is_mark(char32_t c) { return (category_mask(c) & U_GC_M_MASK) != 0; }
bool is_nonspacing_mark(char32_t c) { return (category_mask(c) & U_GC_MN_MASK) != 0; }
bool is_other(char32_t c) { return (category_mask(c) & U_GC_C_MASK) != 0; }

// Covers Han ideographs by range; kana and Hangul lie outside these ranges and give false.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append(std::string& out, char32_t c) { util::text::append_utf8(out, c); }

// The caller must ensure pos < text.size(), as the lead byte is read unchecked.
char32_t next(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // The lead byte gives the sequence length; 0 marks a continuation byte, which cannot start a
  // character.
  const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + static_cast<std::size_t>(length) > text.size() ||
      !util::text::is_valid_utf8(text.substr(pos, static_cast<std::size_t>(length)))) {
    // Moving on by just one byte guarantees progress and lets decoding resume at the next valid
    // lead byte.
    ++pos;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte, then adds six per following byte. For E2 82 AC the
  // mask is 0x0F, leaving 2, then 0x82, then U+20AC.
  char32_t c = lead & (0xFF >> (length + 1));
  for (int i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += static_cast<std::size_t>(length);
  return c;
}

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // ASCII is handled without building an ICU string.
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
      ++pos;
      continue;
    }
    const char32_t c = next(text, pos);
    // A string of one code point gives ICU no neighbours to look at, so a capital sigma becomes
    // the ordinary small sigma even at the end of a word. The root locale keeps language-specific
    // rules, such as the Turkish i, out. Ill-formed bytes come out as U+FFFD.
    icu::UnicodeString one(static_cast<UChar32>(c));
    one.toLower(icu::Locale::getRoot());
    one.toUTF8String(out);
  }
  return out;
}

std::string normalize(std::string_view text, Form form) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns these shared instances, so the pointer must not be deleted.
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    case Form::NFC:
      normalizer = icu::Normalizer2::getNFCInstance(status);
      break;
    case Form::NFD:
      normalizer = icu::Normalizer2::getNFDInstance(status);
      break;
    case Form::NFKC:
      normalizer = icu::Normalizer2::getNFKCInstance(status);
      break;
    case Form::NFKD:
      normalizer = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("Unicode normaliser unavailable: ") + u_errorName(status));
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString result = normalizer->normalize(source, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode normalisation failed: ") + u_errorName(status));
  std::string out;
  result.toUTF8String(out);
  return out;
}

// A plain function pointer with a context lets the header's for_each_grapheme() template pass any
// callable through. The views given to f point into `text`.
void graphemes(std::string_view text, void (*f)(std::string_view, void*), void* context) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("grapheme segmentation unavailable: ") + u_errorName(status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  breaks->setText(utext, status);
  if (U_FAILURE(status)) {
    // UText is a C structure without a destructor, so it has to be closed by hand before throwing.
    utext_close(utext);
    throw std::runtime_error(std::string("grapheme segmentation failed: ") + u_errorName(status));
  }
  // UTF-8 UText indices are byte offsets.
  int32_t start = breaks->first();
  // Each cluster lies between two neighbouring boundaries: "e" plus a two-byte combining accent
  // has boundaries 0 and 3 and gives one call. Empty text gives none.
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    f(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), context);
  }
  utext_close(utext);
}

}  // namespace tovik::infer::unicode

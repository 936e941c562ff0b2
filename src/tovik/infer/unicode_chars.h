#pragma once
// Per-code-point Unicode properties and transformations the tokenizers use,
// over UTF-8 text (ICU underneath).

#include <string>
#include <string_view>

namespace tovik::infer::unicode {

bool is_whitespace(char32_t c);       // the White_Space property
bool is_punctuation(char32_t c);      // general category P*
bool is_mark(char32_t c);             // general category M*
bool is_nonspacing_mark(char32_t c);  // general category Mn
bool is_other(char32_t c);            // general category C* (control, format, unassigned, private, surrogate)
bool is_cjk_ideograph(char32_t c);

// Full lower-case mapping of each code point on its own (no context rules).
std::string lowercase(std::string_view text);

enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view text, Form form);

// The extended grapheme clusters of `text`, in order.
template <class F>
void for_each_grapheme(std::string_view text, F&& f);

// Calls f(cluster) for each extended grapheme cluster of `text`.
void graphemes(std::string_view text, void (*f)(std::string_view, void*), void* context);

template <class F>
void for_each_grapheme(std::string_view text, F&& f) {
  graphemes(
      text, [](std::string_view g, void* c) { (*static_cast<F*>(c))(g); }, &f);
}

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);

// Decodes the code point at `pos` (which must start one) and advances `pos`.
// Ill-formed bytes decode as U+FFFD, one byte at a time.
char32_t next(std::string_view text, std::size_t& pos);

}  // namespace tovik::infer::unicode

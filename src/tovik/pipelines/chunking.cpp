/*
 * Cuts documents into overlapping pieces measured in tokens. chunk_documents picks a splitter for
 * each document from its metadata; the splitter's split cuts at the coarsest separator found,
 * hands runs of short parts to merge and calls itself on long ones. Parts are views into the
 * caller's text, and text is copied only when a finished piece is appended to the output.
 * Separator lists run from coarse to fine, and the recursion depends on that order.
 */
#include "tovik/pipelines/chunking.h"

#include "tovik/infer/char_classes.h"
#include "tovik/infer/cl100k.h"
#include "tovik/util/text.h"

#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>

namespace tovik {
namespace {

constexpr std::string_view kEncodingName = "cl100k_base";

// `text` cut before every occurrence of `separator`, which starts the part it
// precedes; the empty separator cuts between characters. No part is empty.
std::vector<std::string_view> split_keeping(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  if (separator.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
      char32_t cp;
      // Only the length matters here; the decoded character is not used.
      const std::size_t len = infer::decode_utf8_step(p, end, cp);
      parts.emplace_back(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    return parts;
  }
  std::size_t start = 0;
  std::size_t at = text.find(separator);
  // For "\n\na\n\nb" cut at "\n\n", the first find gives 0 and the second 3, so the parts are
  // "\n\na" and "\n\nb". Cutting at 0 would add an empty part in front.
  if (at == 0) at = text.find(separator, separator.size());  // a leading separator starts the first part
  for (; at != std::string_view::npos; at = text.find(separator, at + separator.size())) {
    parts.push_back(text.substr(start, at - start));
    start = at;
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::optional<CodeLanguage> code_language(const core::Metadata& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const auto it = metadata.find("language");
  if (it == metadata.end() || !it->is_string()) return std::nullopt;  // other values never name a language
  const std::string key = util::text::ascii_lower(it->get_ref<const std::string&>());
  for (const auto& [name, language] : LANGUAGE_MAP) {
    if (name == key) return language;
  }
  return std::nullopt;
}

}  // namespace

// One cut of the text with its own token count, kept so that merge need not count it again. The
// view is valid only as long as the text given to split_text.
struct RecursiveTokenSplitter::Part {
  std::string_view text;
  std::size_t tokens;
};

RecursiveTokenSplitter::RecursiveTokenSplitter(std::string_view encoding_name, ChunkOptions options,
                                               std::vector<std::string> separators)
    : options_(options), separators_(std::move(separators)) {
  // All options are checked before the encoding is fetched, so a bad one is reported without
  // loading any ranks. The casts to size_t in split and merge rely on these bounds.
  if (encoding_name != kEncodingName) {
    throw std::invalid_argument("unknown token encoding '" + std::string(encoding_name) + "' (only cl100k_base)");
  }
  if (options.chunk_size < 1) {
    throw std::invalid_argument("chunk_size (" + std::to_string(options.chunk_size) + ") must be at least 1");
  }
  if (options.chunk_overlap < 0) {
    throw std::invalid_argument("chunk_overlap (" + std::to_string(options.chunk_overlap) + ") must not be negative");
  }
  if (options.chunk_overlap >= options.chunk_size) {
    throw std::invalid_argument("chunk_overlap (" + std::to_string(options.chunk_overlap) +
                                ") must be smaller than chunk_size (" + std::to_string(options.chunk_size) + ")");
  }
  encoding_ = infer::Cl100kEncoding::shared();
}

std::size_t RecursiveTokenSplitter::count(std::string_view text) const { return encoding_->count_tokens(text); }

std::vector<std::string> RecursiveTokenSplitter::split_text(std::string_view text) const {
  std::vector<std::string> out;
  split(text, 0, out);
  return out;
}

// Appends the pieces of `text` to `out` in text order, using only separators from index
// `first_separator` on. Short parts collect until a long one interrupts them; each such run is
// merged by itself, so no overlap is carried across a long part.
void RecursiveTokenSplitter::split(std::string_view text, std::size_t first_separator,
                                   std::vector<std::string>& out) const {
  // Skips separators that do not occur. The empty one stops the search because it can cut
  // anywhere; when the list runs out, the text stays a single part.
  std::size_t chosen = first_separator;
  while (chosen < separators_.size() && !separators_[chosen].empty() &&
         text.find(separators_[chosen]) == std::string_view::npos) {
    ++chosen;
  }
  const std::vector<std::string_view> parts =
      chosen < separators_.size() ? split_keeping(text, separators_[chosen]) : std::vector<std::string_view>{text};
  const std::size_t limit = static_cast<std::size_t>(options_.chunk_size);

  std::vector<Part> short_parts;
  for (const std::string_view part : parts) {
    const std::size_t tokens = count(part);
    // The comparison is strict: with chunk_size 512, a part of 511 tokens waits for merging, while
    // one of 512 is cut again if a separator is left.
    if (tokens < limit) {
      short_parts.push_back({part, tokens});
      continue;
    }
    // The short parts come before this one in the text, so they must be written out before it is
    // cut further.
    merge(short_parts, out);
    short_parts.clear();
    if (chosen + 1 < separators_.size()) {
      // Goes on to the next separator because the part may still start with the current one;
      // cutting there again could return the same part and never end.
      split(part, chosen + 1, out);
    } else if (const std::string_view piece = util::text::strip(part); !piece.empty()) {
      out.emplace_back(piece);  // nothing finer to cut at
    }
  }
  merge(short_parts, out);
}

// Slides a window over the parts: it grows until the next part would not fit, is written out, then
// loses parts from the front until the rest can serve as overlap. With chunk_size 10,
// chunk_overlap 3 and parts of 6, 2 and 4 tokens without leading space, 6+2 is written because 4
// more would make 12; the 6 is dropped, and the 2 opens the next piece, 2+4.
void RecursiveTokenSplitter::merge(const std::vector<Part>& parts, std::vector<std::string>& out) const {
  const std::size_t limit = static_cast<std::size_t>(options_.chunk_size);
  const std::size_t overlap = static_cast<std::size_t>(options_.chunk_overlap);
  std::deque<Part> window;
  std::size_t sum = 0;  // the parts' own token counts
  // A piece is trimmed, and a word loses its leading space there, which can
  // make it longer (" retrieval" is one token, "retrieval" three); the front
  // part is therefore measured as it will appear.
  std::size_t front_tokens = 0;
  auto measure_front = [&] {
    if (!window.empty()) front_tokens = count(util::text::lstrip(window.front().text));
  };
  // Swaps the front part's own count for its trimmed one. In the example above, a sum of 5 with "
  // retrieval" in front becomes 5 - 1 + 3 = 7.
  auto total = [&] { return window.empty() ? 0 : sum - window.front().tokens + front_tokens; };
  auto emit = [&] {
    std::string joined;
    // The parts follow each other in the text and still hold their separators, so joining them
    // restores the original stretch; only its outer white space is trimmed.
    for (const Part& p : window) joined += p.text;
    if (const std::string_view piece = util::text::strip(joined); !piece.empty()) out.emplace_back(piece);
  };
  for (const Part& part : parts) {
    if (!window.empty() && total() + part.tokens > limit) {
      emit();
      // Keep at most `overlap` tokens of the tail, and only as much as leaves room for this part.
      while (!window.empty() && (total() > overlap || total() + part.tokens > limit)) {
        sum -= window.front().tokens;
        window.pop_front();
        // The new front part is now the one that loses its leading space, so its count has to be
        // taken again.
        measure_front();
      }
    }
    window.push_back(part);
    sum += part.tokens;
    // A part pushed into an empty window becomes the front; the count left from an earlier front
    // must not be used.
    if (window.size() == 1) measure_front();
  }
  // The last part is pushed after any earlier write, so this window holds text that no piece has
  // yet and is never overlap alone.
  if (!window.empty()) emit();
}

// Order matters, as split only moves forward through the list. The final "" guarantees a place to
// cut in text without spaces.
std::vector<std::string> RecursiveTokenSplitter::default_separators() {
  return {"\n## ", "\n### ", "\n#### ", "\n\n", "\n", ". ", " ", ""};
}

// Most entries begin with a line break, and some include indentation, so that a keyword in the
// middle of a line does not cause a cut. Each list ends in "" for the same reason as the prose
// list.
std::vector<std::string> RecursiveTokenSplitter::language_separators(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::python:
      return {"\nclass ", "\ndef ", "\nasync def ", "\n    def ", "\n    async def ", "\n@", "\n    @",
              "\n\n", "\n", " ", ""};
    case CodeLanguage::java:
      return {"\npublic ", "\nclass ", "\nabstract ", "\nfinal ", "\ninterface ", "\nenum ", "\nrecord ",
              "\n    public ", "\n    protected ", "\n    private ", "\n    static ", "\n    @",
              "\n        if ", "\n        for ", "\n        while ", "\n        switch ", "\n        try ",
              "\n\n", "\n", " ", ""};
    case CodeLanguage::csharp:
      return {"\nnamespace ", "\npublic ", "\ninternal ", "\nclass ", "\ninterface ", "\nenum ", "\nstruct ",
              "\nrecord ", "\n    public ", "\n    internal ", "\n    protected ", "\n    private ", "\n    [",
              "\n        public ", "\n        internal ", "\n        protected ", "\n        private ",
              "\n        [", "\n\n", "\n", " ", ""};
    case CodeLanguage::typescript:
      return {"\nexport ", "\nnamespace ", "\ninterface ", "\ntype ", "\nenum ", "\nclass ", "\nabstract class ",
              "\nfunction ", "\nasync function ", "\nconst ", "\nlet ", "\n  public ", "\n  private ",
              "\n  protected ", "\n  static ", "\n  async ", "\n\n", "\n", " ", ""};
    case CodeLanguage::javascript:
      return {"\nexport ", "\nclass ", "\nfunction ", "\nasync function ", "\nconst ", "\nlet ", "\nvar ",
              "\n  static ", "\n  async ", "\n\n", "\n", " ", ""};
    case CodeLanguage::cobol:
      // Divisions and sections, in free format and in fixed format (area A at column 8).
      return {"\nIDENTIFICATION DIVISION", "\n       IDENTIFICATION DIVISION", "\nENVIRONMENT DIVISION",
              "\n       ENVIRONMENT DIVISION", "\nDATA DIVISION", "\n       DATA DIVISION", "\nPROCEDURE DIVISION",
              "\n       PROCEDURE DIVISION", "\nWORKING-STORAGE SECTION", "\n       WORKING-STORAGE SECTION",
              "\nLINKAGE SECTION", "\n       LINKAGE SECTION", "\nFILE SECTION", "\n       FILE SECTION",
              "\n\n", "\n", " ", ""};
    case CodeLanguage::html:
      // Tags are given without the closing bracket so that those with attributes match too,
      // wherever they stand in a line.
      return {"<body", "<main", "<section", "<article", "<header", "<footer", "<nav", "<div", "<table", "<h1",
              "<h2", "<h3", "<h4", "<h5", "<h6", "<ul", "<ol", "<li", "<tr", "<p", "<br", "<span", "\n\n", "\n",
              " ", ""};
  }
  // Every enumerator returns above; only a value cast from some other number gets here.
  throw std::invalid_argument("unknown code language");
}

RecursiveTokenSplitter build_splitter(ChunkOptions options) {
  return RecursiveTokenSplitter(kEncodingName, options, RecursiveTokenSplitter::default_separators());
}

RecursiveTokenSplitter build_code_splitter(CodeLanguage language, ChunkOptions options) {
  return RecursiveTokenSplitter(kEncodingName, options, RecursiveTokenSplitter::language_separators(language));
}

// Index 7 of "a" gives "a::chunk-0007" and index 12345 gives "a::chunk-12345", so ids sort as text
// in index order only up to 9999. The buffer has room for the 20 digits of the largest 64-bit
// index.
std::string chunk_id(std::string_view doc_id, std::size_t index) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%04zu", index);
  std::string id(doc_id);
  id += "::chunk-";
  id += digits;
  return id;
}

std::vector<core::Chunk> chunk_documents(std::span<const core::Document> documents, ChunkOptions options) {
  // Built even if no document needs it, so invalid options throw for an empty list of documents
  // too.
  const RecursiveTokenSplitter prose = build_splitter(options);
  std::map<CodeLanguage, RecursiveTokenSplitter> code_splitters;  // built once per language per call
  std::vector<core::Chunk> chunks;
  for (const core::Document& doc : documents) {
    const RecursiveTokenSplitter* splitter = &prose;
    if (const auto language = code_language(doc.metadata)) {
      auto it = code_splitters.find(*language);
      if (it == code_splitters.end()) it = code_splitters.emplace(*language, build_code_splitter(*language, options)).first;
      // Map nodes do not move when others are added, so the pointer stays good.
      splitter = &it->second;
    }
    std::vector<std::string> pieces = splitter->split_text(doc.text);
    for (std::size_t idx = 0; idx < pieces.size(); ++idx) {
      // Each chunk gets its own copy, because chunk_index differs. Metadata that is not an object
      // is replaced by an empty map, which can take the key.
      core::Metadata metadata = doc.metadata.is_object() ? doc.metadata : core::empty_map();
      metadata["chunk_index"] = static_cast<std::int64_t>(idx);
      chunks.push_back(core::Chunk{chunk_id(doc.id, idx), doc.id, std::move(pieces[idx]), std::move(metadata)});
    }
  }
  return chunks;
}

}  // namespace tovik

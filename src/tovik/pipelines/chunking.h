#pragma once
// Cuts documents into the chunks that are embedded and stored. Length is
// measured in "cl100k_base" tokens; prose is cut at Markdown headings first,
// source code of seven languages at its declaration boundaries first.

#include "tovik/core/models.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik {

namespace infer {
class Cl100kEncoding;
}

enum class CodeLanguage { csharp, typescript, javascript, python, java, cobol, html };

// Document metadata "language" (compared in lower case, untrimmed) -> the
// language whose code separators cut it. Any other value uses the prose splitter.
inline constexpr std::array<std::pair<std::string_view, CodeLanguage>, 7> LANGUAGE_MAP = {{
    {"csharp", CodeLanguage::csharp},
    {"typescript", CodeLanguage::typescript},
    {"javascript", CodeLanguage::javascript},
    {"python", CodeLanguage::python},
    {"java", CodeLanguage::java},
    {"cobol", CodeLanguage::cobol},
    {"html", CodeLanguage::html},
}};

// Named options of the splitter builders and chunk_documents; no defaults.
struct ChunkOptions {
  int chunk_size;     // the largest length of a piece, in tokens
  int chunk_overlap;  // how many tokens neighbouring pieces share, at most
};

// A recursive splitter measured in tokens. It cuts a text at the first
// separator of its list that occurs in it; parts short enough are merged back
// into pieces of up to chunk_size tokens, neighbours sharing up to
// chunk_overlap tokens of whole parts; a part still too long is cut again with
// the separators after that one. A separator stays at the start of the part it
// precedes. The empty separator cuts between characters; a single character
// longer than chunk_size (a multi-token emoji with a tiny chunk size) is kept
// whole. Pieces are trimmed of white space; empty pieces are dropped.
// Each level uses a later separator, so splitting always ends.
class RecursiveTokenSplitter {
 public:
  // Throws std::invalid_argument when the encoding is not "cl100k_base",
  // chunk_size < 1, chunk_overlap < 0 or chunk_overlap >= chunk_size (no
  // window could ever move forward). Throws infer::TokenizerDataError when the
  // encoding's ranks cannot be loaded.
  RecursiveTokenSplitter(std::string_view encoding_name, ChunkOptions options, std::vector<std::string> separators);

  // The pieces of `text`, in text order.
  std::vector<std::string> split_text(std::string_view text) const;

  int chunk_size() const noexcept { return options_.chunk_size; }
  int chunk_overlap() const noexcept { return options_.chunk_overlap; }
  const std::vector<std::string>& separators() const noexcept { return separators_; }

  // The separators of the prose splitter: level-two to level-four Markdown
  // headings, blank line, line break, sentence end, space, anywhere.
  static std::vector<std::string> default_separators();
  // The separators of a language: its class, function and other declaration
  // boundaries first, then blank line, line break, space, anywhere.
  static std::vector<std::string> language_separators(CodeLanguage language);

 private:
  struct Part;
  void split(std::string_view text, std::size_t first_separator, std::vector<std::string>& out) const;
  void merge(const std::vector<Part>& parts, std::vector<std::string>& out) const;
  std::size_t count(std::string_view text) const;

  ChunkOptions options_;
  std::vector<std::string> separators_;
  std::shared_ptr<const infer::Cl100kEncoding> encoding_;
};

// The prose splitter with the given size and overlap.
RecursiveTokenSplitter build_splitter(ChunkOptions options);

// Token-aware splitter using a language's symbol-boundary separators.
RecursiveTokenSplitter build_code_splitter(CodeLanguage language, ChunkOptions options);

// The chunks of every document, documents in input order, each document's
// chunks in piece order. Chunk `idx` (from 0 per document) of document `doc`
// has id "<doc.id>::chunk-<idx, at least four digits>", doc_id doc.id, the
// piece as text, and a copy of the document's metadata with "chunk_index" = idx.
std::vector<core::Chunk> chunk_documents(std::span<const core::Document> documents, ChunkOptions options);

// The chunk id of piece `index` of document `doc_id`.
std::string chunk_id(std::string_view doc_id, std::size_t index);

}  // namespace tovik

#pragma once
// Turns free text into a full-text query that cannot carry query syntax.

#include <string>
#include <string_view>

namespace tovik::vecdb {

// The FTS5 MATCH expression for `text`: each distinct word (a run of Unicode
// letters, digits and private-use characters, the characters the index's
// tokenizer keeps) as its own double-quoted term, joined with OR, so any word
// may match and BM25 ranks by how many and how rare. Quotes, operators
// (AND/OR/NOT/NEAR), column filters, "*" and "^" in the text are plain words
// or separators. Empty when the text holds no word.
std::string fts_match_expression(std::string_view text);

}  // namespace tovik::vecdb

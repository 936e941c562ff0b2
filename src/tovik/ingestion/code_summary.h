#pragma once
// Natural-language summaries of code files, written by a language model, that
// go into the code collection beside the code so that questions in any human
// language find it. Used only on the model-assisted code ingest, since the
// code leaves the machine for the model provider.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/core/models.h"
#include "tovik/core/llm_runner.h"

namespace tovik::ingestion::code_summary {

struct SummaryOptions {
  // The human language the summaries are written in.
  std::string language = "English";
  // Code sent per file, in characters (code points), cut without a mark.
  std::size_t max_chars = 8000;
};

// One summary Document per code document whose model call gave a non-blank
// reply, in input order: id "<id>#summary", the reply trimmed, metadata kind,
// language, summary_language, path and source_file. A failed call or a blank
// reply is logged and skipped; it never makes this throw.
std::vector<core::Document> summarize_code_docs(const std::vector<core::Document>& docs,
                                                core::LlmRunner& runner, const SummaryOptions& options = {});

namespace detail {

// The instruction, with "{language}" standing for the summary language.
inline constexpr std::string_view SYSTEM =
    "You summarize source code for a retrieval index. Write a concise summary IN {language} of what the file "
    "does: its purpose, the main classes/functions and their responsibilities, and key dependencies. Be precise "
    "and faithful — do not invent. Max ~120 words. Reply with ONLY the summary prose.";

// The instruction, a "---" line, then the file path and its fenced code.
std::string prompt(std::string_view language, std::string_view path, std::string_view code);

}  // namespace detail
}  // namespace tovik::ingestion::code_summary

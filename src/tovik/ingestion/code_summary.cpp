/*
 * Turns code documents into short prose documents by sending them one at a time to a language
 * model. For each document the path is settled first, then the code is cut and wrapped in a
 * prompt, and the trimmed reply is stored under an id derived from the document's own id. A failed
 * call or blank reply leaves a gap, so results must be matched to their sources by id or path, not
 * by position.
 */
#include "tovik/ingestion/code_summary.h"

#include "tovik/core/llm_runner.h"
#include "tovik/ingestion/code_loader.h"
#include "tovik/ingestion/frontmatter.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"
#include "tovik/util/yaml.h"

namespace tovik::ingestion::code_summary {

namespace {

util::log::Logger& code_summary_logger() { return util::log::get_logger("tovik.ingestion.code_summary"); }

// The document id stands in when "path" is missing or empty.
std::string file_path_of(const core::Document& doc) {
  const auto it = doc.metadata.find("path");
  if (it == doc.metadata.end() || frontmatter::is_empty(*it)) return doc.id;
  return util::yaml::text_form(*it);
}

}  // namespace

namespace detail {

std::string prompt(std::string_view language, std::string_view path, std::string_view code) {
  std::string system(SYSTEM);
  constexpr std::string_view kPlaceholder = "{language}";
  // SYSTEM must contain the placeholder: without it find gives npos and replace throws
  // std::out_of_range.
  system.replace(system.find(kPlaceholder), kPlaceholder.size(), language);
  return system + "\n\n---\n\nFILE: " + std::string(path) + "\n\nCONTENT:\n```\n" + std::string(code) + "\n```\n";
}

}  // namespace detail

std::vector<core::Document> summarize_code_docs(const std::vector<core::Document>& docs, core::LlmRunner& runner,
                                                const SummaryOptions& options) {
  std::vector<core::Document> summaries;
  for (const auto& doc : docs) {
    const std::string path = file_path_of(doc);
    std::string reply;
    try {
      // Cutting by code points keeps a multi-byte character whole at the limit.
      reply = runner.run(detail::prompt(options.language, path, util::text::truncate_cp(doc.text, options.max_chars)));
    } catch (const core::CopilotRunnerError& e) {
      code_summary_logger().warning("code summary failed for %s: %s — skipping", path, e.what());
      continue;
    } catch (const std::exception& e) {
      code_summary_logger().warning("code summary error for %s: %s — skipping", path, e.what());
      continue;
    }
    // This is a view into reply, which must stay unchanged until the text is copied into the
    // Document below.
    const std::string_view summary = util::text::strip(reply);
    if (summary.empty()) {
      code_summary_logger().warning("empty code summary for %s — skipping", path);
      continue;
    }
    core::Metadata meta = core::empty_map();
    const auto language = doc.metadata.find("language");
    meta["kind"] = "code_summary";
    meta["language"] = language != doc.metadata.end() ? *language : core::Value("code");
    meta["summary_language"] = options.language;
    meta["path"] = path;
    meta["source_file"] = path;
    summaries.push_back(core::Document{code_loader::summary_id(doc.id), std::string(summary), std::move(meta)});
  }
  code_summary_logger().info("code enrichment: %d/%d summaries generated (%s)", summaries.size(), docs.size(), options.language);
  return summaries;
}

}  // namespace tovik::ingestion::code_summary

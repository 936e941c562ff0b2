/*
 * Turns search hits into one prompt with numbered sources and has a model answer from it.
 * synthesize calls build_prompt, which calls build_sources; the records made there travel back
 * beside the text, so a number cited in the answer can be looked up in the returned sources.
 * Nothing is kept between calls.
 */
#include "tovik/pipelines/answer.h"

#include "tovik/util/json.h"
#include "tovik/util/text.h"

#include <algorithm>

namespace tovik::answer {

const char* const SYNTH_SYSTEM =
    "Answer the QUESTION using ONLY the numbered SOURCES below. Cite the sources you use inline as [n]. "
    "If the answer is not in the sources, say so explicitly \u2014 do not invent. Be concise. "
    "Answer in the language of the question.";

namespace {

// Falls back from doc_id to the metadata's "path" and then to "?".
std::string label_of(const core::Hit& hit) {
  if (!hit.doc_id.empty()) return hit.doc_id;
  if (hit.metadata.is_object() && !hit.metadata.empty()) {
    auto path = hit.metadata.find("path");
    if (path != hit.metadata.end()) return util::json::py_str(*path);
  }
  return "?";
}

}  // namespace

std::pair<std::string, std::vector<core::Value>> build_sources(const std::vector<core::Hit>& hits,
                                                               const SynthOptions& options) {
  // Clamped before the cast: -1 would otherwise become a huge size_t and let the whole text
  // through.
  const std::size_t max_chars = static_cast<std::size_t>(std::max(options.max_chars, 0));
  std::vector<std::string> entries;
  std::vector<core::Value> records;
  int n = 0;
  for (const auto& hit : hits) {
    // Numbers start at 1 in hit order; two hits of one document get two numbers.
    ++n;
    const std::string label = label_of(hit);
    std::string entry = "[" + std::to_string(n) + "] (" + label + ")\n";
    entry += util::text::truncate_cp(hit.text, max_chars);
    entries.push_back(std::move(entry));
    core::Value record = core::Value::object();
    record["n"] = n;
    // Holds the same label the model sees, so it can be a path or "?" and not an id.
    record["doc_id"] = label;
    record["chunk_id"] = hit.chunk_id.empty() ? core::Value() : core::Value(hit.chunk_id);
    records.push_back(std::move(record));
  }
  return {util::text::join(entries, "\n\n"), std::move(records)};
}

std::pair<std::string, std::vector<core::Value>> build_prompt(const std::string& question,
                                                              const std::vector<core::Hit>& hits,
                                                              const SynthOptions& options) {
  auto [block, records] = build_sources(hits, options);
  std::string prompt = std::string(SYNTH_SYSTEM).append("\n\n---\n\nQUESTION: ").append(question).append("\n\nSOURCES:\n").append(block);
  return {std::move(prompt), std::move(records)};
}

core::Value synthesize(const std::string& question, const std::vector<core::Hit>& hits,
                       core::LlmRunner& runner, const SynthOptions& options) {
  core::Value result = core::Value::object();
  // Without hits the model is not asked, yet the result has the same three keys.
  if (hits.empty()) {
    result["answer"] = "No relevant sources found for this question.";
    result["sources"] = core::Value::array();
    result["grounded"] = false;
    return result;
  }
  auto [prompt, records] = build_prompt(question, hits, options);
  const std::string reply = runner.run(prompt);
  result["answer"] = std::string(util::text::strip(reply));
  result["sources"] = core::Value(records);
  // Tells that sources were supplied; the reply itself is not examined.
  result["grounded"] = true;
  return result;
}

}  // namespace tovik::answer

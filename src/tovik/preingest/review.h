#pragma once
// The model review gate: flagged conversions go to a language model for
// repair; its answer is scored like a fresh conversion and replaces the staged
// Markdown unless it is worse than what is staged.

#include <string>
#include <vector>

#include "tovik/core/llm_runner.h"
#include "tovik/preingest/report.h"

namespace tovik::preingest {

// The review instructions (data file review_gate.md of tovik.preingest.prompts), read once.
const std::string& review_system_prompt();

// One ReviewResult per flagged result of `report`, in report order; the runner is not called when none is flagged.
std::vector<ReviewResult> review_flagged(const StagingReport& report, core::LlmRunner& runner,
                                         bool overwrite = true);

namespace detail {

ReviewResult review_one(const FileResult& file_result, core::LlmRunner& runner, bool overwrite);
std::string build_prompt(const FileResult& file_result, const std::string& md_text);

}  // namespace detail

}  // namespace tovik::preingest

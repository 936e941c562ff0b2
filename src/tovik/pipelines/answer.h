#pragma once
// Cited answers: the hits of one query become numbered sources, one model call
// answers from them, and the sources come back for the caller to render.

#include "tovik/core/models.h"
#include "tovik/core/llm_runner.h"

#include <string>
#include <utility>
#include <vector>

namespace tovik::answer {

extern const char* const SYNTH_SYSTEM;

struct SynthOptions {
  int max_chars = 900;  // code points of each hit's text that enter the prompt
};

// The numbered sources block and one record {"n", "doc_id", "chunk_id"} per hit.
std::pair<std::string, std::vector<core::Value>> build_sources(const std::vector<core::Hit>& hits,
                                                               const SynthOptions& options = {});

// The whole prompt (instruction, separator, question, sources) and the source records.
std::pair<std::string, std::vector<core::Value>> build_prompt(const std::string& question,
                                                              const std::vector<core::Hit>& hits,
                                                              const SynthOptions& options = {});

// {"answer", "sources", "grounded"}: one runner call when there are hits; none
// otherwise. Errors of the runner pass through.
core::Value synthesize(const std::string& question, const std::vector<core::Hit>& hits,
                       core::LlmRunner& runner, const SynthOptions& options = {});

}  // namespace tovik::answer

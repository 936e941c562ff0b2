#pragma once
// Graph extraction of one document in two tiers: the deterministic slice of
// its metadata always, and for work items and bugs, when a model runner is
// given, the entities and relationships a model reads from the body, laid
// under the deterministic result (a deterministic node or edge always wins).

#include "tovik/core/models.h"
#include "tovik/graph/deterministic.h"
#include "tovik/core/llm_runner.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovik::graph {

// The prompt template "extract.prompt.md" of the resource package
// tovik.graph.prompts. Throws util::fs::FsError when it is missing.
std::string read_extract_prompt();

using PromptReader = std::function<std::string()>;

class GraphExtractor {
 public:
  // Without a runner nothing is read and every document stays deterministic.
  // With one, the prompt template is read now (its reader's error passes on).
  explicit GraphExtractor(std::shared_ptr<core::LlmRunner> runner = nullptr,
                          const PromptReader& read_prompt = read_extract_prompt);
  virtual ~GraphExtractor() = default;

  // The document's nodes and edges. Errors of the deterministic tier pass on;
  // a failing model call or an unusable reply logs and keeps the
  // deterministic result.
  virtual GraphSlice extract(const core::Document& doc);

  // The template, a "---" line, then the document's id, metadata excerpt and body.
  std::string build_prompt(const core::Document& doc) const;

 private:
  std::shared_ptr<core::LlmRunner> runner_;
  std::string prompt_template_;
};

namespace detail {

// Only ids beginning "WI-" or "BUG-" go to the model.
bool is_agentic_eligible(const core::Document& doc);

// The nodes with a valid generic id and the edges between them that a reply
// map names. Throws core::TypeError when "nodes"/"edges" cannot be walked or a
// type is not text.
GraphSlice parse_agent_output(const core::Value& data, std::string_view doc_id);

// Deterministic items first, then model items whose node id (edge key) is new.
GraphSlice merge(GraphSlice deterministic, GraphSlice agent);

// JSON with two-space indentation, non-ASCII as is, keys in map order; a
// member that cannot be written is left out, and "{}" stands for anything
// else that cannot be written.
std::string safe_dump(const core::Value& obj);

}  // namespace detail

}  // namespace tovik::graph

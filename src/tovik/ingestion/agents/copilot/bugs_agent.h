#pragma once
// The agentic bugs loader: each JSON bug file goes to a model with a fixed
// system prompt and comes back as one lesson-shaped bug document, or is left
// out as noise.

#include "tovik/core/llm_runner.h"
#include "tovik/core/models.h"
#include "tovik/ingestion/agents/base.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/fs.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovik::ingestion::agents::copilot {

class CopilotBugsAgent final : public IngestionAgent {
 public:
  // Uses `runner`, or a CopilotRunner configured from the environment when
  // none is given, and reads the system prompt "bugs.prompt.md" once (a
  // missing prompt fails here).
  // With `first` (the run's earlier walk of the folder it reads), each file is read only as that
  // walk found it.
  explicit CopilotBugsAgent(std::shared_ptr<core::LlmRunner> runner = nullptr, const WalkedStatuses* first = nullptr);

  // One document per "*.json" file below `source_dir` that the model finds
  // worth indexing, in component order. A file that cannot be read or is not
  // JSON is skipped before any model call, and a runner failure skips its
  // file, each with a warning; a file that is not UTF-8 ends the run with its
  // error. Throws SourceNotFoundError "bugs source not found: <dir>" when
  // `source_dir` is not a folder. A file named like an earlier one in another
  // folder falls back to its relative path without the suffix, so both are kept.
  std::vector<core::Document> ingest(const std::filesystem::path& source_dir) override;

  // The document of one file, or nothing when it is skipped; a reply without
  // an id gives `fallback_id` (the file's stem when not given). Runner errors
  // pass through.
  // With `walked`, only the file the walk found there is read.
  std::optional<core::Document> process_one(const std::filesystem::path& path,
                                            const std::optional<std::string>& fallback_id = std::nullopt,
                                            const std::optional<util::fs::FileIdentity>& walked = std::nullopt);
  // The system prompt, "---", the file's name, then its raw text in a json fence.
  std::string build_prompt(const std::string& filename, const std::string& raw_json) const;
  // "# <id> — <title>", then a section per given symptom, root cause, fix
  // summary, pattern tags and touched files.
  static std::string render_indexed_text(const std::string& bug_id, const core::Value& record);

 private:
  std::shared_ptr<core::LlmRunner> runner_;
  const WalkedStatuses* first_ = nullptr;
  std::string system_prompt_;
};

}  // namespace tovik::ingestion::agents::copilot

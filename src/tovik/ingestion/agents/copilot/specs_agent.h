#pragma once
// The agentic specs loader: each Markdown spec file goes to a model with a
// fixed system prompt and comes back as one structured spec document, or is
// left out as noise.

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

class CopilotSpecsAgent final : public IngestionAgent {
 public:
  // Uses `runner`, or a CopilotRunner configured from the environment when
  // none is given, and reads the system prompt "specs.prompt.md" once (a
  // missing prompt fails here).
  // With `first` (the run's earlier walk of the folder it reads), each file is read only as that
  // walk found it.
  explicit CopilotSpecsAgent(std::shared_ptr<core::LlmRunner> runner = nullptr, const WalkedStatuses* first = nullptr);

  // One document per "*.md" file below `source_dir` that the model finds
  // worth indexing, in component order. A runner failure skips that file with
  // a warning; a file that cannot be read or is not UTF-8 ends the run with
  // its error. Throws SourceNotFoundError "specs source not found: <dir>" when
  // `source_dir` is not a folder.
  std::vector<core::Document> ingest(const std::filesystem::path& source_dir) override;

  // The document of one file, or nothing when the reply holds no record or
  // calls the file noise. Runner errors pass through.
  // With `walked`, only the file the walk found there is read (util::fs::FileReplaced otherwise).
  std::optional<core::Document> process_one(const std::filesystem::path& path, const std::filesystem::path& root,
                                            const std::optional<util::fs::FileIdentity>& walked = std::nullopt);
  // The system prompt, "---", then the file in a markdown fence.
  std::string build_prompt(const std::string& rel_path, const std::string& body) const;
  // The header lines (title, epic, related bugs and decision records) given
  // by the reply, then the body; the body alone when there are none.
  static std::string render_indexed_text(const std::string& doc_id, const core::Value& record,
                                         const std::string& body);

 private:
  std::shared_ptr<core::LlmRunner> runner_;
  const WalkedStatuses* first_ = nullptr;
  std::string system_prompt_;
};

}  // namespace tovik::ingestion::agents::copilot

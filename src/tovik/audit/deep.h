#pragma once

// The model-assisted half of the drift audit: one model call per implemented spec, comparing its
// acceptance text and test scenarios with excerpts of its declared files, turned into at most one
// "behavior" issue. Reads the specs pipeline and the working tree; writes nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/audit/code_folders.h"
#include "tovik/audit/drift.h"
#include "tovik/core/protocols.h"
#include "tovik/core/llm_runner.h"

namespace tovik::audit {

inline constexpr int MIN_ENV_FILE_BUDGET = 500;
inline constexpr std::size_t EVIDENCE_LIMIT = 1000;

namespace detail {

// TOVIK_AUDIT_FILE_BUDGET read now: 6000 when unset, empty or not a whole number; else at least 500.
int _read_env_budget();

}  // namespace detail

class DeepAuditEngine {
 public:
  // Without a runner the Copilot command-line runner is built from its TOVIK_COPILOT_ variables;
  // without a budget it comes from the environment. Reads the prompt file now (throws when it is
  // missing).
  DeepAuditEngine(std::shared_ptr<core::RagPipeline> pipeline, CodeFolders code,
                  std::shared_ptr<core::LlmRunner> runner = nullptr,
                  std::optional<int> file_budget = std::nullopt);
  // Over the one folder `code_root`.
  DeepAuditEngine(std::shared_ptr<core::RagPipeline> pipeline, const std::filesystem::path& code_root,
                  std::shared_ptr<core::LlmRunner> runner = nullptr, std::optional<int> file_budget = std::nullopt)
      : DeepAuditEngine(std::move(pipeline), CodeFolders(code_root), std::move(runner), file_budget) {}

  // The runner's own answer.
  bool is_available() const;
  const core::LlmRunner& runner() const { return *_runner; }
  int file_budget() const { return _file_budget; }

  // No issue, or one "behavior" issue. No model call for a spec that is not found, not
  // implemented, or has no readable declared file; a runner failure or a reply that is not a JSON
  // object is logged and gives no issue.
  std::vector<DriftIssue> audit_spec(const std::string& spec_id);

 private:
  // Entry -> excerpt, in declared order; files that are missing, not regular, unreadable or
  // outside the code folders are left out.
  std::vector<std::pair<std::string, std::string>> _read_files(const std::vector<std::string>& declared) const;
  std::string _build_prompt(const std::string& spec_id, const core::Metadata& meta,
                            const std::vector<std::pair<std::string, std::string>>& file_contents) const;
  std::vector<DriftIssue> _build_issues(const std::string& spec_id, const core::Value& record) const;

  std::shared_ptr<core::RagPipeline> _pipeline;
  CodeFolders _code;
  std::shared_ptr<core::LlmRunner> _runner;
  std::string _system_prompt;
  int _file_budget;
};

}  // namespace tovik::audit

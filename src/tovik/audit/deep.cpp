/*
 * Asks a model whether the code declared by an implemented spec still behaves as the spec says,
 * and turns its answer into at most one "behavior" issue. audit_spec gathers the spec's metadata,
 * reads excerpts of its declared files through the code folders, builds one prompt, runs it and
 * converts the JSON reply. A spec that is not implemented, has no readable file or gets no usable
 * reply yields an empty list. The runner, system prompt and file budget are fixed at construction
 * and serve every call.
 */
#include "tovik/audit/deep.h"

#include <algorithm>

#include "tovik/audit/engine.h"
#include "tovik/audit/text_blocks.h"
#include "tovik/config/resources.h"
#include "tovik/core/llm_runner.h"
#include "tovik/ingestion/agents/copilot/runner.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::audit {
namespace stdfs = std::filesystem;

namespace {

// Characters per file, not per prompt: a spec with three long files may send three times this
// much.
constexpr int _DEFAULT_FILE_BUDGET = 6000;

util::log::Logger& deep_logger() { return util::log::get_logger("tovik.audit_deep"); }

// _coerce_enum compares lower-cased text with these lists, so entries must be lower-case.
const std::vector<std::string> kSeverities = {"none", "low", "medium", "high"};
const std::vector<std::string> kConfidences = {"low", "medium", "high"};

struct ScenarioSection {
  const char* label;
  const char* key;
};
// The order here is the order of the sections in the prompt.
constexpr ScenarioSection kScenarios[] = {
    {"Happy path", "test_scenarios_happy"},
    {"Error path", "test_scenarios_error"},
    {"Edge case", "test_scenarios_edge"},
};

constexpr const char* kFence = "```";

bool is_empty(const core::Value& value) { return !util::json::py_truthy(value); }

// Whatever counts as empty becomes "" without reaching py_str, so callers can join the result into
// text directly.
std::string text_form(const core::Value& value) { return is_empty(value) ? "" : util::json::py_str(value); }

// A missing key gives a shared null value, so callers need not tell the two apart. Otherwise the
// reference points into `object` and must not outlive it.
const core::Value& member(const core::Value& object, const char* key) {
  static const core::Value null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// The first `budget` characters of the file's text, line ends made "\n", and the character count
// of the whole text; read in blocks, so a huge file costs no more memory than the excerpt. False
// when the file opened is not the one found.
bool read_excerpt(const FoundFile& file, std::size_t budget, std::string& excerpt, std::size_t& length) {
  // Kept outside the callback, so a "\r\n" split between two blocks still counts as one line end.
  bool after_cr = false;
  bool keeping = false;  // whether the current character is within the budget
  return read_text_blocks(file.path, [&](std::string_view text, bool) {
    for (char c : text) {
      // A continuation byte shares the fate of its lead byte and is not counted, so the excerpt
      // never ends inside a character.
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
        if (keeping) excerpt.push_back(c);
        continue;
      }
      if (c == '\n' && after_cr) {
        after_cr = false;
        continue;
      }
      after_cr = c == '\r';
      ++length;
      // With budget 2, "a\r\nb" gives the excerpt "a\n" and length 3: the "\r" is kept as "\n",
      // the "\n" after it is passed over, and "b" is counted but not kept.
      keeping = length <= budget;
      if (keeping) excerpt.push_back(after_cr ? '\n' : c);
    }
    // Reading goes on after the budget is used up, because `length` must cover the whole file for
    // the truncation note.
    return true;
  }, file.identity);
}

}  // namespace

int detail::_read_env_budget() {
  const auto raw = util::env::get("TOVIK_AUDIT_FILE_BUDGET");
  if (!raw || util::text::strip(*raw).empty()) return _DEFAULT_FILE_BUDGET;
  const auto parsed = util::text::parse_int(*raw);
  if (!parsed) return _DEFAULT_FILE_BUDGET;
  // A number outside the range is moved to the nearer limit, not replaced by the default. The
  // upper limit of 2^30 keeps the cast to int within range.
  return static_cast<int>(std::clamp<long long>(*parsed, MIN_ENV_FILE_BUDGET, 1LL << 30));
}

namespace {

// The value's text form trimmed and lower-cased when it is one of `allowed`, else `default_value`.
std::string _coerce_enum(const core::Value& value, const std::vector<std::string>& allowed,
                         const std::string& default_value) {
  // " High " becomes "high", while a word not in the list, such as "critical", gives the default.
  const std::string text = util::text::py_lower(util::text::strip(text_form(value)));
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end() ? text : default_value;
}

}  // namespace

DeepAuditEngine::DeepAuditEngine(std::shared_ptr<core::RagPipeline> pipeline, CodeFolders code,
                                 std::shared_ptr<core::LlmRunner> runner,
                                 std::optional<int> file_budget)
    : _pipeline(std::move(pipeline)), _code(std::move(code)), _runner(std::move(runner)) {
  // Without a runner from the caller, the Copilot one is used.
  if (!_runner) _runner = std::make_shared<ingestion::agents::copilot::CopilotRunner>();
  _system_prompt = config::resources::read_text("tovik.audit_prompts", "drift_audit.prompt.md");
  // A budget given by the caller is taken as it is, without the limits of the environment value,
  // and the variable is then not read.
  _file_budget = file_budget ? *file_budget : detail::_read_env_budget();
}

// audit_spec does not ask this itself; a runner that fails there costs a warning and an empty
// result.
bool DeepAuditEngine::is_available() const { return _runner->is_available(); }

std::vector<DriftIssue> DeepAuditEngine::audit_spec(const std::string& spec_id) {
  const auto hits = fetch_spec_hits(*_pipeline, spec_id);
  if (hits.empty()) return {};
  const core::Metadata meta = detail::_merge_spec_metadata(hits);
  const core::Value& lifecycle = member(meta, "lifecycle");
  // The type is checked first, as get<std::string> throws on a value that is not a string. The
  // comparison is exact, case included.
  if (!lifecycle.is_string() || lifecycle.get<std::string>() != "implemented") return {};
  const auto files = _read_files(detail::_parse_csv(member(meta, "related_files")));
  // With no code to show there is nothing to compare, so the model is not called.
  if (files.empty()) return {};
  const std::string prompt = _build_prompt(spec_id, meta, files);
  std::optional<core::Value> reply;
  try {
    // Only CopilotRunnerError is turned into an empty result; any other exception leaves
    // audit_spec.
    reply = _runner->run_json(prompt);
  } catch (const core::CopilotRunnerError& e) {
    deep_logger().warning("Copilot CLI failed during deep audit of %s: %s", spec_id, std::string(e.what()));
    return {};
  }
  // Valid JSON that is not an object, such as a list, is dropped here too, since _build_issues
  // looks up its fields by key.
  if (!reply || !reply->is_object()) {
    deep_logger().info("Deep audit of %s returned non-JSON; skipping.", spec_id);
    return {};
  }
  return _build_issues(spec_id, *reply);
}

std::vector<std::pair<std::string, std::string>> DeepAuditEngine::_read_files(
    const std::vector<std::string>& declared) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : declared) {
    // Declared paths come from spec text: nothing outside the code folders goes into a prompt.
    std::optional<FoundFile> found;
    // An entry that cannot be examined is passed over like a missing one, so one bad declaration
    // does not stop the audit of the others.
    try {
      found = _code.find(entry);
    } catch (const stdfs::filesystem_error&) {
    }
    if (!found) continue;
    std::string text;
    std::size_t length = 0;
    if (!read_excerpt(*found, static_cast<std::size_t>(std::max(_file_budget, 0)), text, length)) continue;
    // The note comes on top of the budget. With a budget of 6000, a file of 6001 characters keeps
    // 6000 and is followed by "original size 6001 chars"; one of exactly 6000 gets no note.
    if (length > static_cast<std::size_t>(std::max(_file_budget, 0))) {
      text += "\n\n[... truncated; original size " + std::to_string(length) + " chars]";
    }
    // A name declared twice keeps its first place and takes the later text, so it appears once in
    // the prompt. Names are compared as written: "a.py" and "./a.py" would be two entries.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& item) { return item.first == entry; });
    if (same != out.end()) {
      same->second = std::move(text);
    } else {
      out.emplace_back(entry, std::move(text));
    }
  }
  return out;
}

// Parts are joined by "\n" and each section starts with another one, which leaves a blank line
// between them. Fields that are empty get no heading. Files appear under their declared names, not
// the paths they were opened by.
std::string DeepAuditEngine::_build_prompt(const std::string& spec_id, const core::Metadata& meta,
                                           const std::vector<std::pair<std::string, std::string>>& files) const {
  std::vector<std::string> parts = {_system_prompt, "\n---\n", "SPEC ID: " + spec_id};
  if (!is_empty(member(meta, "acceptance_summary"))) {
    parts.push_back("\n## Acceptance Summary\n" + text_form(member(meta, "acceptance_summary")));
  }
  if (!is_empty(member(meta, "acceptance_criteria"))) {
    parts.push_back("\n## Acceptance Criteria\n" + text_form(member(meta, "acceptance_criteria")));
  }
  for (const auto& section : kScenarios) {
    const core::Value& value = member(meta, section.key);
    if (is_empty(value)) continue;
    parts.push_back(std::string("\n## Test Scenario \u2014 ") + section.label + "\n" + kFence + "gherkin\n" +
                    text_form(value) + "\n" + kFence);
  }
  parts.push_back("\n## Code excerpts\n");
  for (const auto& [entry, text] : files) {
    parts.push_back("\n### " + entry + "\n" + kFence + "\n" + text + "\n" + kFence);
  }
  return util::text::join(parts, "\n");
}

std::vector<DriftIssue> DeepAuditEngine::_build_issues(const std::string& spec_id, const core::Value& record) const {
  // The reply is not trusted to keep to the lists: an unknown severity becomes "none" and so
  // reports nothing, an unknown confidence becomes "low".
  std::string severity = _coerce_enum(member(record, "severity"), kSeverities, "none");
  const std::string confidence = _coerce_enum(member(record, "confidence"), kConfidences, "low");
  const auto aligned_at = record.find("aligned");
  // A missing "aligned" counts as true. The value is only recorded in the details; the severity
  // alone decides whether there is an issue.
  const bool aligned = aligned_at == record.end() || !is_empty(*aligned_at);
  const std::string summary(util::text::strip(text_form(member(record, "summary"))));
  if (severity == "none") return {};
  // At low confidence "medium" drops to "low", while "high" stays "high" and is still reported as
  // such.
  if (confidence == "low" && (severity == "low" || severity == "medium")) {
    deep_logger().info("Low-confidence deep audit for %s; reporting at lowered severity.", spec_id);
    severity = "low";
  }
  core::Value divergences = core::Value::array();
  const core::Value& raw = member(record, "divergences");
  // Anything but a list leaves the divergences empty, and the issue is reported all the same.
  if (raw.is_array()) {
    for (const auto& item : raw) {
      if (!item.is_object()) continue;
      core::Value one = core::Value::object();
      one["file"] = text_form(member(item, "file"));
      one["description"] = text_form(member(item, "description"));
      // Cut by code points, so a long quotation is not broken inside a character.
      one["evidence"] = std::string(util::text::truncate_cp(text_form(member(item, "evidence")), EVIDENCE_LIMIT));
      divergences.push_back(std::move(one));
    }
  }
  core::Value details = core::Value::object();
  details["confidence"] = confidence;
  details["aligned"] = aligned;
  details["divergences"] = std::move(divergences);
  return {DriftIssue{.type = "behavior",
                     .severity = severity,
                     .description = summary.empty()
                                        ? "Deep audit reports " + severity + " behavior drift for " + spec_id + "."
                                        : summary,
                     .suggested_action = "Inspect the cited evidence; if the divergence is intentional, update the "
                                         "spec's acceptance_summary / criteria to match. Otherwise patch the code to "
                                         "honor the spec.",
                     .details = std::move(details)}};
}

}  // namespace tovik::audit

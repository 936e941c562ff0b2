/*
 * Sends Markdown spec files to a model and turns its JSON replies into indexed documents. ingest
 * leaves the walk over the folder to ingest_files and gives it process_one as the step for a
 * single file. process_one reads the source, wraps it in the prompt, checks the reply and then
 * builds the text and the metadata from the same record. The system prompt is loaded at
 * construction and reused for later prompts, so a changed prompt file needs a new agent.
 */
#include "tovik/ingestion/agents/copilot/specs_agent.h"

#include "tovik/config/lifecycle.h"
#include "tovik/config/resources.h"
#include "tovik/ingestion/agents/copilot/agent_support.h"
#include "tovik/ingestion/agents/copilot/runner.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::ingestion::agents::copilot {

namespace {

util::log::Logger& specs_agent_logger() { return util::log::get_logger("tovik.ingestion.agents.copilot.specs_agent"); }

// Metadata keys stored as the reply gives them, "" when not given.
constexpr const char* kPlainKeys[] = {"title",        "epic",         "status",
                                      "user_story",   "acceptance_criteria",
                                      "test_scenarios_happy", "test_scenarios_error",
                                      "test_scenarios_edge",  "acceptance_summary",
                                      "context",      "decision",     "consequences",
                                      "goals",        "constraints",  "stories_in_scope"};

// Writes the same set of keys whatever the reply holds, so readers of the metadata need no
// presence checks. The record must be a JSON object, which process_one has checked by then.
core::Metadata spec_metadata(const std::string& rel_path, const core::Value& record) {
  core::Metadata metadata = core::empty_map();
  metadata["source_file"] = rel_path;
  metadata["kind"] = reply_has(record, "kind") ? reply_text(record, "kind") : "spec";
  const auto lifecycle = record.find("lifecycle");
  // An absent lifecycle goes to normalize as a null value, so the default is chosen there and not
  // here.
  metadata["lifecycle"] = config::lifecycle::normalize(lifecycle == record.end() ? core::Value() : *lifecycle);
  for (const char* key : kPlainKeys) metadata[key] = reply_value_or(record, key, "");
  // Kept out of kPlainKeys because its fallback is "n/a" and not "".
  metadata["template_compliance"] = reply_value_or(record, "template_compliance", "n/a");
  for (const char* key : {"related_bugs", "related_adrs", "related_files"}) metadata[key] = reply_joined(record, key);
  metadata["extracted_by"] = "copilot-cli";
  return metadata;
}

}  // namespace

// `first` is kept as a bare pointer, so the caller must keep that map alive as long as the agent
// is used. The default runner reads the environment here, so a malformed variable already fails at
// construction.
CopilotSpecsAgent::CopilotSpecsAgent(std::shared_ptr<core::LlmRunner> runner, const WalkedStatuses* first)
    : runner_(runner ? std::move(runner) : std::make_shared<CopilotRunner>()),
      first_(first),
      system_prompt_(config::resources::read_text(PROMPTS_PACKAGE, "specs.prompt.md")) {}

std::vector<core::Document> CopilotSpecsAgent::ingest(const std::filesystem::path& source_dir) {
  return ingest_files(source_dir, ".md", "specs", *runner_, specs_agent_logger(),
                      [&](const SourceFile& file) { return process_one(file.path, source_dir, file.walked); }, first_);
}

std::optional<core::Document> CopilotSpecsAgent::process_one(const std::filesystem::path& path,
                                                            const std::filesystem::path& root,
                                                            const std::optional<util::fs::FileIdentity>& walked) {
  // Reading comes before the model call, so a file that can't be read costs no request.
  const std::string raw = ingestion::read_source_text(path, {.walked = walked});
  const std::string rel_path = relative_slash_path(path, root);
  const std::optional<core::Value> reply = runner_->run_json(build_prompt(rel_path, raw));
  // Valid JSON of another shape, such as a list, is refused too, since the code below looks
  // members up by key.
  if (!reply || !reply->is_object()) {
    specs_agent_logger().info("No JSON record from agent for %s — skipping", rel_path);
    return std::nullopt;
  }
  const core::Value& record = *reply;
  if (!reply_has(record, "indexable")) {
    specs_agent_logger().info("Agent classified %s as noise — skipping", rel_path);
    return std::nullopt;
  }
  const std::string doc_id = document_id(record, rel_path, specs_agent_logger());
  // A reply may leave the body out to save output; the file's own text is then indexed unchanged.
  const std::string body = reply_has(record, "body") ? reply_text(record, "body") : raw;
  return core::Document{doc_id, render_indexed_text(doc_id, record, body), spec_metadata(rel_path, record)};
}

std::string CopilotSpecsAgent::build_prompt(const std::string& rel_path, const std::string& body) const {
  return system_prompt_ + "\n\n---\n\nFILE: " + rel_path + "\n\nCONTENT:\n```markdown\n" + body + "\n```\n";
}

std::string CopilotSpecsAgent::render_indexed_text(const std::string& doc_id, const core::Value& record,
                                                   const std::string& body) {
  std::vector<std::string> header;
  if (reply_has(record, "title")) header.push_back("# " + doc_id + " — " + reply_text(record, "title"));
  if (reply_has(record, "epic")) header.push_back("Epic: " + reply_text(record, "epic"));
  if (reply_has(record, "related_bugs")) header.push_back("Related bugs: " + reply_joined(record, "related_bugs"));
  if (reply_has(record, "related_adrs")) header.push_back("Related ADRs: " + reply_joined(record, "related_adrs"));
  // Without header lines the body is returned as it is, outer blank lines included; with them the
  // joined text is stripped at both ends. A reply giving only an epic "Search" yields "Epic:
  // Search", a blank line and the body, and the document id then doesn't appear in the text.
  if (header.empty()) return body;
  return std::string(util::text::strip(util::text::join(header, "\n") + "\n\n" + body));
}

}  // namespace tovik::ingestion::agents::copilot

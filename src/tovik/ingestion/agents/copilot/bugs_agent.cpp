/*
 * Turns each JSON bug file into one document by asking a model to judge and restate it. ingest
 * hands process_one to ingest_files as the per-file step. process_one reads and checks the file,
 * sends the prompt, drops replies marked as noise, settles the id, and builds text and metadata
 * from the same record. The id is settled first because the heading, the metadata and the document
 * all carry it. Skipped files return nothing, while runner errors travel up to ingest_files, which
 * logs them and goes on.
 */
#include "tovik/ingestion/agents/copilot/bugs_agent.h"

#include <set>

#include "tovik/config/resources.h"
#include "tovik/ingestion/agents/copilot/agent_support.h"
#include "tovik/ingestion/agents/copilot/runner.h"
#include "tovik/ingestion/bugs_loader.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <cctype>

namespace tovik::ingestion::agents::copilot {

namespace {

util::log::Logger& bugs_agent_logger() { return util::log::get_logger("tovik.ingestion.agents.copilot.bugs_agent"); }

// "root_cause" -> "Root Cause".
std::string heading_of(std::string_view key) {
  std::string heading(key);
  bool word_start = true;
  for (char& c : heading) {
    // The underscore is replaced first so that the test at the end of the loop sees a space and
    // marks the next letter as a word start.
    if (c == '_') c = ' ';
    // The cast to unsigned char is required: std::toupper is undefined for negative values other
    // than EOF.
    if (word_start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    word_start = c == ' ';
  }
  return heading;
}

// Metadata keys stored as the reply gives them, "" when not given.
constexpr const char* kPlainKeys[] = {"title", "severity", "epic", "status", "related_spec", "related_pr"};

core::Metadata bug_metadata(const std::string& bug_id, const core::Value& record) {
  core::Metadata metadata = core::empty_map();
  metadata["kind"] = "bug";
  metadata["bug_id"] = bug_id;
  // Values keep the kind the reply gave them, so a numeric related_pr stays a number; the two list
  // fields below are flattened to text.
  for (const char* key : kPlainKeys) metadata[key] = reply_value_or(record, key, "");
  metadata["files_touched"] = reply_joined(record, "files_touched");
  metadata["pattern_tags"] = reply_joined(record, "pattern_tags");
  metadata["resolved"] = reply_value_or(record, "resolved", "");
  metadata["extracted_by"] = "copilot-cli";
  return metadata;
}

}  // namespace

// The agent does not own the earlier walk's statuses, so they must outlive it. The prompt is read
// once here and reused for every file.
CopilotBugsAgent::CopilotBugsAgent(std::shared_ptr<core::LlmRunner> runner, const WalkedStatuses* first)
    : runner_(runner ? std::move(runner) : std::make_shared<CopilotRunner>()),
      first_(first),
      system_prompt_(config::resources::read_text(PROMPTS_PACKAGE, "bugs.prompt.md")) {}

std::vector<core::Document> CopilotBugsAgent::ingest(const std::filesystem::path& source_dir) {
  // Lives for one ingest call and is shared by all calls of the lambda, which is where a repeated
  // stem is noticed.
  std::set<std::string> stems;
  return ingest_files(source_dir, ".json", "bugs", *runner_, bugs_agent_logger(), [&](const SourceFile& file) {
    const std::string stem = file.path.stem().string();
    std::optional<std::string> fallback;
    if (!stems.insert(stem).second) {
      // For a/x.json and then b/x.json, the first keeps the stem "x" and the second falls back to
      // "b/x": the 8 characters of "b/x.json" less the 5 of ".json". This matters only when the
      // reply brings no usable id of its own.
      fallback = file.relative.substr(0, file.relative.size() - file.path.extension().string().size());
    }
    return process_one(file.path, fallback, file.walked);
  }, first_);
}

std::optional<core::Document> CopilotBugsAgent::process_one(const std::filesystem::path& path,
                                                            const std::optional<std::string>& fallback_id,
                                                            const std::optional<util::fs::FileIdentity>& walked) {
  std::string raw;
  try {
    raw = ingestion::read_source_text(path, {.walked = walked});
    // The parsed value is dropped and the model gets the raw text, so the file's own layout and
    // key order are preserved.
    util::json::loads(raw);  // only to prove it is JSON
  } catch (const util::fs::FsError& e) {
    bugs_agent_logger().warning("Skipping unreadable bug file %s: %s", path, std::string(e.what()));
    return std::nullopt;
  } catch (const util::json::JsonError& e) {
    bugs_agent_logger().warning("Skipping unreadable bug file %s: %s", path, std::string(e.what()));
    return std::nullopt;
  }
  const std::string filename = path.filename().string();
  const std::optional<core::Value> reply = runner_->run_json(build_prompt(filename, raw));
  // A reply that parses to an array or a bare value is treated like no JSON at all, since the
  // record is read by key from here on.
  if (!reply || !reply->is_object()) {
    bugs_agent_logger().info("No JSON record from agent for %s — skipping", filename);
    return std::nullopt;
  }
  const core::Value& record = *reply;
  // An absent, null or false flag all count as noise, so a record is indexed only when the model
  // says so.
  if (!reply_has(record, "indexable")) {
    bugs_agent_logger().info("Agent classified %s as noise — skipping", filename);
    return std::nullopt;
  }
  // The reply's own id comes first, then the caller's fallback, then the file's stem.
  const std::string bug_id = document_id(record, fallback_id.value_or(path.stem().string()), bugs_agent_logger());
  return core::Document{bug_id, render_indexed_text(bug_id, record), bug_metadata(bug_id, record)};
}

std::string CopilotBugsAgent::build_prompt(const std::string& filename, const std::string& raw_json) const {
  // The dashes on a line of their own form the separator split_prompt looks for. It cuts at the
  // first one, so such a line inside the bug's text stays in the user part, but one inside the
  // system prompt would move the cut.
  return system_prompt_ + "\n\n---\n\nSOURCE FILE: " + filename + "\n\nWORK ITEM JSON:\n```json\n" + raw_json +
         "\n```\n";
}

std::string CopilotBugsAgent::render_indexed_text(const std::string& bug_id, const core::Value& record) {
  // The copy to std::string is made while the temporary title text still exists, as strip only
  // gives a view into it. Without a title the heading ends after the dash.
  std::vector<std::string> parts{"# " + bug_id + " — " + std::string(util::text::strip(reply_text(record, "title")))};
  // The reply keys whose values make the body of the indexed text; the title went into the heading.
  for (std::string_view key : bugs_loader::EMBEDDED_FIELDS) {
    // Sections follow the order of EMBEDDED_FIELDS, and a field that was not given leaves no empty
    // heading behind.
    if (key != "title" && reply_has(record, key)) {
      parts.push_back("## " + heading_of(key) + "\n" + reply_text(record, key));
    }
  }
  if (reply_has(record, "pattern_tags")) parts.push_back("## Pattern Tags\n" + reply_joined(record, "pattern_tags"));
  // A single text given in place of a list still makes one bullet, because reply_list wraps it as
  // one item.
  const std::vector<std::string> files = reply_list(record, "files_touched");
  if (!files.empty()) {
    std::vector<std::string> lines;
    for (const auto& file : files) lines.push_back("- " + file);
    parts.push_back("## Files Touched\n" + util::text::join(lines, "\n"));
  }
  return util::text::join(parts, "\n\n");
}

}  // namespace tovik::ingestion::agents::copilot

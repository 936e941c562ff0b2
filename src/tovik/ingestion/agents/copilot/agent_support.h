#pragma once
// What the specs and bugs agents share: the prompt package, the run over a
// folder's files, the lenient reading of a model's reply record, and the
// run's document list that never holds two documents with one id.

#include "tovik/core/models.h"
#include "tovik/core/llm_runner.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::ingestion::agents::copilot {

// The resource package holding the agents' system prompts.
inline constexpr std::string_view PROMPTS_PACKAGE = "tovik.ingestion.agents.copilot.prompts";

// One file below a source folder.
struct SourceFile {
  std::filesystem::path path;  // the folder as given joined with `relative`
  std::string relative;        // relative path, "/"-separated
  // The file a read of it must open (util::fs::FileReplaced otherwise): the one the walk found.
  std::optional<util::fs::FileIdentity> walked{};
};

// Reply values are read leniently: absent, null, false, 0, "", [] and {} all
// count as not given.
bool reply_has(const core::Value& record, std::string_view key);
// The value when given, else `fallback`.
core::Value reply_value_or(const core::Value& record, std::string_view key, const core::Value& fallback);
// A value in text form: a text as it is, null as "", any other kind as its
// Python text form.
std::string text_form(const core::Value& value);
// The text form of the key's value when given, else "".
std::string reply_text(const core::Value& record, std::string_view key);
// The items of a list in text form; a value given where a list was expected
// counts as one item; none when not given.
std::vector<std::string> reply_list(const core::Value& record, std::string_view key);
// Those items joined with ", " ("" when not given).
std::string reply_joined(const core::Value& record, std::string_view key);

// The reply's "id" in text form when given and the store can keep it (see
// core::is_valid_doc_id); else `fallback`, with a warning when an id was given.
std::string document_id(const core::Value& record, const std::string& fallback, util::log::Logger& logger);

// One agent run over the entries below `source_dir` whose name ends with
// `suffix`, in component order (ingestion::select_files, which throws
// SourceNotFoundError "<axis> source not found: <dir>"): `process` gives each
// file's document or nothing; a runner failure (core::CopilotRunnerError) skips its
// file with a warning naming `runner`, any other error ends the run. Documents come in file
// order, kept by RunDocuments.
// With `first` (the run's earlier walk of the folder), each file is read only as that walk found
// it; a file exchanged since (util::fs::FileReplaced) is skipped with a warning.
std::vector<core::Document> ingest_files(
    const std::filesystem::path& source_dir, std::string_view suffix, std::string_view axis, const core::LlmRunner& runner,
    util::log::Logger& logger, const std::function<std::optional<core::Document>(const SourceFile&)>& process,
    const WalkedStatuses* first = nullptr);

// The documents of one ingest run in file order. A document whose id an
// earlier one already has replaces it (with a warning naming both sources),
// so two files' chunks never mix under one id.
class RunDocuments {
 public:
  explicit RunDocuments(util::log::Logger& logger) : logger_(logger) {}
  void add(core::Document document, const std::string& source);
  std::vector<core::Document> take();

 private:
  util::log::Logger& logger_;
  std::vector<std::optional<core::Document>> documents_;
  std::map<std::string, std::pair<std::size_t, std::string>> by_id_;  // id -> (position, source)
};

}  // namespace tovik::ingestion::agents::copilot

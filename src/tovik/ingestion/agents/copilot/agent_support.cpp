/*
 * Runs an agent's per-file step over a folder and reads the loosely shaped records that models
 * reply with. The walk finishes before the first file is processed; each resulting document then
 * goes into RunDocuments, which settles duplicate ids, and take hands over the survivors. The
 * reply readers all rest on reply_has, so they agree on what counts as given.
 */
#include "tovik/ingestion/agents/copilot/agent_support.h"

#include "tovik/core/llm_runner.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"


namespace tovik::ingestion::agents::copilot {

namespace stdfs = std::filesystem;

namespace {

// The pointer borrows from the record and is valid only while the record lives unchanged. Null
// means no such key or no object.
const core::Value* member(const core::Value& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

}  // namespace

bool reply_has(const core::Value& record, std::string_view key) {
  const core::Value* value = member(record, key);
  return value != nullptr && util::json::py_truthy(*value);
}

core::Value reply_value_or(const core::Value& record, std::string_view key, const core::Value& fallback) {
  // reply_has is true only when the member exists, which is what makes the dereference valid here
  // and in the readers below.
  return reply_has(record, key) ? *member(record, key) : fallback;
}

std::string text_form(const core::Value& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return util::json::py_str(value);
}

std::string reply_text(const core::Value& record, std::string_view key) {
  return reply_has(record, key) ? text_form(*member(record, key)) : "";
}

std::vector<std::string> reply_list(const core::Value& record, std::string_view key) {
  if (!reply_has(record, key)) return {};
  const core::Value& value = *member(record, key);
  if (!value.is_array()) return {text_form(value)};
  std::vector<std::string> items;
  // A null item becomes "" and keeps its place, so [null, "a"] joins to ", a".
  for (const auto& item : value) items.push_back(text_form(item));
  return items;
}

std::string reply_joined(const core::Value& record, std::string_view key) {
  return util::text::join(reply_list(record, key), ", ");
}

std::string document_id(const core::Value& record, const std::string& fallback, util::log::Logger& logger) {
  // An id that was not given, such as "" or 0, takes the fallback without a warning. An id of 42
  // becomes "42" and must still pass the validity check.
  if (!reply_has(record, "id")) return fallback;
  std::string id = reply_text(record, "id");
  if (core::is_valid_doc_id(id)) return id;
  logger.warning("Agent gave an unusable document id %r for %s — using %r", id, fallback, fallback);
  return fallback;
}

std::vector<core::Document> ingest_files(
    const stdfs::path& source_dir, std::string_view suffix, std::string_view axis, const core::LlmRunner& runner,
    util::log::Logger& logger,
    const std::function<std::optional<core::Document>(const SourceFile&)>& process, const WalkedStatuses* first) {
  RunDocuments documents(logger);
  WalkedStatuses walked;
  SelectOptions options = with_suffix(suffix);
  options.statuses = &walked;
  for (const stdfs::path& path : select_files(source_dir, axis, options)) {
    SourceFile file{path, relative_slash_path(path, source_dir)};
    file.walked = identity_to_check(walked, first, file.relative);
    // The try sits inside the loop so that one failing file costs only its own document; errors of
    // other types leave the function and drop the documents gathered so far.
    try {
      if (auto document = process(file)) documents.add(std::move(*document), file.relative);
    } catch (const core::CopilotRunnerError& e) {
      logger.warning("%s failed on %s: %s — skipping", runner.name(), file.path, std::string(e.what()));
    } catch (const util::fs::FileReplaced& e) {
      logger.warning("skipping %s: %s", file.relative, std::string(e.what()));
    }
  }
  return documents.take();
}

void RunDocuments::add(core::Document document, const std::string& source) {
  const auto earlier = by_id_.find(document.id);
  if (earlier != by_id_.end()) {
    logger_.warning("Document id %r of %s was already given by %s — keeping the later one", document.id, source,
                    earlier->second.second);
    // The slot is emptied, not erased, because erasing would shift the later documents and make
    // the positions in by_id_ wrong. With ids A, B, A, slot 0 is emptied, A moves to position 2,
    // and take gives B, A.
    documents_[earlier->second.first].reset();
  }
  // Must run before the push and the move: size() is still the position the new document will get,
  // and its id is still readable.
  by_id_.insert_or_assign(document.id, std::pair{documents_.size(), source});
  documents_.push_back(std::move(document));
}

std::vector<core::Document> RunDocuments::take() {
  std::vector<core::Document> out;
  for (auto& document : documents_) {
    if (document) out.push_back(std::move(*document));
  }
  // The remaining entries are moved-from or empty, so both containers are reset together and the
  // object can start a new run.
  documents_.clear();
  by_id_.clear();
  return out;
}

}  // namespace tovik::ingestion::agents::copilot

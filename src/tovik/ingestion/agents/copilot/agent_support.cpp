#include "tovik/ingestion/agents/copilot/agent_support.h"

#include "tovik/ingestion/agents/copilot/runner.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"

#include <algorithm>
#include <system_error>

namespace tovik::ingestion::agents::copilot {

namespace stdfs = std::filesystem;

namespace {

// Component by component, each compared as bytes; a prefix comes first.
bool component_less(const stdfs::path& a, const stdfs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const stdfs::path& x, const stdfs::path& y) { return x.native() < y.native(); });
}

const core::Value* member(const core::Value& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

}  // namespace

std::vector<SourceFile> list_source_files(const stdfs::path& source_dir, std::string_view suffix,
                                          std::string_view axis) {
  std::error_code ec;
  if (!stdfs::is_directory(source_dir, ec)) {
    throw util::fs::FsError(std::string(axis) + " source not found: " + source_dir.string(), source_dir,
                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::vector<util::fs::WalkEntry> entries = util::fs::walk(source_dir);
  std::erase_if(entries, [&](const util::fs::WalkEntry& e) { return !e.relative.filename().native().ends_with(suffix); });
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return component_less(a.relative, b.relative); });
  std::vector<SourceFile> files;
  files.reserve(entries.size());
  for (auto& entry : entries) files.push_back({std::move(entry.path), entry.relative.generic_string()});
  return files;
}

std::string read_source_text(const stdfs::path& path) {
  std::string bytes = util::fs::read_file(path);
  if (!util::text::is_valid_utf8(bytes)) {
    throw SourceDecodeError(path.string() + ": not valid UTF-8 text");
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return util::text::universal_newlines(bytes);
}

bool reply_has(const core::Value& record, std::string_view key) {
  const core::Value* value = member(record, key);
  return value != nullptr && util::json::py_truthy(*value);
}

core::Value reply_value_or(const core::Value& record, std::string_view key, const core::Value& fallback) {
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
  for (const auto& item : value) items.push_back(text_form(item));
  return items;
}

std::string reply_joined(const core::Value& record, std::string_view key) {
  return util::text::join(reply_list(record, key), ", ");
}

std::string document_id(const core::Value& record, const std::string& fallback, util::log::Logger& logger) {
  if (!reply_has(record, "id")) return fallback;
  std::string id = reply_text(record, "id");
  if (core::is_valid_doc_id(id)) return id;
  logger.warning("Agent gave an unusable document id %r for %s — using %r", id, fallback, fallback);
  return fallback;
}

std::vector<core::Document> ingest_files(
    const stdfs::path& source_dir, std::string_view suffix, std::string_view axis, util::log::Logger& logger,
    const std::function<std::optional<core::Document>(const SourceFile&)>& process) {
  RunDocuments documents(logger);
  for (const SourceFile& file : list_source_files(source_dir, suffix, axis)) {
    try {
      if (auto document = process(file)) documents.add(std::move(*document), file.relative);
    } catch (const CopilotRunnerError& e) {
      logger.warning("Copilot CLI failed on %s: %s — skipping", file.path, std::string(e.what()));
    }
  }
  return documents.take();
}

void RunDocuments::add(core::Document document, const std::string& source) {
  const auto earlier = by_id_.find(document.id);
  if (earlier != by_id_.end()) {
    logger_.warning("Document id %r of %s was already given by %s — keeping the later one", document.id, source,
                    earlier->second.second);
    documents_[earlier->second.first].reset();
  }
  by_id_.insert_or_assign(document.id, std::pair{documents_.size(), source});
  documents_.push_back(std::move(document));
}

std::vector<core::Document> RunDocuments::take() {
  std::vector<core::Document> out;
  for (auto& document : documents_) {
    if (document) out.push_back(std::move(*document));
  }
  documents_.clear();
  by_id_.clear();
  return out;
}

}  // namespace tovik::ingestion::agents::copilot

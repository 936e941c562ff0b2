#include "tovik/writeback/store.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"

namespace stdfs = std::filesystem;

namespace tovik::writeback {
namespace {

bool is_writeback_axis(std::string_view axis) {
  return std::find(WRITEBACK_AXES.begin(), WRITEBACK_AXES.end(), axis) != WRITEBACK_AXES.end();
}

std::string repr_of(std::string_view text) { return util::text::py_repr(std::string(text)); }

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

stdfs::path pending_dir(const stdfs::path& persist_dir, std::string_view axis) {
  return persist_dir / "write_back" / "pending" / std::string(axis);
}

stdfs::path promoted_dir(const stdfs::path& persist_dir, std::string_view axis) {
  return persist_dir / "write_back" / "promoted" / std::string(axis);
}

std::string now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

Record build_record(const RecordOptions& options) {
  const std::string id = options.doc_id.value_or("");
  if (!valid_id(id)) throw std::invalid_argument("invalid id " + repr_of(id) + ": must match " + std::string(ID_PATTERN));
  const std::string body = options.body.value_or("");
  if (util::text::strip(body).empty()) throw std::invalid_argument("body must be non-empty");
  Record record = Record::object();
  record["id"] = id;
  record["title"] = options.title.value_or("");
  record["body"] = body;
  record["metadata"] = options.metadata && options.metadata->is_object() ? *options.metadata : Record::object();
  Record provenance = Record::object();
  provenance["source"] = "agent";
  provenance["author"] = options.author && !options.author->empty() ? *options.author : "unknown";
  provenance["recorded_at"] = now_iso();
  if (options.scope) {
    provenance["project"] = options.scope->first;
    provenance["environment"] = options.scope->second;
  }
  record["provenance"] = std::move(provenance);
  return record;
}

stdfs::path write_pending(const stdfs::path& persist_dir, std::string_view axis, const Record& record) {
  if (!is_writeback_axis(axis)) {
    throw std::invalid_argument("axis " + repr_of(axis) + " must be one of ('specs', 'bug_memory', 'devops')");
  }
  const std::string id = record.value("id", "");
  if (!valid_id(id)) throw std::invalid_argument("invalid id " + repr_of(id) + ": must match " + std::string(ID_PATTERN));
  const std::string text = util::json::dumps(record, {.indent = 2, .ensure_ascii = false});
  const stdfs::path dir = pending_dir(persist_dir, axis);
  stdfs::create_directories(dir);
  const stdfs::path target = dir / (id + ".json");
  util::fs::atomic_write(target, text);
  return target;
}

std::vector<std::pair<stdfs::path, Record>> iter_pending(const stdfs::path& persist_dir, std::string_view axis) {
  const stdfs::path dir = pending_dir(persist_dir, axis);
  std::vector<std::pair<stdfs::path, Record>> out;
  if (!stdfs::is_directory(dir)) return out;
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".json") && !entry.is_directory()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) out.emplace_back(file, util::json::loads_ordered(util::fs::read_file(file)));
  return out;
}

void archive_promoted(const stdfs::path& persist_dir, std::string_view axis, const stdfs::path& path) {
  const stdfs::path dir = promoted_dir(persist_dir, axis);
  stdfs::create_directories(dir);
  stdfs::rename(path, dir / path.filename());
}

}  // namespace tovik::writeback

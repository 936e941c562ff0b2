#include "tovik/snapshot/rollback_marks.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>

#include "tovik/snapshot/spool.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"

namespace tovik::snapshot {
namespace {

using Json = nlohmann::json;

// The marks the file holds; a missing file holds none.
Json read_marks(const std::filesystem::path& file) {
  std::string text;
  try {
    text = util::fs::read_file(file);
  } catch (const util::fs::FsError& e) {
    if (e.not_found()) return Json::object();
    throw;
  }
  try {
    Json data = util::json::loads(text);
    if (data.is_object() && data.contains("rollbacks") && data["rollbacks"].is_object()) return data["rollbacks"];
  } catch (const util::json::JsonError&) {
  }
  throw std::runtime_error(file.string() + " is not a record of rollbacks; move it away once no rollback is pending");
}

void update(const std::filesystem::path& file, const std::function<void(Json&)>& change) {
  std::filesystem::create_directories(file.parent_path());
  util::fs::FileLock lock(file);
  Json marks = read_marks(file);
  change(marks);
  util::fs::atomic_write(file, util::json::dumps(Json{{"rollbacks", marks}, {"version", 1}},
                                                 {.indent = 2, .sort_keys = true, .ensure_ascii = true}));
}

}  // namespace

RollbackMarks::RollbackMarks(std::filesystem::path persist_dir)
    : file_(std::move(persist_dir) / internal_name("rollbacks.json")) {}

std::optional<StoppedRollback> RollbackMarks::get(std::string_view location, std::string_view zone) const {
  const Json marks = read_marks(file_);
  const auto at = marks.find(std::string(location));
  if (at == marks.end() || !at->is_object()) return std::nullopt;
  const auto entry = at->find(std::string(zone));
  if (entry == at->end() || !entry->is_object()) return std::nullopt;
  return StoppedRollback{entry->value("from", ""), entry->value("to", "")};
}

void RollbackMarks::mark(std::string_view location, std::string_view zone, const StoppedRollback& rollback) {
  update(file_, [&](Json& marks) {
    marks[std::string(location)][std::string(zone)] = Json{{"from", rollback.from}, {"to", rollback.to}};
  });
}

void RollbackMarks::clear(std::string_view location, std::string_view zone) {
  if (!get(location, zone)) return;
  update(file_, [&](Json& marks) {
    const std::string key(location);
    marks[key].erase(std::string(zone));
    if (marks[key].empty()) marks.erase(key);
  });
}

}  // namespace tovik::snapshot

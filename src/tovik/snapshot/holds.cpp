#include "tovik/snapshot/holds.h"

#include <nlohmann/json.hpp>

#include <functional>

#include "tovik/snapshot/spool.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"

namespace tovik::snapshot {
namespace {

using Json = nlohmann::json;

// The file's holds; an unreadable file counts as holding nothing, with a warning.
Json read_holds(const std::filesystem::path& file) {
  try {
    Json data = util::json::loads(util::fs::read_file(file));
    if (data.is_object() && data.contains("held") && data["held"].is_object()) return data["held"];
    util::log::get_logger("tovik.snapshot").warning("%s is not a record of held zones; ignored", file.string());
  } catch (const util::fs::FsError& e) {
    if (!e.not_found()) throw;
  } catch (const util::json::JsonError& e) {
    util::log::get_logger("tovik.snapshot").warning("%s is unreadable (%s); ignored", file.string(), e.what());
  }
  return Json::object();
}

void update(const std::filesystem::path& file, const std::function<void(Json&)>& change) {
  std::filesystem::create_directories(file.parent_path());
  util::fs::FileLock lock(file);
  Json held = read_holds(file);
  change(held);
  util::fs::atomic_write(file, util::json::dumps(Json{{"held", held}, {"version", 1}},
                                                 {.indent = 2, .sort_keys = true, .ensure_ascii = true}));
}

}  // namespace

Holds::Holds(std::filesystem::path persist_dir)
    : file_(std::move(persist_dir) / internal_name("holds.json")) {}

std::optional<std::string> Holds::get(std::string_view location, std::string_view zone) const {
  const Json held = read_holds(file_);
  const auto at = held.find(std::string(location));
  if (at == held.end() || !at->is_object()) return std::nullopt;
  const auto entry = at->find(std::string(zone));
  if (entry == at->end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

void Holds::hold(std::string_view location, std::string_view zone, const std::string& content) {
  update(file_, [&](Json& held) { held[std::string(location)][std::string(zone)] = content; });
}

void Holds::release(std::string_view location, std::string_view zone) {
  if (!get(location, zone)) return;
  update(file_, [&](Json& held) {
    const std::string key(location);
    if (!held.contains(key)) return;
    held[key].erase(std::string(zone));
    if (held[key].empty()) held.erase(key);
  });
}

}  // namespace tovik::snapshot

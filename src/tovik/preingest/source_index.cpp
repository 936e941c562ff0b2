#include "tovik/preingest/source_index.h"

#include <algorithm>

#include "tovik/config/paths.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;

// The components of `p` without empty and "." ones, as a pure path sees them.
std::vector<std::string> parts(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

stdfs::path index_path(const std::string& project, const std::string& axis) {
  return config::staging_root() / project / (axis + ".sources.json");
}

nlohmann::json load_index(const std::string& project, const std::string& axis) {
  const stdfs::path file = index_path(project, axis);
  nlohmann::json index;
  try {
    index = util::json::loads(util::fs::read_file(file));
  } catch (const util::fs::FsError& e) {
    if (e.not_found()) return nlohmann::json::object();
    util::log::get_logger("tovik").warning("staging source index unreadable at %s — treating as empty", file);
    return nlohmann::json::object();
  } catch (const util::json::JsonError&) {
    util::log::get_logger("tovik").warning("staging source index unreadable at %s — treating as empty", file);
    return nlohmann::json::object();
  }
  if (!index.is_object() || !index.contains("version") || !index["version"].is_number() ||
      index["version"].get<double>() != INDEX_VERSION) {
    return nlohmann::json::object();
  }
  if (!index.contains("sources") || !index["sources"].is_object()) return nlohmann::json::object();
  return index["sources"];
}

std::set<std::string> known_keys(const std::string& project, const std::string& axis) {
  std::set<std::string> keys;
  const nlohmann::json sources = load_index(project, axis);
  for (const auto& [key, _] : sources.items()) keys.insert(key);
  return keys;
}

std::function<bool(const stdfs::path&)> staged_path_filter(const stdfs::path& axis_root,
                                                           const std::set<std::string>& keys) {
  return [root = parts(axis_root), keys](const stdfs::path& path) {
    const std::vector<std::string> p = parts(path);
    if (p.size() < root.size() + 2) return false;
    if (!std::equal(root.begin(), root.end(), p.begin())) return false;
    return keys.count(p[root.size()]) > 0;
  };
}

std::vector<stdfs::path> orphan_paths(const stdfs::path& axis_root, const std::set<std::string>& keys) {
  std::error_code ec;
  if (!stdfs::is_directory(axis_root, ec)) return {};
  std::vector<stdfs::path> orphans;
  for (const auto& entry : stdfs::directory_iterator(axis_root)) {
    const std::string name = entry.path().filename().string();
    const bool is_file = entry.is_regular_file(ec);
    if (is_file || keys.count(name) == 0) orphans.push_back(entry.path());
  }
  std::sort(orphans.begin(), orphans.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return util::text::to_code_points(util::text::ascii_lower(a.filename().string())) <
           util::text::to_code_points(util::text::ascii_lower(b.filename().string()));
  });
  return orphans;
}

}  // namespace tovik::preingest

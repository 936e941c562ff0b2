#include "tovik/preingest/source_upkeep.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "tovik/preingest/source_index.h"
#include "tovik/preingest/staged_changes.h"
#include "tovik/preingest/unread_sources.h"
#include "tovik/preingest/staging.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/process.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;

enum class FolderState { Present, Gone, Unknown };

FolderState folder_state(const std::string& path) {
  std::error_code ec;
  const stdfs::file_status status = stdfs::status(path, ec);
  if (status.type() == stdfs::file_type::not_found) return FolderState::Gone;
  if (ec) return FolderState::Unknown;
  return stdfs::is_directory(status) ? FolderState::Present : FolderState::Gone;
}

std::optional<std::string> path_of(const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return std::nullopt;
  return entry["path"].get<std::string>();
}

// The slug of a key: all but "-<digest>".
std::string slug_of_key(const std::string& key) {
  return key.size() > DIGEST_LEN + 1 ? key.substr(0, key.size() - DIGEST_LEN - 1) : key;
}

// The components of a resolved path, the root "/" included, without empty ones (a trailing separator).
std::vector<std::string> components_of(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// Whether the resolved folder `inner` lies below the resolved folder `outer` with no excluded
// folder on the way, so that a conversion of `outer` stages the files of `inner` too.
bool staged_within(const stdfs::path& outer, const stdfs::path& inner) {
  const auto o = components_of(outer), i = components_of(inner);
  if (i.size() <= o.size() || !std::equal(o.begin(), o.end(), i.begin())) return false;
  return std::none_of(i.begin() + static_cast<std::ptrdiff_t>(o.size()), i.end(), [](const std::string& part) {
    return std::find(std::begin(EXCLUDE_DIRS), std::end(EXCLUDE_DIRS), part) != std::end(EXCLUDE_DIRS);
  });
}

// The registered sources of `index` whose folder is not known to be gone, with that folder.
std::vector<OverlappingSource> present_sources(const nlohmann::json& index) {
  std::vector<OverlappingSource> present;
  if (!index.is_object()) return present;
  for (const auto& [key, entry] : index.items()) {
    const auto path = path_of(entry);
    if (path && folder_state(*path) != FolderState::Gone) present.push_back({key, *path});
  }
  return present;
}

std::string listed(const std::vector<OverlappingSource>& sources) {
  std::vector<std::string> parts;
  for (const auto& source : sources) parts.push_back(source.path + " (source '" + source.key + "')");
  return util::text::join(parts, ", ");
}

// A process other than this one that owned `pid` and has ended.
bool ended_other(std::optional<long long> pid) {
  return pid && *pid != static_cast<long long>(::getpid()) && util::process::has_ended(*pid);
}

// The entries of `folder` that `take` admits by name, sorted.
template <class Take>
std::vector<stdfs::path> entries_of(const stdfs::path& folder, Take take) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (take(it->path())) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<VanishedSource> vanished_sources(const nlohmann::json& index, const stdfs::path& axis_dir) {
  std::vector<VanishedSource> vanished;
  if (!index.is_object()) return vanished;
  for (const auto& [key, entry] : index.items()) {
    const auto path = path_of(entry);
    if (!path || folder_state(*path) != FolderState::Gone) continue;
    // A key that is no path component names no staged copy of its own.
    const bool copy_left = !is_valid_key(key) || folder_state((axis_dir / key).string()) != FolderState::Gone;
    VanishedSource source{key, *path, copy_left};
    for (const auto& [other, other_entry] : index.items()) {
      const auto other_path = path_of(other_entry);
      if (other == key || slug_of_key(other) != slug_of_key(key) || !other_path) continue;
      if (folder_state(*other_path) != FolderState::Present) continue;
      source.twin_key = other;
      source.twin_path = *other_path;
      break;
    }
    vanished.push_back(std::move(source));
  }
  return vanished;
}

std::string vanished_consequence(const VanishedSource& source) {
  if (!source.staged_copy_left) {
    return "its staged copy is gone as well, so an ingest of the axis removes the documents it gave";
  }
  std::string text = "its last staged copy is still ingested";
  if (source.twin_key) {
    text += ", beside '" + *source.twin_key + "' from " + *source.twin_path +
            " — if that is where it moved, every document of it is served twice";
  }
  return text;
}

Overlaps overlapping_sources(const nlohmann::json& index, const stdfs::path& folder) {
  Overlaps overlaps;
  for (auto& source : present_sources(index)) {
    const stdfs::path registered(source.path);
    if (staged_within(registered, folder)) {
      overlaps.outer.push_back(std::move(source));
    } else if (staged_within(folder, registered)) {
      overlaps.inner.push_back(std::move(source));
    }
  }
  return overlaps;
}

std::string overlap_refusal(const stdfs::path& folder, const Overlaps& overlaps, const std::string& axis,
                            const std::string& project) {
  std::string text = "Refusing to stage " + folder.string() + ": it ";
  if (!overlaps.outer.empty()) text += "lies inside " + listed(overlaps.outer) + ", whose staged copy holds its files";
  if (!overlaps.outer.empty() && !overlaps.inner.empty()) text += ", and it ";
  if (!overlaps.inner.empty()) text += "holds " + listed(overlaps.inner) + ", whose files it would stage again";
  text += " — the sources of '" + axis + "' of project '" + project +
          "' may not overlap, or their documents are stored twice. ";
  std::vector<std::string> forgets;
  for (const auto* sources : {&overlaps.outer, &overlaps.inner}) {
    for (const auto& source : *sources) forgets.push_back(forget_command(axis, project, source.key));
  }
  if (overlaps.inner.empty() && overlaps.outer.size() == 1) {
    text += "Ingest " + overlaps.outer.front().path + " instead (tovik-ingest " + axis + " --project " + project +
            " --path " + overlaps.outer.front().path + " converts this folder with it), or forget that source first: ";
  } else {
    text += std::string("Forget ") + (forgets.size() == 1 ? "that source" : "those sources") + " first, then run again" +
            (overlaps.inner.empty() ? "" : " (what a source inside this folder gave comes back from this folder)") +
            ": ";
  }
  return text + util::text::join(forgets, " && ") + ". Nothing was staged.";
}

std::vector<std::pair<OverlappingSource, OverlappingSource>> nested_sources(const nlohmann::json& index) {
  const std::vector<OverlappingSource> present = present_sources(index);
  std::vector<std::pair<OverlappingSource, OverlappingSource>> nested;
  for (const auto& inner : present) {
    const OverlappingSource* outermost = nullptr;
    for (const auto& outer : present) {
      if (!staged_within(outer.path, inner.path)) continue;
      if (!outermost || components_of(outer.path).size() < components_of(outermost->path).size()) outermost = &outer;
    }
    if (outermost) nested.emplace_back(inner, *outermost);
  }
  return nested;
}

std::string nested_consequence(const OverlappingSource& outer) {
  return "lies inside '" + outer.key + "' (" + outer.path +
         "), whose staged copy holds its files too: every document of it is served twice";
}

std::string forget_command(const std::string& axis, const std::string& project, const std::string& key) {
  return "tovik-convert --axis " + axis + " --project " + project + " --forget " + key;
}

std::optional<nlohmann::json> forget_source(const std::string& project, const std::string& axis, const std::string& key,
                                            const stdfs::path& root) {
  const stdfs::path subtree = source_staging_dir(project, axis, key, root);  // refuses a malformed key
  const nlohmann::json index = load_index(project, axis, root);
  if (!index.contains(key) || index[key].is_null()) return std::nullopt;
  // Unregistered first: from then on no ingest reads the subtree, whatever is left of it.
  drop_source(project, axis, key, root);
  std::error_code ec;
  util::fs::remove_tree(subtree, ec);
  if (ec) throw util::fs::FsError("cannot remove " + subtree.string() + ": " + ec.message(), subtree, ec);
  remove_dead_leftovers(subtree);
  for (const stdfs::path& file : {staging_manifest_path(project, axis, key, root),
                                  reuse_record_path(project, axis, key, root),
                                  staged_changes_path(project, axis, key, root),
                                  unread_sources_path(project, axis, key, root)}) {
    stdfs::remove(file, ec);
    if (ec) throw util::fs::FsError("cannot remove " + file.string() + ": " + ec.message(), file, ec);
  }
  return index[key];
}

std::vector<stdfs::path> killed_run_leftovers(const std::string& project, const std::string& axis,
                                              const stdfs::path& root) {
  std::vector<stdfs::path> found = entries_of(root / project / axis, [](const stdfs::path& entry) {
    const std::string name = entry.filename().string();
    const auto pid = conversion_leftover_pid(name);
    const auto dot = name.find('.');
    return pid && dot == name.rfind('.') && is_valid_key(name.substr(0, dot)) && ended_other(pid);
  });
  const std::string prefix = axis + ".";
  const auto temps = util::state_file::dead_writers_temp_files(
      root / project, [&prefix](std::string_view name) { return name.starts_with(prefix); });
  found.insert(found.end(), temps.begin(), temps.end());
  return found;
}

std::vector<stdfs::path> remove_killed_run_leftovers(const std::string& project, const std::string& axis,
                                                     const stdfs::path& root) {
  std::vector<stdfs::path> removed;
  for (const stdfs::path& leftover : killed_run_leftovers(project, axis, root)) {
    std::error_code ec;
    remove_conversion_leftover(leftover, ec);
    if (ec) {
      util::log::get_logger("tovik").warning("cannot remove %s: %s", leftover, ec.message());
      continue;
    }
    removed.push_back(leftover);
  }
  return removed;
}

}  // namespace tovik::preingest

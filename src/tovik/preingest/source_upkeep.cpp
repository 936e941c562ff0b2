#include "tovik/preingest/source_upkeep.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "tovik/preingest/source_index.h"
#include "tovik/preingest/staged_changes.h"
#include "tovik/preingest/unread_sources.h"
#include "tovik/preingest/staging.h"
#include "tovik/util/folder_place.h"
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

// Whether the resolved folder `inner` lies below the resolved folder `outer` with no excluded
// folder on the way, so that a conversion of `outer` stages the files of `inner` too.
bool staged_within(const stdfs::path& outer, const stdfs::path& inner) {
  if (inner == outer || !util::fs::is_within(outer, inner)) return false;
  const stdfs::path below = inner.lexically_relative(outer);
  return std::none_of(below.begin(), below.end(), [](const stdfs::path& part) {
    return std::find(std::begin(EXCLUDE_DIRS), std::end(EXCLUDE_DIRS), part.native()) != std::end(EXCLUDE_DIRS);
  });
}

// A registered source whose folder is not known to be gone, with that folder as it is now.
struct PresentSource {
  OverlappingSource source;
  util::fs::FolderPlace place;
};

std::vector<PresentSource> present_sources(const nlohmann::json& index) {
  std::vector<PresentSource> present;
  if (!index.is_object()) return present;
  for (const auto& [key, entry] : index.items()) {
    const auto path = path_of(entry);
    if (!path || folder_state(*path) == FolderState::Gone) continue;
    util::fs::FolderPlace place(*path);
    // Resolved as a key is, but without failing on a folder above it that cannot be read.
    const bool runs_by_path = key_from_resolved(place.path().string()) == key;
    present.push_back({{key, *path, true, runs_by_path}, std::move(place)});
  }
  return present;
}

// How the folder `place` stands to the folder `other`, as conversions see it: one that holds the
// other stages its files too, unless they lie below it only through an excluded folder (which
// only names tell; an overlap that only the folders' identities tell counts).
std::optional<util::fs::FoundOverlap> staged_overlap(const util::fs::FolderPlace& place,
                                                     const util::fs::FolderPlace& other) {
  const auto found = util::fs::overlap(place, other);
  if (!found || !found->by_name) return found;
  switch (found->relation) {
    case util::fs::Overlap::Same: return found;
    case util::fs::Overlap::Holds: return staged_within(place.path(), other.path()) ? found : std::nullopt;
    case util::fs::Overlap::LiesIn: return staged_within(other.path(), place.path()) ? found : std::nullopt;
  }
  return std::nullopt;
}

std::string listed(const std::vector<OverlappingSource>& sources) {
  std::vector<std::string> parts;
  for (const auto& source : sources) {
    parts.push_back(source.path + " (source '" + source.key + "'" + (source.by_name ? ")" : ", by another name)"));
  }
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
    // Where it may have moved: a registered folder of its name, else one that holds a folder of
    // its name now (moved into a registered source, whose staged copy then holds its files too).
    const stdfs::path leaf = stdfs::path(*path).filename();
    for (const bool inside : {false, true}) {
      for (const auto& [other, other_entry] : index.items()) {
        const auto other_path = path_of(other_entry);
        if (source.twin_key || other == key || !other_path) continue;
        if (folder_state(*other_path) != FolderState::Present) continue;
        if (!inside && slug_of_key(other) == slug_of_key(key)) {
          source.twin_key = other;
          source.twin_path = *other_path;
        } else if (inside && !leaf.empty() && folder_state((stdfs::path(*other_path) / leaf).string()) == FolderState::Present) {
          source.twin_key = other;
          source.twin_path = (stdfs::path(*other_path) / leaf).string();
        }
      }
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
  const std::string own_key = source_key(folder);
  const util::fs::FolderPlace place(folder);
  overlaps.identity = place.identity_text();
  for (auto& [source, other] : present_sources(index)) {
    if (source.key == own_key) {
      overlaps.registered_key = own_key;
      continue;
    }
    const auto found = staged_overlap(place, other);
    if (!found) continue;
    source.by_name = found->by_name;
    switch (found->relation) {
      case util::fs::Overlap::Same: overlaps.same.push_back(std::move(source)); break;
      case util::fs::Overlap::LiesIn: overlaps.outer.push_back(std::move(source)); break;
      case util::fs::Overlap::Holds: overlaps.inner.push_back(std::move(source)); break;
    }
  }
  // The folder's own entry counts only beside sources it overlaps.
  if (overlaps.empty()) overlaps.registered_key.clear();
  return overlaps;
}

std::string overlap_refusal(const stdfs::path& folder, const Overlaps& overlaps, const std::string& axis,
                            const std::string& project) {
  std::vector<std::string> told;
  if (!overlaps.same.empty()) told.push_back("is the folder of " + listed(overlaps.same) + ", whose staged copy holds its files");
  if (!overlaps.outer.empty()) told.push_back("lies inside " + listed(overlaps.outer) + ", whose staged copy holds its files");
  if (!overlaps.inner.empty()) told.push_back("holds " + listed(overlaps.inner) + ", whose files it would stage again");
  std::string text = "Refusing to stage " + folder.string() + ": it " + util::text::join(told, ", and it ") +
                     " — the sources of '" + axis + "' of project '" + project +
                     "' may not overlap, or their documents are stored twice. ";
  const auto forgets = [&](const std::vector<const OverlappingSource*>& sources) {
    std::vector<std::string> commands;
    for (const auto* source : sources) commands.push_back(forget_command(axis, project, source->key));
    return util::text::join(commands, " && ");
  };
  // Registered itself inside another source: that one serves its files, and this one goes.
  if (!overlaps.registered_key.empty() && !overlaps.outer.empty()) {
    const std::string& outer = overlaps.outer.front().path;
    return text + "This folder is registered itself, as source '" + overlaps.registered_key + "', and " + outer +
           " serves its files too: forget this source and ingest that folder instead: " +
           forget_command(axis, project, overlaps.registered_key) + " && tovik-ingest " + axis + " --project " +
           project + " --path " + outer + ". Nothing was staged.";
  }
  std::vector<const OverlappingSource*> others;
  for (const auto* sources : {&overlaps.same, &overlaps.outer, &overlaps.inner}) {
    for (const auto& source : *sources) others.push_back(&source);
  }
  // One source that holds this folder, or is it, and is converted again by its own path: that
  // run takes this folder's changes.
  if (overlaps.registered_key.empty() && overlaps.inner.empty() && others.size() == 1 && others.front()->runs_by_path) {
    const OverlappingSource& instead = *others.front();
    return text + "Ingest " + instead.path + " instead (tovik-ingest " + axis + " --project " + project + " --path " +
           instead.path + (overlaps.same.empty() ? " converts this folder with it" : " converts this folder by that name") +
           "), or forget that source first: " + forgets(others) + ". Nothing was staged.";
  }
  const bool comes_back = !overlaps.inner.empty() || !overlaps.same.empty();
  return text + "Forget " + (others.size() == 1 ? "that source" : "those sources") + " first, then run again" +
         (comes_back ? (overlaps.inner.empty() ? " (what it gave comes back from this folder)"
                                               : " (what a source inside this folder gave comes back from this folder)")
                     : "") +
         ": " + forgets(others) + ". Nothing was staged.";
}

std::vector<NestedSource> nested_sources(const nlohmann::json& index) {
  const std::vector<PresentSource> present = present_sources(index);
  // How the folder of source `i` stands to that of source `j`, when they overlap as conversions see it.
  const auto relation = [&present](std::size_t i, std::size_t j) { return staged_overlap(present[i].place, present[j].place); };
  std::vector<NestedSource> nested;
  for (std::size_t i = 0; i < present.size(); ++i) {
    std::optional<std::size_t> holder, twin;
    bool holder_by_name = true, twin_by_name = true;
    for (std::size_t j = 0; j < present.size(); ++j) {
      const auto found = j == i ? std::nullopt : relation(i, j);
      if (!found || found->relation == util::fs::Overlap::Holds) continue;
      if (found->relation == util::fs::Overlap::LiesIn) {
        // The outermost source that holds it.
        const auto between = holder ? relation(*holder, j) : std::nullopt;
        if (!holder || (between && between->relation == util::fs::Overlap::LiesIn)) {
          holder = j;
          holder_by_name = found->by_name;
        }
        continue;
      }
      // Of two keys of one folder, the one whose path no longer leads to it is named, else the later.
      const bool named = present[i].source.runs_by_path == present[j].source.runs_by_path
                             ? j < i
                             : present[j].source.runs_by_path;
      if (named && !twin) {
        twin = j;
        twin_by_name = found->by_name;
      }
    }
    if (!holder && !twin) continue;
    OverlappingSource outer = present[holder ? *holder : *twin].source;
    outer.by_name = holder ? holder_by_name : twin_by_name;
    nested.push_back({present[i].source, std::move(outer), !holder});
  }
  return nested;
}

std::string nested_consequence(const NestedSource& nested) {
  if (nested.same) {
    return "is the folder of '" + nested.outer.key + "' (" + nested.outer.path +
           ") by another name, whose staged copy holds its files too: every document of it is served twice";
  }
  return "lies inside '" + nested.outer.key + "' (" + nested.outer.path + (nested.outer.by_name ? "" : ", by another name") +
         "), whose staged copy holds its files too: every document of it is served twice";
}

std::string forget_command(const std::string& axis, const std::string& project, const std::string& key) {
  return "tovik-convert --axis " + axis + " --project " + project + " --forget " + key;
}

std::optional<nlohmann::json> forget_source(const std::string& project, const std::string& axis, const std::string& key,
                                            const stdfs::path& root) {
  source_staging_dir(project, axis, key, root);  // refuses a malformed key
  const nlohmann::json index = load_index(project, axis, root);
  if (!index.contains(key) || index[key].is_null()) return std::nullopt;
  // Unregistered first: from then on no ingest reads the subtree, whatever is left of it.
  drop_source(project, axis, key, root);
  remove_staged_source(project, axis, key, root);
  return index[key];
}

void remove_staged_source(const std::string& project, const std::string& axis, const std::string& key,
                          const stdfs::path& root) {
  const stdfs::path subtree = source_staging_dir(project, axis, key, root);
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

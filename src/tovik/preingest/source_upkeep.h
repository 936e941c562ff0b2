#pragma once
// Upkeep of a (project, axis) staging tree beyond one conversion: registered
// sources whose folder is gone (their staged copies are still ingested, while there),
// sources whose folders overlap, forgetting a source, and what killed conversion runs left behind.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovik::preingest {

// A registered source whose folder no longer exists (or is no folder).
struct VanishedSource {
  std::string key;
  std::string path;  // the folder it was converted from
  // Its staged copy is still there (and ingested); else it is gone as well, and an ingest of the
  // axis removes the documents it gave.
  bool staged_copy_left = true;
  // A registered source of the same folder name whose folder exists, else one whose folder holds
  // a folder of that name: perhaps where it moved, in which case both serve the same documents.
  std::optional<std::string> twin_key{};
  std::optional<std::string> twin_path{};  // that folder (of the same name)
};

// The vanished sources of a source index (load_index) whose staged copies lie under `axis_dir`,
// in key order. An entry without a path, or whose folder cannot be checked (no permission), is not
// among them.
std::vector<VanishedSource> vanished_sources(const nlohmann::json& index, const std::filesystem::path& axis_dir);

// What a vanished source costs, for a warning: "its last staged copy is still ingested", and
// with a twin, that each document may be served twice; or, with its staged copy gone as well,
// that an ingest removes its documents.
std::string vanished_consequence(const VanishedSource& source);

// A registered source whose folder overlaps another folder: the same folder under another key,
// or one lies inside the other, so that a conversion of the outer one stages the inner one's files
// too. Folders are compared as they are now, by name and by identity (util::fs::FolderPlace), so
// that a link put in a folder's place, a ".." form or a bind mount does not hide an overlap.
struct OverlappingSource {
  std::string key;
  std::string path;  // its folder, as registered
  // The names tell the overlap; otherwise only the folders do (a link put in place since, a mount).
  bool by_name = true;
  // A run of `path` converts this very source: its path still leads to the folder of its key.
  bool runs_by_path = true;
};

// The registered sources of `index` that overlap the folder `folder`: those that are the same
// folder under another key, those it lies inside and those it holds, each in key order. The
// folder's own entry is not among them, nor is a source whose folder is gone (vanished_sources
// names those) or that lies below the other only through an excluded folder (a conversion passes
// over that).
struct Overlaps {
  std::vector<OverlappingSource> same{};   // the folder itself, registered under another key
  std::vector<OverlappingSource> outer{};  // folder lies inside these
  std::vector<OverlappingSource> inner{};  // folder holds these
  // The folder's own key when it is registered itself (sources that overlap were remembered
  // before overlaps were refused): then the way out forgets, and ingests nothing instead.
  std::string registered_key{};
  // The folder's identity as this check saw it (util::fs::FolderIdentity::text()); empty when it
  // could not be read. What is then converted must be this folder.
  std::string identity{};

  bool empty() const { return same.empty() && outer.empty() && inner.empty(); }
};
Overlaps overlapping_sources(const nlohmann::json& index, const std::filesystem::path& folder);

// Why a conversion of `folder` (resolved) is refused, in one line with the way out: it overlaps
// registered sources of the same (project, axis), and their documents would be stored twice.
std::string overlap_refusal(const std::filesystem::path& folder, const Overlaps& overlaps, const std::string& axis,
                            const std::string& project);

// Two registered sources that overlap: `inner` is the folder of `outer` under another key
// (`same`), or lies inside it; both staged copies hold the inner one's files.
struct NestedSource {
  OverlappingSource inner;
  OverlappingSource outer;
  bool same = false;
};

// The registered sources of `index` that lie inside another registered source, each with the
// outermost such source, and of two keys of one folder the one whose path no longer leads to it
// (else the later key) with the other; in key order.
std::vector<NestedSource> nested_sources(const nlohmann::json& index);

// What a nested source costs, for a warning or a listing: "lies inside '<key>' (<path>), whose
// staged copy holds its files too: every document of it is served twice", or "is the folder of
// '<key>' (<path>) by another name, whose staged copy …".
std::string nested_consequence(const NestedSource& nested);

// "tovik-convert --axis <axis> --project <project> --forget <key>".
std::string forget_command(const std::string& axis, const std::string& project, const std::string& key);

// A conversion refused at its registration: its folder overlaps a source registered meanwhile (by
// a conversion that ran at the same time). The message is the refusal's line (overlap_refusal).
class OverlapRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Removes the staged subtree of `key` and what lies beside it for that key (its manifest, reuse
// record, list of changes and record of unread files), registered or not; the index is not touched.
// Throws InvalidKeyError for a malformed key and file-system errors.
void remove_staged_source(const std::string& project, const std::string& axis, const std::string& key,
                          const std::filesystem::path& root);

// Unregisters `key` and removes its staged subtree, its manifest, its reuse record and its list
// of changes, so that the next ingest of the axis removes its documents. Returns the index entry
// it removed; nullopt, touching nothing, when `key` is not registered. Throws InvalidKeyError for
// a malformed key and file-system errors.
std::optional<nlohmann::json> forget_source(const std::string& project, const std::string& axis, const std::string& key,
                                            const std::filesystem::path& root);

// What conversion runs whose process has ended left for (project, axis): trees
// "<key>.building-<pid>" and "<key>.old-<pid>" in the axis folder, and temp files of the
// axis's state files ("<axis>.*.tmp.<pid>-*") beside it. Sorted by name.
std::vector<std::filesystem::path> killed_run_leftovers(const std::string& project, const std::string& axis,
                                                        const std::filesystem::path& root);

// Removes what killed_run_leftovers finds; returns what it removed.
std::vector<std::filesystem::path> remove_killed_run_leftovers(const std::string& project, const std::string& axis,
                                                               const std::filesystem::path& root);

}  // namespace tovik::preingest

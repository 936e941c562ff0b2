#include "tovik/ingestion/code_origins.h"

#include <algorithm>
#include <map>

#include "tovik/config/axes.h"
#include "tovik/config/registry.h"
#include "tovik/factory/collections.h"
#include "tovik/ingestion/code_manifest.h"
#include "tovik/layout/store_files.h"
#include "tovik/sources/binding_store.h"
#include "tovik/sources/confinement.h"
#include "tovik/util/fs.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::ingestion {
namespace {

namespace stdfs = std::filesystem;
using util::fs::FolderPlace;
using util::fs::Overlap;

// The folder a code manifest records and whether it lists a file; nothing when it is missing,
// unreadable or names no folder. Read only: an unreadable manifest is its own ingest's to report
// and keep aside.
struct Recorded {
  FolderPlace folder;  // placed again: a link put in the folder's place since leads elsewhere now
  bool lists_files = false;
};

std::optional<Recorded> recorded(const stdfs::path& path) {
  manifest::CodeManifest read;
  try {
    read = manifest::decode_code_manifest(util::state_file::read_bytes(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!read.source) return std::nullopt;
  return Recorded{FolderPlace(*read.source), !read.files.empty()};
}

std::string code_collection(const config::Settings& settings, const std::string& project_id,
                            const std::string& environment) {
  return config::axis_collection(settings, config::axis_named("code"), project_id, environment);
}

std::optional<Recorded> recorded_code(const config::Settings& settings, const std::string& collection) {
  return recorded(settings.persist_dir / layout::code_manifest_name(collection));
}

// The documents a collection holds; none when it cannot tell.
std::optional<std::size_t> stored_documents(const config::Settings& settings, const std::string& collection) {
  try {
    return factory::stored_doc_ids(settings, collection).size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<config::ProjectRecord> registered(const config::Settings& settings) {
  return config::open_registry(settings.persist_dir).projects();
}

// One project's code folder and, for one an ingest read, its collection.
struct Candidate {
  CodeClaim claim;
  std::string collection{};
};

// Every project's code folders: the bound ones in binding order, then those its code ingests read
// (every environment, by project slug), then those its code runs going on read. A folder both
// bound and read is listed as each: either keeps it from other projects. Whether a read one still counts is asked of its collection only
// when it matters (CountedClaims), as counting reads the collection.
std::vector<Candidate> code_candidates(const config::Settings& settings,
                                       const std::vector<config::ProjectRecord>& records) {
  std::vector<Candidate> found;
  for (const auto& binding : sources::load_bindings(settings.persist_dir)) {
    if (const auto named = sources::named_folder(binding)) found.push_back({{binding.project, FolderPlace(*named)}});
  }
  for (const auto& record : records) {
    for (const auto& environment : record.environments) {
      std::string collection = code_collection(settings, record.id, environment);
      auto origin = recorded_code(settings, collection);
      if (!origin || !origin->lists_files) continue;
      found.push_back({{record.slug, std::move(origin->folder), false, environment}, std::move(collection)});
    }
  }
  for (auto& run : running_code(settings.persist_dir)) {
    found.push_back({{std::move(run.project), FolderPlace(run.folder), false, std::move(run.environment), std::nullopt,
                      true}});
  }
  return found;
}

// The candidates, with each read folder counted as a project's while its collection holds
// documents or cannot tell, each collection counted once.
class CountedClaims {
 public:
  CountedClaims(const config::Settings& settings, std::vector<Candidate> candidates)
      : settings_(settings), candidates_(std::move(candidates)) {}

  std::vector<Candidate>& all() { return candidates_; }

  bool counts(Candidate& one) {
    if (one.claim.bound || one.claim.running) return true;
    auto [at, fresh] = documents_.try_emplace(one.collection);
    if (fresh) at->second = stored_documents(settings_, one.collection);
    one.claim.documents = at->second;
    return !at->second || *at->second > 0;
  }

 private:
  const config::Settings& settings_;
  std::vector<Candidate> candidates_;
  std::map<std::string, std::optional<std::size_t>> documents_;
};

// Whether `folder` lies in one of `project`'s own folders under the binding roots, <root>/<project>.
bool in_project_folder(const std::vector<stdfs::path>& roots, const std::string& project, const stdfs::path& folder) {
  try {
    const auto folders = sources::project_folders(roots, project);
    return std::any_of(folders.begin(), folders.end(),
                       [&](const stdfs::path& own) { return util::fs::is_within(own, folder); });
  } catch (const sources::BindingRefused&) {
    return false;  // a slug that cannot own a folder under a root
  }
}

// Who owns an overlap between two projects' folders made before overlaps were refused.
class Ownership {
 public:
  Ownership(const config::Settings& settings, const std::vector<config::ProjectRecord>& records)
      : roots_(sources::binding_roots(settings)), records_(records) {}

  // Whether `mine` owns its overlap with `theirs`: the one that lies in its own project's folder
  // under a binding root, as the server's layout gives it; else the one that holds the other,
  // which came first wherever the ingest refused a folder holding another project's; else (one
  // folder) the project registered first.
  bool owns(const CodeClaim& mine, const CodeClaim& theirs) const {
    const bool mine_named = in_own_folder(mine);
    if (mine_named != in_own_folder(theirs)) return mine_named;
    const auto found = util::fs::overlap(mine.folder, theirs.folder);
    if (found && found->relation == Overlap::Holds) return true;
    if (found && found->relation == Overlap::LiesIn) return false;
    return registered_before(mine.project, theirs.project);
  }

 private:
  bool in_own_folder(const CodeClaim& claim) const {
    return in_project_folder(roots_, claim.project, claim.folder.path());
  }

  // Registered earlier (by creation stamp, then id); a project only bound, never ingested, is
  // not registered and comes after those that are.
  bool registered_before(const std::string& one, const std::string& other) const {
    const auto rank = [this](const std::string& slug) {
      const auto found = std::find_if(records_.begin(), records_.end(),
                                      [&](const config::ProjectRecord& record) { return record.slug == slug; });
      return found == records_.end() ? std::tuple(1, std::string(), slug) : std::tuple(0, found->created + found->id, slug);
    };
    return rank(one) < rank(other);
  }

  std::vector<stdfs::path> roots_;
  const std::vector<config::ProjectRecord>& records_;
};

std::vector<Overlapping> overlaps_of(const config::Settings& settings, const stdfs::path& folder,
                                     const std::string& project, bool refused_only) {
  const auto records = registered(settings);
  CountedClaims claims(settings, code_candidates(settings, records));
  const Ownership ownership(settings, records);
  const FolderPlace place(folder);
  std::vector<Overlapping> found;
  for (auto& theirs : claims.all()) {
    if (theirs.claim.project == project) continue;
    const auto overlap = util::fs::overlap(place, theirs.claim.folder);
    if (!overlap || !claims.counts(theirs)) continue;
    // An overlap that stood already is refused only to the project that does not own it.
    const bool owned = refused_only && std::any_of(claims.all().begin(), claims.all().end(), [&](Candidate& mine) {
                         return mine.claim.project == project && util::fs::overlap(mine.claim.folder, theirs.claim.folder) &&
                                claims.counts(mine) && ownership.owns(mine.claim, theirs.claim);
                       });
    if (!owned) found.push_back({theirs.claim, *overlap});
  }
  return found;
}

enum class ClaimKind { Bound, Ingested, Running };

ClaimKind kind_of(const CodeClaim& claim) {
  if (claim.bound) return ClaimKind::Bound;
  return claim.running ? ClaimKind::Running : ClaimKind::Ingested;
}

std::string listing(const std::vector<Overlapping>& found, Overlap relation, ClaimKind kind) {
  std::vector<std::string> parts;
  for (const auto& one : found) {
    if (one.found.relation != relation || kind_of(one.claim) != kind) continue;
    const std::string item = one.claim.project + " (" + one.claim.folder.path().string() +
                             (one.found.by_name ? "" : ", by another name") + ")";
    if (std::find(parts.begin(), parts.end(), item) == parts.end()) parts.push_back(item);
  }
  return util::text::join(parts, ", ");
}

// What would make `one` (another project's folder) go: its binding moved or removed, or the
// documents its ingest left removed.
std::string what_frees(const Overlapping& one) {
  const std::string& project = one.claim.project;
  if (one.claim.bound) {
    return project + "'s code binding no longer reads " + one.claim.folder.path().string() +
           " (linked to another folder, or removed with tovik-ingest unlink --project " + project + " --kind code)";
  }
  if (one.claim.running) {
    return project + "'s code run of " + one.claim.folder.path().string() + " in " + one.claim.environment +
           ", going on now, has ended without storing documents from there";
  }
  const std::string count = one.claim.documents ? std::to_string(*one.claim.documents) + " " : "";
  return project + "'s " + count + "code document(s) in " + one.claim.environment + " read from " +
         one.claim.folder.path().string() + " are gone";
}

bool is_folder(const stdfs::path& folder) {
  std::error_code ec;
  return stdfs::is_directory(folder, ec);
}

}  // namespace

std::vector<Overlapping> overlapping_code(const config::Settings& settings, const stdfs::path& folder,
                                          const std::string& project) {
  return overlaps_of(settings, folder, project, false);
}

std::vector<Overlapping> refused_overlaps(const config::Settings& settings, const stdfs::path& folder,
                                          const std::string& project) {
  return overlaps_of(settings, folder, project, true);
}

CodeRunCheck begin_code_run(const config::Settings& settings, const stdfs::path& folder) {
  const auto exclusive = lock_code_folders(settings.persist_dir);
  CodeRunCheck check{refused_overlaps(settings, folder, settings.project), std::nullopt};
  if (check.refused.empty()) {
    check.record.emplace(settings.persist_dir, RunningCode{settings.project, settings.environment, folder});
  }
  return check;
}

std::string overlaps_text(const std::vector<Overlapping>& found) {
  struct Group {
    Overlap relation;
    ClaimKind kind;
    const char* words;
  };
  using enum ClaimKind;
  static constexpr Group kGroups[] = {
      {Overlap::Same, Bound, "is one of the bound folders of other projects: "},
      {Overlap::Same, Ingested, "is one of the folders other projects' code was ingested from: "},
      {Overlap::Same, Running, "is one of the folders other projects' code is being ingested from now: "},
      {Overlap::Holds, Bound, "holds the bound folders of other projects: "},
      {Overlap::Holds, Ingested, "holds the folders other projects' code was ingested from: "},
      {Overlap::Holds, Running, "holds the folders other projects' code is being ingested from now: "},
      {Overlap::LiesIn, Bound, "lies in one of the bound folders of other projects: "},
      {Overlap::LiesIn, Ingested, "lies in one of the folders other projects' code was ingested from: "},
      {Overlap::LiesIn, Running, "lies in one of the folders other projects' code is being ingested from now: "},
  };
  std::vector<std::string> parts;
  for (const auto& group : kGroups) {
    const std::string listed = listing(found, group.relation, group.kind);
    if (!listed.empty()) parts.push_back(group.words + listed);
  }
  return util::text::join(parts, "; and ");
}

std::string refusal_remedy(const config::Settings& settings, const std::string& project, const stdfs::path& folder,
                           const std::vector<Overlapping>& found) {
  const std::string own = own_code_folder(settings, project, folder);
  if (!own.empty()) {
    std::string text = "Ingest the project's own folder (tovik-ingest code --project " + project + " --path " + own + ")";
    if (in_project_folder(sources::binding_roots(settings), project, own)) {
      text += " or bind it (tovik-ingest link-code --project " + project + " --path " + own + ")";
    }
    return text + ".";
  }
  std::vector<std::string> frees;
  for (const auto& one : found) {
    std::string line = what_frees(one);
    if (std::find(frees.begin(), frees.end(), line) == frees.end()) frees.push_back(std::move(line));
  }
  return "Project " + util::text::py_repr(project) +
         " has no other folder of its own known here that no other project's code overlaps; this one is free for "
         "it once " + util::text::join(frees, ", and ") + ".";
}

std::optional<sources::SourceBinding> put_binding_unless_overlapping(const config::Settings& settings,
                                                                     sources::SourceBinding& binding) {
  const auto exclusive = lock_code_folders(settings.persist_dir);
  const auto named = sources::named_folder(binding);
  if (!named) return sources::put_binding(settings.persist_dir, binding);
  const stdfs::path folder = FolderPlace(*named).path();
  const auto refused = refused_overlaps(settings, folder, binding.project);
  if (refused.empty()) return sources::put_binding(settings.persist_dir, binding);
  throw sources::BindingRefused("Refusing to bind " + folder.string() + " as the code of project " +
                                util::text::py_repr(binding.project) + ": it " + overlaps_text(refused) +
                                ". Nothing was bound. " + refusal_remedy(settings, binding.project, folder, refused));
}

std::optional<HeldCode> held_code(const config::Settings& settings, const std::string& project,
                                  const std::string& environment) {
  const auto record = config::open_registry(settings.persist_dir).get(project);
  if (!record) return std::nullopt;
  const std::string collection = code_collection(settings, record->id, environment);
  const auto origin = recorded_code(settings, collection);
  if (!origin) return std::nullopt;
  const auto documents = stored_documents(settings, collection);
  if (!documents) return std::nullopt;  // the collection's own commands report it
  return HeldCode{project, environment, origin->folder.path(), *documents};
}

std::string own_code_folder(const config::Settings& settings, const std::string& project,
                            const stdfs::path& other_than) {
  std::vector<stdfs::path> candidates;
  if (const auto binding = sources::get_binding(settings.persist_dir, project, "code")) {
    if (const auto named = sources::named_folder(*binding)) candidates.push_back(FolderPlace(*named).path());
  }
  if (const auto record = config::open_registry(settings.persist_dir).get(project)) {
    // The environment run now first: its folder is the one the person knows.
    std::vector<std::string> environments = record->environments;
    std::stable_partition(environments.begin(), environments.end(),
                          [&](const std::string& one) { return one == settings.environment; });
    for (const auto& environment : environments) {
      const auto origin = recorded_code(settings, code_collection(settings, record->id, environment));
      if (origin && origin->lists_files) candidates.push_back(origin->folder.path());
    }
  }
  try {
    for (auto& folder : sources::project_folders(sources::binding_roots(settings), project)) {
      candidates.push_back(std::move(folder));
    }
  } catch (const sources::BindingRefused&) {
    // A slug that cannot own a folder under a root has only its binding's and its ingests'.
  }
  const std::optional<FolderPlace> refused =
      other_than.empty() ? std::nullopt : std::optional<FolderPlace>(FolderPlace(other_than));
  for (const auto& folder : candidates) {
    if (!is_folder(folder)) continue;  // only one that is there to be read
    if (refused) {
      const auto found = util::fs::overlap(FolderPlace(folder), *refused);
      if (found && found->relation != Overlap::LiesIn) continue;  // never the folder refused or one above it
    }
    if (refused_overlaps(settings, folder, project).empty()) return folder.string();
  }
  return "";
}

std::string held_code_text(const config::Settings& settings, const HeldCode& held, const std::string& where) {
  const std::string own = own_code_folder(settings, held.project, held.folder);
  const std::string text = "Project " + util::text::py_repr(held.project) + " still holds " +
                           std::to_string(held.documents) + " code document(s) in " + held.environment +
                           " read from " + held.folder.string() + where;
  if (own.empty()) {
    return text + "; with no folder of its own known here, the server's flush_axis of code, called as project " +
           util::text::py_repr(held.project) + " in " + held.environment + ", removes them";
  }
  return text + "; a run of its own folder removes them when confirmed: tovik-ingest code --project " +
         held.project + " --env " + held.environment + " --path " + own + " --yes";
}

std::vector<std::string> others_code_in(const config::Settings& settings, const std::string& bound,
                                        const std::string& project) {
  std::vector<std::string> lines;
  if (bound.empty()) return lines;
  const FolderPlace folder(bound);
  for (const auto& one : overlapping_code(settings, folder.path(), project)) {
    std::string where;
    switch (one.found.relation) {
      case Overlap::Same:
        where = ", the folder bound now";
        break;
      case Overlap::Holds:
        where = ", inside " + folder.path().string();
        break;
      case Overlap::LiesIn:
        where = ", which holds " + folder.path().string();
        break;
    }
    const std::string& other = one.claim.project;
    if (one.claim.running) continue;  // what it stores is named once it has
    if (one.claim.bound) {
      lines.push_back("The code binding of project " + util::text::py_repr(other) + " reads " +
                      one.claim.folder.path().string() + where + ", so its syncs are refused until it is linked to "
                      "another folder or removed (tovik-ingest unlink --project " + other + " --kind code)");
      continue;
    }
    const auto held = held_code(settings, other, one.claim.environment);
    if (held && held->documents > 0) {
      lines.push_back(held_code_text(settings, *held, where + ", so its runs of that folder are refused"));
    }
  }
  return lines;
}

}  // namespace tovik::ingestion

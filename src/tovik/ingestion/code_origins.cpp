#include "tovik/ingestion/code_origins.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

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
#include "tovik/util/time.h"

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

constexpr const char* kOriginFolder = "source_folder";
constexpr const char* kOriginIdentity = "source_identity";
constexpr const char* kOriginSince = "source_since";

// A time stamp that compares as text with the others: "%Y-%m-%dT%H:%M:%S.ffffffZ".
std::string comparable_stamp(std::string stamp) {
  if (stamp.size() == 20 && stamp.back() == 'Z') stamp.insert(19, ".000000");
  return stamp;
}

std::string stamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string stamp = util::time::utc_stamp(now);
  std::string fraction = std::to_string(micros);
  stamp.insert(19, "." + std::string(6 - fraction.size(), '0') + fraction);
  return stamp;
}

std::string text_member(const core::Metadata& metadata, const char* key) {
  const auto found = metadata.find(key);
  return found != metadata.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What one collection's stored documents say of where they were read from: each folder with the
// ids read from it and since when, and the ids that say nothing (stored before documents did).
struct StoredOrigin {
  std::string folder;
  std::string identity;
  std::string since;
  std::set<std::string> ids;
};
struct StoredCode {
  std::vector<StoredOrigin> origins;
  std::set<std::string> unmarked;
};

StoredCode stored_code(const config::Settings& settings, const std::string& collection) {
  StoredCode found;
  std::map<std::pair<std::string, std::string>, StoredOrigin> by_folder;
  factory::visit_stored_metadata(settings, collection, [&](const core::Metadata& metadata) {
    std::string id = text_member(metadata, "doc_id");
    std::string folder = text_member(metadata, kOriginFolder);
    if (folder.empty()) {
      found.unmarked.insert(std::move(id));
      return;
    }
    std::string identity = text_member(metadata, kOriginIdentity);
    auto& origin = by_folder[{folder, identity}];
    origin.folder = std::move(folder);
    origin.identity = std::move(identity);
    const std::string since = comparable_stamp(text_member(metadata, kOriginSince));
    if (origin.since.empty() || (!since.empty() && since < origin.since)) origin.since = since;
    origin.ids.insert(std::move(id));
  });
  for (auto& [key, origin] : by_folder) found.origins.push_back(std::move(origin));
  return found;
}

std::vector<config::ProjectRecord> registered(const config::Settings& settings) {
  return config::open_registry(settings.persist_dir).projects();
}

// One project's code folder and, for stored documents, since when they came from there and their
// ids (none for a binding or a run).
struct Candidate {
  CodeClaim claim;
  std::string since{};  // empty: no stored document says, so it came last
  std::shared_ptr<const std::set<std::string>> ids{};
  bool recorded_by_documents = false;  // the documents name the folder, not the manifest
};

// The candidates of one code collection: each folder its documents record, and the folder its
// manifest names for documents that record none (or for all, when they cannot be read), since
// the project was registered.
void stored_candidates(const config::Settings& settings, const config::ProjectRecord& record,
                       const std::string& environment, std::vector<Candidate>& found) {
  const std::string collection = code_collection(settings, record.id, environment);
  const auto unmarked = [&](std::optional<std::size_t> documents, std::shared_ptr<const std::set<std::string>> ids) {
    auto origin = recorded_code(settings, collection);
    if (!origin || !origin->lists_files) return;
    found.push_back({{record.slug, std::move(origin->folder), false, environment, documents},
                     comparable_stamp(record.created), std::move(ids)});
  };
  StoredCode stored;
  try {
    stored = stored_code(settings, collection);
  } catch (const std::exception&) {
    unmarked(std::nullopt, nullptr);  // cannot tell: its manifest's folder counts
    return;
  }
  for (auto& origin : stored.origins) {
    auto ids = std::make_shared<const std::set<std::string>>(std::move(origin.ids));
    found.push_back({{record.slug, FolderPlace::recorded(origin.folder, origin.identity), false, environment,
                      ids->size()},
                     std::move(origin.since), std::move(ids), true});
  }
  if (!stored.unmarked.empty()) {
    const std::size_t count = stored.unmarked.size();
    unmarked(count, std::make_shared<const std::set<std::string>>(std::move(stored.unmarked)));
  }
}

// Every project's code folders: the bound ones in binding order, then those its stored code
// documents were read from (every environment, by project slug), then those its code runs going
// on read. A folder both bound and read is listed as each: either keeps it from other projects; a
// bound one counts from when the project's documents came from it.
std::vector<Candidate> code_candidates(const config::Settings& settings,
                                       const std::vector<config::ProjectRecord>& records) {
  std::vector<Candidate> found;
  for (const auto& binding : sources::load_bindings(settings.persist_dir)) {
    if (const auto named = sources::named_folder(binding)) found.push_back({{binding.project, FolderPlace(*named)}});
  }
  const std::size_t bound = found.size();
  for (const auto& record : records) {
    for (const auto& environment : record.environments) stored_candidates(settings, record, environment, found);
  }
  for (std::size_t i = 0; i < bound; ++i) {
    for (std::size_t j = bound; j < found.size(); ++j) {
      const auto same = util::fs::overlap(found[i].claim.folder, found[j].claim.folder);
      if (found[j].claim.project != found[i].claim.project || !same || same->relation != Overlap::Same) continue;
      if (found[i].since.empty() || found[j].since < found[i].since) {
        found[i].since = found[j].since;
        found[i].ids = found[j].ids;
      }
    }
  }
  for (auto& run : running_code(settings.persist_dir)) {
    found.push_back({{std::move(run.project), FolderPlace(run.folder), false, std::move(run.environment), std::nullopt,
                      true}});
  }
  return found;
}

// Whether a claim keeps its folder from other projects: bound, running, or with stored documents
// (or a collection that cannot tell).
bool counts(const Candidate& one) {
  return one.claim.bound || one.claim.running || !one.claim.documents || *one.claim.documents > 0;
}

// Who owns an overlap that stands between two projects' folders: the one whose stored documents
// came from the files they share first.
class Ownership {
 public:
  explicit Ownership(const std::vector<config::ProjectRecord>& records) : records_(records) {}

  // Whether `mine` owns its overlap with `theirs`. One folder: the one whose documents came from it
  // first. One folder inside the other: the files they share are the inner folder's, so the inner
  // project owns them once its documents came from there, unless the outer project's documents
  // came from those very files (by name: a link or mount put there later brought none) first; when
  // neither holds documents from there, the one whose documents came first from its own folder.
  bool owns(const Candidate& mine, const Candidate& theirs) const {
    const auto found = util::fs::overlap(mine.claim.folder, theirs.claim.folder);
    if (!found) return false;
    switch (found->relation) {
      case Overlap::Same:
        return earlier(mine, theirs);
      case Overlap::Holds:
        return outer_owns(mine, theirs, found->by_name);
      case Overlap::LiesIn:
        return !outer_owns(theirs, mine, found->by_name);
    }
    return false;
  }

 private:
  bool outer_owns(const Candidate& outer, const Candidate& inner, bool by_name) const {
    if (by_name && read_inside(outer, inner) && (inner.since.empty() || earlier(outer, inner))) return true;
    if (!inner.since.empty()) return false;
    return earlier(outer, inner);
  }

  // Whether `outer` holds documents read from files inside `inner`'s folder, by its name.
  static bool read_inside(const Candidate& outer, const Candidate& inner) {
    if (!outer.ids || outer.since.empty()) return false;
    const std::string prefix =
        inner.claim.folder.path().lexically_relative(outer.claim.folder.path()).generic_string() + "/";
    const auto at = outer.ids->lower_bound(prefix);
    return at != outer.ids->end() && at->starts_with(prefix);
  }

  bool earlier(const Candidate& one, const Candidate& other) const {
    if (one.since.empty() != other.since.empty()) return !one.since.empty();
    if (one.since != other.since) return one.since < other.since;
    return registered_before(one.claim.project, other.claim.project);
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

  const std::vector<config::ProjectRecord>& records_;
};

// Every project's code folders as the store holds them now, read once for the checks of one step.
class Claims {
 public:
  explicit Claims(const config::Settings& settings)
      : records_(registered(settings)), candidates_(code_candidates(settings, records_)), ownership_(records_) {}

  // The folders of projects other than `project` that `folder` is, holds or lies in; with
  // `refused_only`, less those whose overlap with a folder of `project`'s own `project` owns.
  std::vector<Overlapping> overlaps(const stdfs::path& folder, const std::string& project, bool refused_only) const {
    const FolderPlace place(folder);
    std::vector<Overlapping> found;
    for (const auto& theirs : candidates_) {
      if (theirs.claim.project == project || !counts(theirs)) continue;
      const auto overlap = util::fs::overlap(place, theirs.claim.folder);
      if (!overlap) continue;
      const bool owned = refused_only && std::any_of(candidates_.begin(), candidates_.end(), [&](const Candidate& mine) {
                           return mine.claim.project == project && counts(mine) && ownership_.owns(mine, theirs);
                         });
      if (!owned) found.push_back({theirs.claim, *overlap});
    }
    return found;
  }

  // Since when `project`'s stored documents have come from `folder`: the earliest of those that
  // record it (however it is named now), else now.
  std::string since(const stdfs::path& folder, const std::string& project) const {
    const FolderPlace place(folder);
    std::string earliest;
    for (const auto& mine : candidates_) {
      if (mine.claim.project != project || mine.claim.bound || mine.claim.running || mine.since.empty()) continue;
      const auto same = util::fs::overlap(place, mine.claim.folder);
      if (same && same->relation == Overlap::Same && (earliest.empty() || mine.since < earliest)) earliest = mine.since;
    }
    return earliest.empty() ? stamp_now() : earliest;
  }

  // The folder `project`'s stored documents were read from when `folder` is it, as the documents
  // record it or under the name they record; none when no such documents are stored.
  std::optional<stdfs::path> stored_here(const stdfs::path& folder, const std::string& project) const {
    const FolderPlace place(folder);
    for (const auto& mine : candidates_) {
      if (mine.claim.project != project || mine.claim.bound || mine.claim.running || mine.since.empty()) continue;
      const auto same = [&](const FolderPlace& one) {
        const auto found = util::fs::overlap(place, one);
        return found && found->relation == Overlap::Same;
      };
      if (same(mine.claim.folder) || same(FolderPlace(mine.claim.folder.path()))) return mine.claim.folder.path();
    }
    return std::nullopt;
  }

  // The ids of `project`'s stored documents in `environment` that record another folder than
  // `origin`, or that folder's name with another identity.
  std::set<std::string> read_elsewhere(const std::string& project, const std::string& environment,
                                       const CodeOrigin& origin) const {
    std::set<std::string> found;
    for (const auto& mine : candidates_) {
      if (mine.claim.project != project || mine.claim.environment != environment || !mine.recorded_by_documents ||
          !mine.ids) {
        continue;
      }
      if (mine.claim.folder.path().string() == origin.folder && mine.claim.folder.identity_text() == origin.identity) {
        continue;
      }
      found.insert(mine.ids->begin(), mine.ids->end());
    }
    return found;
  }

 private:
  std::vector<config::ProjectRecord> records_;
  std::vector<Candidate> candidates_;
  Ownership ownership_;
};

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
  return Claims(settings).overlaps(folder, project, false);
}

std::vector<Overlapping> refused_overlaps(const config::Settings& settings, const stdfs::path& folder,
                                          const std::string& project) {
  return Claims(settings).overlaps(folder, project, true);
}

void mark_origin(core::Document& document, const CodeOrigin& origin) {
  if (!document.metadata.is_object()) document.metadata = core::empty_map();
  document.metadata[kOriginFolder] = origin.folder;
  document.metadata[kOriginIdentity] = origin.identity;
  document.metadata[kOriginSince] = origin.since;
}

std::string origin_member(const core::Metadata& metadata) {
  if (!metadata.is_object()) return "";
  for (const char* key : {kOriginFolder, kOriginIdentity, kOriginSince}) {
    if (metadata.contains(key)) return key;
  }
  return "";
}

CodeRunCheck begin_code_run(const config::Settings& settings, const stdfs::path& folder) {
  const auto exclusive = lock_code_folders(settings.persist_dir);
  const Claims claims(settings);
  CodeRunCheck check{claims.overlaps(folder, settings.project, true), std::nullopt};
  if (check.refused.empty()) {
    check.record.emplace(settings.persist_dir, RunningCode{settings.project, settings.environment, folder});
    const FolderPlace place(folder);
    check.origin = {place.path().string(), place.identity_text(), claims.since(folder, settings.project)};
    check.read_elsewhere = claims.read_elsewhere(settings.project, settings.environment, check.origin);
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
  if (const auto came = Claims(settings).stored_here(folder, project)) {
    // Another project's files came there later: nothing of either project's documents frees it.
    return "Project " + util::text::py_repr(project) + "'s code was read from " + came->string() +
           " before another project's folder came there by another name (a link or mount made since): undo that "
           "link or mount, or ingest a folder of its own with --path.";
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

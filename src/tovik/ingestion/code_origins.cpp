#include "tovik/ingestion/code_origins.h"

#include <algorithm>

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

// Absolute, links resolved as far as the path exists.
stdfs::path resolved(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
  return ec || out.empty() ? stdfs::absolute(path).lexically_normal() : out;
}

// The folder a code manifest records and whether it lists a file; nothing when it is missing,
// unreadable or names no folder. Read only: an unreadable manifest is its own ingest's to report
// and keep aside.
struct Recorded {
  stdfs::path folder;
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
  // Resolved again: a link put in the folder's place since leads elsewhere now.
  return Recorded{resolved(*read.source), !read.files.empty()};
}

std::string code_collection(const config::Settings& settings, const std::string& project_id,
                            const std::string& environment) {
  return config::axis_collection(settings, config::axis_named("code"), project_id, environment);
}

std::size_t stored_documents(const config::Settings& settings, const std::string& collection) {
  return factory::stored_doc_ids(settings, collection).size();
}

// The collection still holds documents, or cannot tell: counted either way, as a folder that may
// still be served.
bool holds_documents(const config::Settings& settings, const std::string& collection) {
  try {
    return stored_documents(settings, collection) > 0;
  } catch (const std::exception&) {
    return true;
  }
}

// `held` with the documents its collection holds; nothing when the collection cannot be read,
// which is its own commands' to report.
std::optional<HeldCode> counted(const config::Settings& settings, HeldCode held, const std::string& collection) {
  try {
    held.documents = stored_documents(settings, collection);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return held;
}

std::vector<config::ProjectRecord> registered(const config::Settings& settings) {
  return config::open_registry(settings.persist_dir).projects();
}

std::string listing(const std::vector<OthersFolder>& found, bool bound) {
  std::vector<std::string> parts;
  for (const auto& one : found) {
    if (one.bound == bound) parts.push_back(one.project + " (" + one.folder.string() + ")");
  }
  return util::text::join(parts, ", ");
}

}  // namespace

std::vector<OthersFolder> others_code_folders_within(const config::Settings& settings, const stdfs::path& folder,
                                                     const std::string& project) {
  std::vector<OthersFolder> found;
  for (auto& bound : sources::others_bound_folders_within(folder, project, settings.persist_dir)) {
    found.push_back({std::move(bound.project), std::move(bound.folder), true});
  }
  const auto listed = [&found](const std::string& slug, const stdfs::path& at) {
    return std::any_of(found.begin(), found.end(),
                       [&](const OthersFolder& one) { return one.project == slug && one.folder == at; });
  };
  for (const auto& record : registered(settings)) {
    if (record.slug == project) continue;
    for (const auto& environment : record.environments) {
      const std::string collection = code_collection(settings, record.id, environment);
      const auto origin = recorded(settings.persist_dir / layout::code_manifest_name(collection));
      if (!origin || !origin->lists_files || !util::fs::is_within(folder, origin->folder)) continue;
      if (listed(record.slug, origin->folder) || !holds_documents(settings, collection)) continue;
      found.push_back({record.slug, origin->folder, false});
    }
  }
  return found;
}

std::string others_folders_text(const std::vector<OthersFolder>& found) {
  const std::string bound = listing(found, true);
  const std::string ingested = listing(found, false);
  std::string text;
  if (!bound.empty()) text = "the bound folders of other projects: " + bound;
  if (!ingested.empty()) {
    text += (text.empty() ? "" : "; and ") + std::string("the folders other projects' code was ingested from: ") +
            ingested;
  }
  return text;
}

std::optional<HeldCode> held_code(const config::Settings& settings, const std::string& project,
                                  const std::string& environment) {
  const auto record = config::open_registry(settings.persist_dir).get(project);
  if (!record) return std::nullopt;
  const std::string collection = code_collection(settings, record->id, environment);
  const auto origin = recorded(settings.persist_dir / layout::code_manifest_name(collection));
  if (!origin) return std::nullopt;
  return counted(settings, {project, environment, origin->folder}, collection);
}

std::string own_code_folder(const config::Settings& settings, const std::string& project,
                            const stdfs::path& other_than) {
  std::vector<stdfs::path> candidates;
  if (const auto binding = sources::get_binding(settings.persist_dir, project, "code")) {
    if (const auto named = sources::named_folder(*binding)) candidates.push_back(resolved(*named));
  }
  try {
    for (auto& folder : sources::project_folders(sources::binding_roots(settings), project)) {
      candidates.push_back(std::move(folder));
    }
  } catch (const sources::BindingRefused&) {
    // A slug that cannot own a folder under a root has only its binding's.
  }
  for (const auto& folder : candidates) {
    std::error_code ec;
    // Never the folder refused or one above it, and only one that is there to be read.
    if (!other_than.empty() && util::fs::is_within(folder, other_than)) continue;
    if (!stdfs::is_directory(folder, ec)) continue;
    if (others_code_folders_within(settings, folder, project).empty()) return folder.string();
  }
  return "";
}

std::string held_code_text(const config::Settings& settings, const HeldCode& held, const std::string& where) {
  const std::string own = own_code_folder(settings, held.project, held.folder);
  return "Project " + util::text::py_repr(held.project) + " still holds " + std::to_string(held.documents) +
         " code document(s) in " + held.environment + " read from " + held.folder.string() + where +
         "; a run of its own folder removes them when confirmed: tovik-ingest code --project " + held.project +
         " --env " + held.environment + " --path " + (own.empty() ? "<its own folder>" : own) + " --yes";
}

std::vector<std::string> others_code_in(const config::Settings& settings, const std::string& bound,
                                        const std::string& project) {
  std::vector<std::string> lines;
  if (bound.empty()) return lines;
  const stdfs::path folder = resolved(bound);
  const std::string refused = ", whose syncs are refused until they are gone";
  for (const auto& record : registered(settings)) {
    if (record.slug == project) continue;
    for (const auto& environment : record.environments) {
      const std::string collection = code_collection(settings, record.id, environment);
      const auto origin = recorded(settings.persist_dir / layout::code_manifest_name(collection));
      if (!origin) continue;
      std::string where;
      if (origin->folder == folder) {
        where = ", the folder bound now" + refused;
      } else if (util::fs::is_within(origin->folder, folder)) {
        where = ", which holds " + folder.string();
      } else if (util::fs::is_within(folder, origin->folder)) {
        where = ", inside " + folder.string() + refused;
      } else {
        continue;
      }
      const auto held = counted(settings, {record.slug, environment, origin->folder}, collection);
      if (held && held->documents > 0) lines.push_back(held_code_text(settings, *held, where));
    }
  }
  return lines;
}

}  // namespace tovik::ingestion

#include "tovik/config/home_store.h"

#include <exception>
#include <system_error>
#include <utility>

#include "tovik/config/env_file.h"
#include "tovik/config/paths.h"
#include "tovik/config/registry.h"
#include "tovik/config/registry_merge.h"
#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::config {
namespace fs = std::filesystem;
namespace text = util::text;

namespace {

// Links and ".." resolved as far as the folders exist, so that two spellings
// of one folder compare equal (a home reached through a link, for one).
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path : out;
}

// The assignment of the store in `env_file` that the settings loader reads:
// the first one of the name, compared without regard to case.
std::optional<DotenvAssignment> store_assignment(const fs::path& env_file) {
  const std::string name = text::ascii_lower(PERSIST_ENV);
  for (DotenvAssignment& entry : read_assignments(env_file)) {
    if (text::ascii_lower(entry.name) == name) return std::move(entry);
  }
  return std::nullopt;
}

// Where the record leads and what the home holds.
std::string situation(const StrayStoreRecord& record) {
  return "outside this home " + record.home.string() + ", which holds a store of its own at " +
         record.own_store.string() + " (copied or moved home?): line " + std::to_string(record.line) + " of " +
         record.env_file.string() + " reads " + record.assignment + ".";
}

// The ways out: point the home at its own store, or let it use the other. Removing the home's
// own store is offered only while the other holds a registry with every project of the own one:
// otherwise it would delete the only copy of those projects.
std::string ways_out(const StrayStoreRecord& record, std::string_view use_other) {
  const std::string own = record.own_store.string();
  const std::string recorded = record.recorded.string();
  const std::string use_own = "use " + own + ", change that line to " + std::string(PERSIST_ENV) + "=" + own;
  switch (record.recorded_holds) {
    case RecordedStore::Missing:
      return " " + recorded + " does not exist: to " + use_own + ".";
    case RecordedStore::NoRegistry:
      return " " + recorded + " holds no registry (" + layout::registry_file({}).string() + "): to " + use_own + ".";
    case RecordedStore::HoldsRegistry:
      break;
  }
  if (!record.only_in_own) {
    return " The registries of " + own + " and " + recorded + " cannot both be read, so " + own +
           " may hold projects that " + recorded + " does not: to " + use_own + ".";
  }
  if (!record.only_in_own->empty()) {
    std::vector<std::string> slugs;
    for (const std::string& slug : *record.only_in_own) slugs.push_back(text::py_repr(slug));
    return " " + own + " holds projects that " + recorded + " does not (" + text::join(slugs, ", ") + "): to " +
           use_own + ".";
  }
  return " To " + use_own + "; to " + std::string(use_other) + " " + recorded + ", remove the folder " + own + ".";
}

// The slugs of the projects of `own` that the registry of `recorded` lacks; nullopt when either
// cannot be read.
std::optional<std::vector<std::string>> projects_only_in(const fs::path& own, const fs::path& recorded) {
  try {
    std::vector<std::string> slugs;
    for (const ProjectRecord& record :
         projects_not_held(ProjectRegistry(own).load().projects(), ProjectRegistry(recorded).load().projects())) {
      slugs.push_back(record.slug);
    }
    return slugs;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RecordedStore what_is_held(const fs::path& store) {
  std::error_code ec;
  if (fs::exists(layout::registry_file(store), ec)) return RecordedStore::HoldsRegistry;
  return fs::exists(store, ec) ? RecordedStore::NoRegistry : RecordedStore::Missing;
}

}  // namespace

std::optional<StrayStoreRecord> stray_store_record(const fs::path& store_in_use) {
  const fs::path home = tovik_home();
  const fs::path own_store = layout::home_store_dir(home);
  std::error_code ec;
  if (!fs::is_directory(own_store, ec)) return std::nullopt;
  const fs::path env_file = layout::home_env_file(home);
  const std::optional<DotenvAssignment> entry = store_assignment(env_file);
  if (!entry) return std::nullopt;
  const std::optional<fs::path> recorded = path_from_text(entry->value);
  const std::optional<fs::path> in_use = path_from_text(store_in_use.native());
  if (!recorded || !in_use) return std::nullopt;
  const fs::path store = resolved(*recorded);
  if (resolved(*in_use) != store) return std::nullopt;  // the record does not decide the store
  if (util::fs::is_within(resolved(home), store)) return std::nullopt;
  const RecordedStore holds = what_is_held(store);
  return StrayStoreRecord{.home = home,
                          .env_file = env_file,
                          .line = entry->line,
                          .assignment = entry->name + "=" + entry->value,
                          .recorded = *recorded,
                          .own_store = own_store,
                          .recorded_holds = holds,
                          .only_in_own = holds == RecordedStore::HoldsRegistry
                                             ? projects_only_in(own_store, store)
                                             : std::vector<std::string>{}};
}

std::string stray_store_warning(const StrayStoreRecord& record) {
  return "The store in use, " + record.recorded.string() + ", lies " + situation(record) +
         ways_out(record, "keep using");
}

std::string stray_store_refusal(const StrayStoreRecord& record, std::string_view command) {
  return std::string(command) + " refused: it would act on " + record.recorded.string() + ", " + situation(record) +
         ways_out(record, "act on");
}

}  // namespace tovik::config

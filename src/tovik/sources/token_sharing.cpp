#include "tovik/sources/token_sharing.h"

#include <set>

#include "tovik/config/registry.h"
#include "tovik/sources/confinement.h"
#include "tovik/sources/sync.h"
#include "tovik/util/text.h"

namespace tovik::sources {
namespace {

const DevopsConnector kDevops;

std::optional<SharedToken> sharing(const std::set<std::string>& known, const std::string& project) {
  SharedToken shared{.project = project, .variable = kDevops.pat_env(project), .others = {}};
  for (const std::string& other : known) {
    if (other != project && kDevops.pat_env(other) == shared.variable) shared.others.push_back(other);
  }
  if (shared.others.empty()) return std::nullopt;
  return shared;
}

std::set<std::string> bound_projects(const std::filesystem::path& persist_dir) {
  std::set<std::string> projects;
  for (const SourceBinding& binding : load_bindings(persist_dir)) projects.insert(binding.project);
  return projects;
}

}  // namespace

std::string SharedToken::message() const {
  std::vector<std::string> quoted;
  for (const std::string& other : others) quoted.push_back(util::text::py_repr(other));
  return "project " + util::text::py_repr(project) + " shares the DevOps token variable " + variable + " with " +
         (others.size() == 1 ? "project " : "projects ") + util::text::join(quoted, ", ") +
         ": whose token it holds cannot be told, so DevOps bindings, syncs and board writes of these projects are "
         "refused until only one of them maps to it (rename the others with tovik-admin rename-project, then review the "
         "grant rows naming the old or the new slugs with tovik-authz: grants name projects by slug).";
}

std::optional<SharedToken> shared_devops_token(const config::ProjectRegistry& registry, const std::string& project) {
  std::set<std::string> known = bound_projects(registry.persist_dir());
  for (const config::ProjectRecord& record : registry.projects()) known.insert(record.slug);
  return sharing(known, project);
}

std::optional<SharedToken> shared_devops_token(const std::filesystem::path& persist_dir, const std::string& project) {
  return shared_devops_token(config::open_registry(persist_dir), project);
}

void refuse_shared_token(const std::filesystem::path& persist_dir, const SourceBinding& binding) {
  if (binding.kind != kDevops.kind()) return;
  std::optional<SharedToken> shared;
  try {
    shared = shared_devops_token(persist_dir, binding.project);
  } catch (const config::RegistryError& error) {
    throw BindingRefused("cannot tell whether another project shares the DevOps token variable " +
                         kDevops.pat_env(binding.project) + " of project " + util::text::py_repr(binding.project) +
                         ", so it is not used: " + error.what());
  }
  if (shared) throw BindingRefused(shared->message());
}

}  // namespace tovik::sources

#pragma once
// A project's DevOps token is read from a variable named after its slug (DevopsConnector::pat_env),
// and slugs that differ only in punctuation ("acme" and "acme-", "team-a" and "team--a") name the
// same variable. Whose token such a variable holds cannot be told, so it serves none of them: no
// DevOps binding is recorded, synced or written to for a project while another project of the store
// maps to its variable.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovik/sources/binding_store.h"

namespace tovik::config {
class ProjectRegistry;
}

namespace tovik::sources {

// One project's token variable and the other projects that map to it too.
struct SharedToken {
  std::string project;
  std::string variable;
  std::vector<std::string> others;  // sorted

  // One line naming the projects and the variable (never a value) and what is refused.
  std::string message() const;
};

// The other projects of the store that map to `project`'s DevOps token variable, or nullopt when
// none does. The store knows a project when its registry holds it or it has a source binding.
std::optional<SharedToken> shared_devops_token(const config::ProjectRegistry& registry, const std::string& project);
// The same for the store at `persist_dir`; throws config::RegistryError when its registry cannot be read.
std::optional<SharedToken> shared_devops_token(const std::filesystem::path& persist_dir, const std::string& project);

// Throws BindingRefused when `binding` is a DevOps binding whose token variable another project of
// the store maps to, or when the registry that would tell cannot be read. Other kinds pass.
void refuse_shared_token(const std::filesystem::path& persist_dir, const SourceBinding& binding);

}  // namespace tovik::sources

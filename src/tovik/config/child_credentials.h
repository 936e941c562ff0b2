#pragma once
// What a child process gets back of this process's credentials. Every child (external programs
// and this system's own commands alike) starts from this process's environment without any
// credential (util::process, util::credentials::is_withheld); it gets back by name those its own
// job signs in with, and nothing else.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik::config {

// The credentials one child's job uses; everything else is withheld.
struct ChildCredentials {
  // The language-model tokens and keys: a run that calls a model through a runner.
  bool model_tokens = false;
  // GH_TOKEN and GITHUB_TOKEN alone: the GitHub sign-in of the Copilot command-line tool.
  bool github_sign_in = false;
  // The snapshot store's connection string: a writer that publishes snapshots with it.
  bool snapshot_store = false;
  // The server's Azure identity: a writer that signs in to the snapshot store's account with it
  // (TOVIK_SNAPSHOT_ACCOUNT_URL comes back too where its signature withheld it).
  bool azure_identity = false;
  // The one DevOps token variable the job uses ("" for none).
  std::string devops_token_variable{};
};

// The credentials of a child that writes this store, and so publishes its snapshots and holds their
// leases: what the snapshot settings of this process's environment sign in to blob storage with
// (TOVIK_SNAPSHOT_ENABLED, then TOVIK_SNAPSHOT_CONNECTION_STRING, else TOVIK_SNAPSHOT_ACCOUNT_URL
// with the Azure identity, as the snapshot layer reads them); nothing while snapshots are off.
ChildCredentials writer_credentials();

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The variables, with their values, that a child's environment gets back of the credentials it
// starts without: those `keeps` names that this process holds.
EnvChanges child_environment(const ChildCredentials& keeps);

}  // namespace tovik::config

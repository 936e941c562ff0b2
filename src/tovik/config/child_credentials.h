#pragma once
// What a child process may hold of this process's credentials, and how what it says comes back.
// Every child (external programs and this system's own commands alike) starts from this process's
// environment without any variable of SERVER_CREDENTIAL_VARIABLES or any DevOps token, except
// those its own job signs in with; every line it writes is masked before it is logged or passed on.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik::util::process {
struct RunOptions;
}

namespace tovik::config {

// The credentials one child's job uses; everything else is withheld.
struct ChildCredentials {
  // The language-model tokens and keys: a run that calls a model through a runner.
  bool model_tokens = false;
  // GH_TOKEN and GITHUB_TOKEN alone: the GitHub sign-in of the Copilot command-line tool.
  bool github_sign_in = false;
  // The snapshot store's connection string: a writer that publishes snapshots with it.
  bool snapshot_store = false;
  // The server's Azure identity: a writer that signs in to the snapshot store's account with it.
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

// The changes to this process's environment (each a removal) that leave a child only what `keeps`
// names: every other variable of SERVER_CREDENTIAL_VARIABLES, set or not, and every other DevOps
// token this process holds.
EnvChanges child_environment(const ChildCredentials& keeps = {});

// Captures the child's standard output and error and writes each line on to this process's own
// stream of the same kind as it arrives, with every credential this process knows masked (in place
// of the child writing to them itself).
void pass_output_on_masked(util::process::RunOptions& options);

}  // namespace tovik::config

#pragma once
// Source connectors and the one executor that syncs a binding: the
// connector's export brings the source into a folder, then the ingest command
// line of this installation ingests that folder as a child process (with the
// graph step off), and the binding's last run is stamped after a success.
// Failures of the children come back as exit codes, never as exceptions.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/sources/binding_store.h"

namespace tovik::sources {

inline constexpr int DEFAULT_SYNC_TIMEOUT = 600;
// Exit codes of the executor beyond a child's own status.
inline constexpr int EXIT_EXPORTER_MISSING = 2;
inline constexpr int EXIT_NO_FOLDER = 2;  // a code binding that names no folder
// A folder outside the project's folders, missing, a link or replaced since the last sync, an
// organisation URL off the server's DevOps host, a DevOps token variable another project maps to
// too, a DevOps mirror that would mix projects, or a folder the ingest refuses (it holds other
// projects' bound folders): nothing is ingested.
inline constexpr int EXIT_BINDING_REFUSED = 2;
inline constexpr int EXIT_NO_CONNECTOR = 3;
inline constexpr int EXIT_SYNC_BUSY = 75;  // another sync of the same binding is running
inline constexpr int EXIT_TIMEOUT = 124;
inline constexpr int EXIT_CANNOT_LAUNCH = 127;

// Set for the ingest child of a sync: no person watches the run. A run that then stops for a
// --yes it did not get (it removes nothing unconfirmed) ends with EXIT_AWAITS_CONFIRMATION in
// place of its usual 1, which sync_binding turns back into 1 after noting it.
inline constexpr const char* UNATTENDED_VARIABLE = "TOVIK_UNATTENDED";
inline constexpr int EXIT_AWAITS_CONFIRMATION = 78;
// Likewise, a run that refuses the folder it was given (one overlapping another project's code
// folder) ends with EXIT_FOLDER_REFUSED in place of its usual 1, which sync_binding reports as
// a refusal of the binding.
inline constexpr int EXIT_FOLDER_REFUSED = 77;

// What one sync (or one of its children) gave: its exit code, whether it stopped until a person
// confirms what the ingest would remove or was refused as the binding stands (which no retry can
// change), and why it failed.
struct SyncOutcome {
  // A bare exit code: an outcome that trying again may change.
  SyncOutcome(int code, bool awaits_confirmation = false, std::string reason = {})
      : code(code), awaits_confirmation(awaits_confirmation), reason(std::move(reason)) {}
  // A failure with its reason.
  static SyncOutcome failed(int code, std::string reason) { return SyncOutcome(code, false, std::move(reason)); }
  // The binding refused as it stands (EXIT_BINDING_REFUSED): until a person changes the binding
  // or its folder, every sync of it is refused the same way.
  static SyncOutcome binding_refused(std::string reason) {
    SyncOutcome outcome = failed(EXIT_BINDING_REFUSED, std::move(reason));
    outcome.refused = true;
    return outcome;
  }
  int code;
  bool awaits_confirmation;
  bool refused = false;
  // Why it failed, in one line; empty after a success.
  std::string reason;
};

using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Asked while a sync's children run: true ends them at once (the owner is
// shutting down). An empty check never cancels.
using CancelCheck = std::function<bool()>;

// One kind of external source.
class SourceConnector {
 public:
  virtual ~SourceConnector() = default;
  // The binding kind served, also the connector's key in the registry.
  virtual std::string kind() const = 0;
  // The tovik-ingest sub-command that ingests the exported folder.
  virtual std::string axis() const = 0;
  // Whether the ingest runs with an agentic reader.
  virtual bool agentic() const = 0;
  // The environment variable holding the project's credential; "" for none.
  virtual std::string pat_env(const std::string& project) const = 0;
  // The folder the ingest of `binding` into environment `env_name` reads, once the export ran;
  // nullopt when the config names none. Throws BindingRefused when no folder may be read.
  virtual std::optional<std::filesystem::path> ingest_path(const std::filesystem::path& persist_dir,
                                                           const SourceBinding& binding,
                                                           const std::string& env_name) const = 0;
  // Brings the source of `project` for environment `env_name` into the folder ingest_path()
  // reads; code 0 on success, else an exit code and its reason. (Not `export`: that is a keyword
  // in C++.)
  virtual SyncOutcome export_source(const nlohmann::json& config, const std::filesystem::path& persist_dir,
                            const std::string& project, const std::string& env_name, int timeout,
                            const CancelCheck& cancelled = {}) const = 0;
};

// Azure DevOps: an external exporter script mirrors the work items of one project into that
// project's own folder, which it is told in TOVIK_DEVOPS_MIRROR_DIR, with only that project's
// token among the AZURE_DEVOPS_PAT_ variables. An exporter that writes the shared folder
// <persist_dir>/devops_mirror/devops instead is read there only while no other project of the
// store has a DevOps binding: the shared folder would mix the projects' work items.
class DevopsConnector final : public SourceConnector {
 public:
  std::string kind() const override { return "devops"; }
  std::string axis() const override { return "devops"; }
  bool agentic() const override { return false; }
  std::string pat_env(const std::string& project) const override;
  std::optional<std::filesystem::path> ingest_path(const std::filesystem::path& persist_dir,
                                                   const SourceBinding& binding,
                                                   const std::string& env_name) const override;
  // The exporter's environment holds one credential: this project's AZURE_DEVOPS_PAT_ variable.
  // No other project's token, not the shared AZURE_DEVOPS_PAT, none of the server's own
  // credentials (config::child_environment).
  SyncOutcome export_source(const nlohmann::json& config, const std::filesystem::path& persist_dir,
                            const std::string& project, const std::string& env_name, int timeout,
                            const CancelCheck& cancelled = {}) const override;

  // <persist_dir>/devops_mirror/projects/<project>/<env_name>: the mirror of one project.
  static std::filesystem::path mirror_folder(const std::filesystem::path& persist_dir, const std::string& project,
                                             const std::string& env_name);
  // <persist_dir>/devops_mirror/devops: where exporters that predate the per-project folders write.
  static std::filesystem::path shared_mirror_folder(const std::filesystem::path& persist_dir);
};

// A local code folder, read where it is (config "path"): no export, no credential.
class CodeConnector final : public SourceConnector {
 public:
  std::string kind() const override { return "code"; }
  std::string axis() const override { return "code"; }
  bool agentic() const override { return false; }
  std::string pat_env(const std::string&) const override { return ""; }
  std::optional<std::filesystem::path> ingest_path(const std::filesystem::path& persist_dir,
                                                   const SourceBinding& binding,
                                                   const std::string& env_name) const override;
  SyncOutcome export_source(const nlohmann::json&, const std::filesystem::path&, const std::string&,
                            const std::string&, int, const CancelCheck& = {}) const override {
    return 0;
  }
};

namespace detail {

// The credential slug of a project: upper-cased, each run of characters
// outside [A-Z0-9] turned into one "_", outer "_" removed.
std::string _slug(const std::string& project);

}  // namespace detail

// The connector registered for `kind` (exact match), or nullptr.
const SourceConnector* get_connector(const std::string& kind);

// The registered kinds, sorted: "code", "devops".
std::vector<std::string> known_kinds();

// The DevOps exporter: TOVIK_EXPORT_DEVOPS_PATH, else the installed default.
std::filesystem::path exporter_path();

namespace detail {

// Runs `cmd` (no shell, no input) with this process's environment without its
// credentials (config::child_environment) and changed by `env` (a nullopt value
// removes the variable) plus PYTHONIOENCODING=utf-8, for at most `timeout`
// seconds, then relays its output to the log as "[task] line", every credential
// masked. The child keeps the descriptors `keep_fds` open. Returns the
// child's status, 124 after a time-out (the child's process group killed,
// nothing relayed) or 127 when it cannot be launched; a child ended by
// `cancelled` also gives 124.
int _run(const std::vector<std::string>& cmd, const std::string& task, int timeout, const EnvOverrides& env = {},
         const CancelCheck& cancelled = {}, const std::vector<int>& keep_fds = {});

}  // namespace detail

// Syncs `binding` into `persist_dir` for environment `env_name`: checks it
// against `roots` (the binding roots, see confinement.h) and opens its folder
// now, export, then `tovik-ingest <axis> --path <folder> --project <p> --env
// <env>` with TOVIK_PERSIST_DIR set and TOVIK_GRAPH_ENABLED=0, each child
// given `timeout` seconds; stamps last_run when the ingest returned 0. The ingest holds only
// the credentials of a writer (config::writer_credentials) and, reading agentically, the model
// tokens; every line either child writes is logged with every credential masked. A bound
// folder reaches the ingest as the descriptor opened at the check
// (/proc/self/fd/N), never by its name again. One sync of a binding runs at a
// time: a second one returns EXIT_SYNC_BUSY at once. The ingest program
// defaults to tovik-ingest beside the running executable.
int sync_binding(const SourceBinding& binding, const std::filesystem::path& persist_dir, const std::string& env_name,
                 const std::vector<std::filesystem::path>& roots, int timeout = DEFAULT_SYNC_TIMEOUT,
                 const std::optional<std::filesystem::path>& ingest_program = std::nullopt,
                 const CancelCheck& cancelled = {});
// sync_binding, telling also whether the ingest stopped for a person's --yes, and why a failed
// sync failed. A `cancelled` that answers true ends the running child and starts no other.
SyncOutcome sync_binding_outcome(const SourceBinding& binding, const std::filesystem::path& persist_dir,
                                 const std::string& env_name, const std::vector<std::filesystem::path>& roots,
                                 int timeout = DEFAULT_SYNC_TIMEOUT,
                                 const std::optional<std::filesystem::path>& ingest_program = std::nullopt,
                                 const CancelCheck& cancelled = {});

}  // namespace tovik::sources

#include "tovik/sources/sync.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "tovik/config/child_credentials.h"
#include "tovik/layout/store_files.h"
#include "tovik/sources/confinement.h"
#include "tovik/sources/token_sharing.h"
#include "tovik/util/credentials.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace tovik::sources {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

util::log::Logger& sync_logger() { return util::log::get_logger("tovik.sources"); }

constexpr const char* kDefaultExporter = "/opt/tovik/scripts/export_devops";
constexpr const char* kAgenticModel = "gpt-5-mini";

// The config value of `key` as its text form when the key is present, else
// the executor's own variable `fallback_var`, else "".
std::string config_or_env(const json& config, const char* key, const char* fallback_var) {
  if (config.is_object() && config.contains(key)) return util::json::py_str(config[key]);
  if (fallback_var) return util::env::get(fallback_var).value_or("");
  return "";
}

const std::map<std::string, std::unique_ptr<SourceConnector>>& connectors() {
  static const auto registry = [] {
    std::map<std::string, std::unique_ptr<SourceConnector>> map;
    auto add = [&map](std::unique_ptr<SourceConnector> c) {
      const std::string kind = c->kind();
      map.emplace(kind, std::move(c));
    };
    add(std::make_unique<DevopsConnector>());
    add(std::make_unique<CodeConnector>());
    return map;
  }();
  return registry;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Standard output is ordinary output. Standard error carries the child's log records, each at the
// level it was written with (a child of ours writes them with their level, see _run); a line
// without one is relayed as a warning, as it may well be an error message. Returns the last line
// of standard error that is such a message or an error record: what a failure says of itself.
std::string relay(const std::string& task, const std::string& bytes, util::process::Stream stream) {
  const std::string text = util::text::decode_replace(bytes);
  std::string last_error;
  for (std::string_view line : util::text::splitlines(text)) {
    if (stream == util::process::Stream::Stdout) {
      sync_logger().info("[%s] %s", task, line);
    } else if (const auto record = util::log::parse_leveled(line)) {
      sync_logger().log(record->level, "[%s] %s", task, record->rest);
      if (record->level >= util::log::Level::Error) last_error = record->rest;
    } else {
      sync_logger().warning("[%s] %s", task, line);
      if (!util::text::strip(line).empty()) last_error = line;
    }
  }
  return last_error;
}

// A sync that a stop request ends before its next child.
SyncOutcome stopped() { return SyncOutcome::failed(EXIT_TIMEOUT, "stopped: this process is shutting down"); }

// A binding the executor will not sync, logged; its outcome.
SyncOutcome refusal(const SourceBinding& binding, const BindingRefused& refused) {
  sync_logger().error("[%s] binding %s refused: %s", binding.kind, binding.key(), refused.what());
  return SyncOutcome::binding_refused("binding " + binding.key() + " refused: " + refused.what());
}

// How one child of a sync ended.
struct ChildEnd {
  int code = 0;
  std::string why{};   // after a failure, what happened: "exited with status 5", "timed out after 30s", ...
  std::string said{};  // the last error line the child wrote, if any
  // The failure as a sync's outcome, `who` ("the ingest") naming the child.
  SyncOutcome failure(const std::string& who) const {
    return SyncOutcome::failed(code, who + " " + why + (said.empty() ? "" : ": " + said));
  }
};

// detail::_run, telling also why a child failed. The child holds of this process's credentials
// only those `keeps` names.
ChildEnd run_child(const std::vector<std::string>& cmd, const std::string& task, int timeout,
                   const config::ChildCredentials& keeps, const EnvOverrides& env, const CancelCheck& cancelled,
                   const std::vector<int>& keep_fds) {
  sync_logger().info("[%s] launching (timeout %ss)", task, timeout);
  util::process::RunOptions options;
  options.env = config::child_environment(keeps);
  for (const auto& [name, value] : env) options.env.emplace_back(name, value);
  options.env.emplace_back("PYTHONIOENCODING", "utf-8");
  options.env.emplace_back(util::log::LOG_RELAY_VARIABLE, "1");
  options.timeout = std::chrono::seconds(timeout);
  options.cancelled = cancelled;
  options.keep_fds = keep_fds;
  const util::process::RunResult result = util::process::run(cmd, options);
  if (result.cancelled) {
    sync_logger().warning("[%s] stopped: the process is shutting down", task);
    return {.code = EXIT_TIMEOUT, .why = "was stopped: this process is shutting down"};
  }
  if (result.timed_out) {
    sync_logger().error("[%s] timed out after %ss — killed", task, timeout);
    return {.code = EXIT_TIMEOUT, .why = "timed out after " + std::to_string(timeout) + "s and was killed"};
  }
  if (result.launch_failed) {
    sync_logger().error("[%s] cannot launch (%s)", task, result.error);
    return {.code = EXIT_CANNOT_LAUNCH, .why = "cannot launch (" + result.error + ")"};
  }
  relay(task, result.out, util::process::Stream::Stdout);
  ChildEnd end{.code = result.status, .said = relay(task, result.err, util::process::Stream::Stderr)};
  if (result.status != 0) {
    end.why = result.signal != 0 ? "was ended by signal " + std::to_string(result.signal)
                                 : "exited with status " + std::to_string(result.status);
  }
  return end;
}

}  // namespace

std::string detail::_slug(const std::string& project) {
  const std::string upper = util::text::ascii_upper(project);
  std::string out;
  bool in_run = false;
  for (char c : upper) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string DevopsConnector::pat_env(const std::string& project) const {
  return std::string(util::credentials::DEVOPS_TOKEN_PREFIX) + detail::_slug(project);
}

stdfs::path DevopsConnector::mirror_folder(const stdfs::path& persist_dir, const std::string& project,
                                           const std::string& env_name) {
  return layout::devops_mirror_dir(persist_dir) / "projects" / project / env_name;
}

stdfs::path DevopsConnector::shared_mirror_folder(const stdfs::path& persist_dir) {
  return layout::devops_mirror_dir(persist_dir) / "devops";
}

std::optional<stdfs::path> DevopsConnector::ingest_path(const stdfs::path& persist_dir, const SourceBinding& binding,
                                                        const std::string& env_name) const {
  const stdfs::path own = mirror_folder(persist_dir, binding.project, env_name);
  std::error_code ignored;
  if (stdfs::exists(own, ignored)) return own;
  // An exporter that writes the shared folder: safe only while it holds one project's items.
  std::vector<std::string> others;
  for (const auto& other : load_bindings(persist_dir)) {
    if (other.kind == kind() && other.project != binding.project) others.push_back(other.key());
  }
  if (others.empty()) return shared_mirror_folder(persist_dir);
  throw BindingRefused("the exporter wrote no mirror into " + own.string() +
                       " (TOVIK_DEVOPS_MIRROR_DIR) and the shared folder " + shared_mirror_folder(persist_dir).string() +
                       " may hold the work items of " + util::text::join(others, ", ") +
                       "; nothing was ingested. Update the exporter to write where TOVIK_DEVOPS_MIRROR_DIR says.");
}

std::filesystem::path exporter_path() {
  const auto configured = util::env::get("TOVIK_EXPORT_DEVOPS_PATH");
  return configured ? stdfs::path(*configured) : stdfs::path(kDefaultExporter);
}

SyncOutcome DevopsConnector::export_source(const json& config, const stdfs::path& persist_dir,
                                           const std::string& project, const std::string& env_name, int timeout,
                                           const CancelCheck& cancelled) const {
  const stdfs::path script = exporter_path();
  std::error_code ec;
  if (!stdfs::exists(script, ec)) {
    sync_logger().error("[devops] exporter not found at %s", script);
    return SyncOutcome::failed(EXIT_EXPORTER_MISSING, "exporter not found at " + script.string());
  }
  const EnvOverrides env = {
      {"TOVIK_PROJECT", project},
      {"TOVIK_PERSIST_DIR", persist_dir.string()},
      {"TOVIK_DEVOPS_MIRROR_DIR", mirror_folder(persist_dir, project, env_name).string()},
      {"TOVIK_DEVOPS_ORG", config_or_env(config, "org", "TOVIK_DEVOPS_ORG")},
      {"TOVIK_DEVOPS_PROJECT", config_or_env(config, "project", "TOVIK_DEVOPS_PROJECT")},
      {"TOVIK_DEVOPS_EPIC_ID", config_or_env(config, "root_id", nullptr)},
  };
  // The exporter is run directly: it must be executable and name its interpreter on its first
  // line. It signs in to the board with this project's token alone: never another project's or the
  // shared one, and no credential of the server itself (it reads the board, not the grants, the
  // snapshots, the models or the server's callers, and never acts as the server's identity).
  const ChildEnd exported = run_child({script.string()}, "devops-export", timeout,
                                      {.devops_token_variable = pat_env(project)}, env, cancelled, {});
  if (exported.code != 0) return exported.failure("the exporter");
  return 0;
}

std::optional<stdfs::path> CodeConnector::ingest_path(const stdfs::path&, const SourceBinding& binding,
                                                      const std::string&) const {
  const auto folder = named_folder(binding);
  if (!folder) return std::nullopt;
  return stdfs::path(*folder);
}

const SourceConnector* get_connector(const std::string& kind) {
  const auto& registry = connectors();
  auto it = registry.find(kind);
  return it == registry.end() ? nullptr : it->second.get();
}

std::vector<std::string> known_kinds() {
  std::vector<std::string> kinds;
  for (const auto& [kind, _] : connectors()) kinds.push_back(kind);
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

int detail::_run(const std::vector<std::string>& cmd, const std::string& task, int timeout, const EnvOverrides& env,
                 const CancelCheck& cancelled, const std::vector<int>& keep_fds) {
  return run_child(cmd, task, timeout, {}, env, cancelled, keep_fds).code;
}

int sync_binding(const SourceBinding& binding, const stdfs::path& persist_dir, const std::string& env_name,
                 const std::vector<stdfs::path>& roots, int timeout, const std::optional<stdfs::path>& ingest_program,
                 const CancelCheck& cancelled) {
  return sync_binding_outcome(binding, persist_dir, env_name, roots, timeout, ingest_program, cancelled).code;
}

SyncOutcome sync_binding_outcome(const SourceBinding& binding, const stdfs::path& persist_dir,
                                 const std::string& env_name, const std::vector<stdfs::path>& roots, int timeout,
                                 const std::optional<stdfs::path>& ingest_program, const CancelCheck& cancelled) {
  const SourceConnector* connector = get_connector(binding.kind);
  if (!connector) {
    sync_logger().error("no connector for kind %r", binding.kind);
    return SyncOutcome::failed(EXIT_NO_CONNECTOR, "no connector for kind " + util::text::py_repr(binding.kind));
  }
  const auto stopping = [&cancelled] { return cancelled && cancelled(); };
  if (stopping()) return stopped();

  // Two syncs of one binding would run the exporter and the ingest of the
  // same axis at once; the second one steps aside.
  stdfs::create_directories(persist_dir);
  const stdfs::path lock_target = persist_dir / (".sync-" + util::hash::sha1_hex(binding.key()).substr(0, 16));
  auto lock = util::fs::FileLock::try_lock(lock_target);
  if (!lock) {
    sync_logger().error("[%s] a sync of %s is already running; skipping", binding.kind, binding.key());
    return SyncOutcome::failed(EXIT_SYNC_BUSY, "a sync of " + binding.key() + " is already running");
  }

  // Checked again at every sync: the folder on disk may have changed since it was linked, and
  // another project may have come to share the token.
  std::optional<FolderToSync> confined;
  try {
    refuse_shared_token(persist_dir, binding);
    confined = folder_to_sync(binding, roots);
  } catch (const BindingRefused& refused) {
    return refusal(binding, refused);
  }

  SyncOutcome exported =
      connector->export_source(binding.config, persist_dir, binding.project, env_name, timeout, cancelled);
  if (exported.code != 0) {
    sync_logger().error("[%s] export failed (rc=%d); skipping ingest", binding.kind, exported.code);
    exported.reason = "export failed: " + exported.reason;
    return exported;
  }

  std::optional<stdfs::path> folder;
  try {
    folder = confined ? confined->folder.through() : connector->ingest_path(persist_dir, binding, env_name);
  } catch (const BindingRefused& refused) {
    return refusal(binding, refused);
  }
  if (!folder) {
    sync_logger().error("[%s] binding %s names no folder to ingest (config \"path\"); skipping ingest", binding.kind,
                   binding.key());
    return SyncOutcome::failed(EXIT_NO_FOLDER,
                               "binding " + binding.key() + " names no folder to ingest (config \"path\")");
  }
  if (stopping()) return stopped();
  const stdfs::path program =
      ingest_program ? *ingest_program : util::process::self_executable().parent_path() / "tovik-ingest";
  std::vector<std::string> cmd = {program.string(), connector->axis(), "--path", folder->string(),
                                  "--project",      binding.project,   "--env",  env_name};
  if (connector->agentic()) {
    cmd.push_back("--agentic");
    cmd.push_back(kAgenticModel);
  }
  const EnvOverrides env = {
      {"TOVIK_PERSIST_DIR", persist_dir.string()}, {"TOVIK_GRAPH_ENABLED", "0"}, {UNATTENDED_VARIABLE, "1"}};
  // A writer: it publishes the store's snapshots, and with the graph step off it calls a model only
  // as an agentic reader. No DevOps token: the exporter has already read the board.
  config::ChildCredentials needs = config::writer_credentials();
  needs.model_tokens = connector->agentic();
  std::vector<int> keep_fds;
  if (confined) keep_fds.push_back(confined->folder.fd());
  const ChildEnd ingested = run_child(cmd, binding.kind, timeout, needs, env, cancelled, keep_fds);
  if (ingested.code == EXIT_AWAITS_CONFIRMATION) {
    sync_logger().error("[%s] binding %s waits for a person: the ingest stopped as said above until --yes confirms it, "
                   "and trying again changes nothing until then",
                   binding.kind, binding.key());
    return SyncOutcome(1, true,
                       "the ingest waits for a person's --yes" + (ingested.said.empty() ? "" : ": " + ingested.said));
  }
  if (ingested.code == EXIT_FOLDER_REFUSED) {
    sync_logger().error("[%s] binding %s refused: the ingest refused its folder as said above, and trying again changes "
                   "nothing until the binding or the folder does",
                   binding.kind, binding.key());
    return SyncOutcome::binding_refused("binding " + binding.key() + " refused: the ingest refused its folder" +
                                        (ingested.said.empty() ? "" : ": " + ingested.said));
  }
  if (ingested.code != 0) return ingested.failure("the ingest");
  set_last_run(persist_dir, binding.project, binding.kind, now_seconds());
  return 0;
}

}  // namespace tovik::sources

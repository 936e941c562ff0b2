#include "tovik/commands/ingest/binding_commands.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "tovik/config/env_file.h"
#include "tovik/config/paths.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/code_pins.h"
#include "tovik/sources/confinement.h"
#include "tovik/sources/sync.h"
#include "tovik/sources/binding_store.h"
#include "tovik/sources/token_sharing.h"
#include "tovik/util/time.h"

namespace tovik::cli {
namespace {

namespace stdfs = std::filesystem;

std::string project_of(const Args& args, const config::Settings& settings) {
  const auto project = args.text("project");
  return project && !project->empty() ? *project : settings.project;
}

// Stores `binding` when the folder, organisation or token it names may be bound (a code folder
// pinned as it names it, `repin` naming it again on purpose), setting `replaced` to the binding it
// replaced; otherwise one error line and status 2, nothing written.
int store_checked(const config::Settings& settings, sources::SourceBinding& binding, bool repin = false,
                  std::optional<sources::SourceBinding>* replaced = nullptr) {
  try {
    sources::check_binding(binding, sources::binding_roots(settings));
    sources::refuse_shared_token(settings.persist_dir, binding);
    auto previous = ingestion::put_pinned_binding(settings, binding, {.act = ingestion::NamingAct::Bind, .repin = repin});
    if (replaced) *replaced = std::move(previous);
  } catch (const sources::BindingRefused& refused) {
    logger().error("%s", refused.what());
    return 2;
  }
  return 0;
}

// Seconds since the epoch as the UTC stamp people read ("2026-12-14T09:26:41Z").
std::string readable_time(double seconds) {
  const auto whole = std::chrono::seconds(static_cast<long long>(std::trunc(seconds)));
  return util::time::utc_stamp(std::chrono::system_clock::time_point(whole));
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int detail::_cmd_link_code(const Args& args) {
  const config::Settings settings = config::load_settings();
  sources::SourceBinding binding;
  binding.project = project_of(args, settings);
  binding.kind = "code";
  // Resolved now: the scheduler that syncs it runs from another folder.
  const std::string path = sources::folder_as_bound(args.text("path").value_or(""));
  binding.config = {{"path", path}};
  binding.interval = args.integer("interval").value_or(3600);
  binding.location = "local";
  std::optional<sources::SourceBinding> replaced;
  if (const int refused = store_checked(settings, binding, args.flag("repin"), &replaced)) return refused;
  const std::string before = replaced ? sources::bound_folder(*replaced) : std::string();
  if (replaced && before == path) logger().info("Replaced %s (same folder; its last run is kept).", binding.key());
  if (replaced && before != path) {
    logger().warning("Replaced %s, which read %s; its last run is cleared.", binding.key(),
                     before.empty() ? std::string("no folder") : before);
  }
  logger().info("Linked %s: path=%s interval=%ds (local scheduler — run tovik-scheduler --location local)",
                binding.key(), path, binding.interval);
  if (replaced && !before.empty() && before != path) {
    // The sync of another folder would remove what the old one gave; the ingest asks first.
    logger().warning(
        "The code documents ingested from %s are removed only when a run of the new folder is confirmed: "
        "tovik-ingest code --project %s --path %s --yes",
        before, binding.project, path);
  }
  return 0;
}

int detail::_cmd_link_devops(const Args& args) {
  const config::Settings settings = config::load_settings();
  sources::SourceBinding binding;
  binding.project = project_of(args, settings);
  binding.kind = "devops";
  const long long root_id = args.integer("root_id").value_or(0);
  binding.config = {{"root_id", root_id}};
  if (const auto org = args.text("org"); org && !org->empty()) binding.config["org"] = *org;
  if (const auto name = args.text("project_name"); name && !name->empty()) binding.config["project"] = *name;
  binding.interval = args.integer("interval").value_or(3600);
  binding.location = args.text("location").value_or("cloud");
  if (const int refused = store_checked(settings, binding)) return refused;
  const std::string pat_env = sources::get_connector("devops")->pat_env(binding.project);
  logger().info("Linked %s: root_id=%s interval=%ds location=%s", binding.key(), root_id, binding.interval,
                binding.location);
  logger().info("Provision %s as an env var / container secret for sync to work.", pat_env);
  return 0;
}

int detail::_cmd_unlink(const Args& args) {
  const config::Settings settings = config::load_settings();
  const std::string project = project_of(args, settings);
  const std::string kind = args.text("kind").value_or("");
  if (sources::remove_binding(settings.persist_dir, project, kind)) {
    logger().info("Unlinked %s::%s", project, kind);
    return 0;
  }
  logger().warning("No binding found for %s::%s — nothing removed.", project, kind);
  return 1;
}

int detail::_cmd_bindings(const Args& args) {
  const config::Settings settings = config::load_settings();
  std::vector<sources::SourceBinding> bindings = sources::load_bindings(settings.persist_dir);
  if (const auto project = args.text("project")) {
    std::erase_if(bindings, [&](const sources::SourceBinding& b) { return b.project != *project; });
  }
  if (bindings.empty()) {
    logger().info("No source bindings registered.");
    return 0;
  }
  const double now = now_seconds();
  for (const auto& b : bindings) {
    const std::string last_run = b.last_run && *b.last_run != 0.0 ? readable_time(*b.last_run) : std::string("never");
    logger().info("  %-30s  kind=%-8s  interval=%5ds  location=%-5s  last_run=%-12s  %s", b.key(), b.kind, b.interval,
                  b.location, last_run, b.is_due(now) ? "overdue" : "waiting");
  }
  return 0;
}

namespace {

// A default that names no registered project (a misspelt slug, or one not ingested yet) is set all
// the same, but said: commands started here would otherwise meet it only later.
void warn_when_unregistered(const std::string& slug) {
  try {
    const config::Settings settings = config::load_settings();
    config::require_registered(config::open_registry(settings.persist_dir), slug);
  } catch (const config::UnregisteredProjectError& e) {
    logger().warning("%s The default is set all the same; the first `tovik-ingest` of it registers it.",
                     std::string(e.what()));
  } catch (const std::exception&) {
    // Settings or a store that cannot be read leave nothing to compare with; their readers say so.
  }
}

}  // namespace

int detail::_cmd_set_default(const Args& args) {
  const std::string slug = args.text("project").value_or("");
  const stdfs::path env_file = stdfs::absolute(".env");
  const auto previous = config::commit_change(env_file, "TOVIK_PROJECT", slug);
  if (!previous) {
    logger().info("Set default project: TOVIK_PROJECT=%s (added to %s)", slug, env_file);
  } else if (*previous != slug) {
    logger().info("Updated default project: %s → %s in %s", *previous, slug, env_file);
  } else {
    logger().info("Default project already %s — no change.", slug);
  }
  warn_when_unregistered(slug);
  return 0;
}

}  // namespace tovik::cli

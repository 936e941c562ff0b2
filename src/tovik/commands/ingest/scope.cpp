/*
 * Turns a run's options into settings and open folders, and ends the run through ExitRequest when
 * either cannot be relied on. Scope options become values that are laid over the settings chain,
 * after a given store folder has been compared with the configured one. A source folder is opened
 * once, and its identity is then taken from the open descriptor, so a later change of what the
 * path leads to does not alter the folder in hand.
 */
#include "tovik/commands/ingest/scope.h"

#include <filesystem>
#include <optional>

#include "tovik/config/paths.h"
#include "tovik/layout/store_files.h"
#include "tovik/util/env.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/state_file.h"

namespace tovik::cli {
namespace {

namespace stdfs = std::filesystem;

// Absolute, links followed, "." and ".." removed; a missing tail as written.
stdfs::path resolved(const stdfs::path& p) { return stdfs::weakly_canonical(stdfs::absolute(p)); }

}  // namespace

util::log::Logger& logger() { return util::log::get_logger("tovik"); }

detail::ScopeValues detail::_scope_values(const Args& args) {
  ScopeValues values;
  // An option given as an empty string counts as not given, so the environment or dotenv value
  // still applies.
  if (const auto project = args.text("project"); project && !project->empty()) values["project"] = *project;
  if (const auto environment = args.text("environment"); environment && !environment->empty()) {
    values["environment"] = *environment;
  }
  const auto persist = args.text("persist_dir");
  if (!persist) return values;
  // Must come before the settings are loaded, since it may record the store location in the dotenv
  // file that load_settings reads.
  config::bootstrap_persist_dir();
  // The configured store is the one the settings chain resolves (environment,
  // ./.env, <home>/.env), so that a store named only in a dotenv file is
  // recognised and another folder is refused.
  const stdfs::path configured = config::load_settings().persist_dir;
  const stdfs::path given = util::env::expand_user(*persist);
  // Equal paths pass without touching the disk. Otherwise both are resolved, so with /work as the
  // current folder "./store" and "/work/store" count as the same store, and so does a link to it.
  if (given != configured && resolved(given) != resolved(configured)) {
    logger().error(
        "--persist-dir %s conflicts with the configured store %s.\n"
        "Changing the store via the CLI is not allowed — use the tovik UI\n"
        "to migrate the store to a new location.\n"
        "Remove --persist-dir, or update TOVIK_PERSIST_DIR in %s.",
        given, configured, layout::home_env_file(config::tovik_home()));
    throw ExitRequest(2);
  }
  // Stores the path as given, with only the user's home expanded; the resolved form serves the
  // comparison alone.
  values["persist_dir"] = given.string();
  return values;
}

namespace {

// Warns when the settings' persist directory holds no projects.json.
void _warn_if_new_store(const config::Settings& settings) {
  // With an error code, exists does not throw but returns false, so a registry file that cannot be
  // examined leads to the warning too, and the run goes on.
  std::error_code ec;
  if (stdfs::exists(layout::registry_file(settings.persist_dir), ec)) return;
  logger().warning(
      "No projects.json under %s — creating a NEW store there. If you expected to add to an existing store, stop "
      "and pass --persist-dir (or set TOVIK_PERSIST_DIR / TOVIK_HOME): a second store assigns its own project ids, "
      "so its collection names will not match the server's.",
      resolved(settings.persist_dir));
}

// Removes the temp files that writers killed in the middle of a write left in
// the store folder, as a conversion's leftovers go from the staging tree; a
// file whose writer may still run stays.
void _remove_dead_writers_temp_files(const config::Settings& settings) {
  for (const stdfs::path& leftover : util::state_file::dead_writers_temp_files(settings.persist_dir)) {
    std::error_code ec;
    // remove returns false both when the file is already gone and when it cannot be deleted.
    // Neither stops the run, and only a real removal is logged.
    if (stdfs::remove(leftover, ec)) logger().info("removed %s, left by a write that did not finish", leftover);
  }
}

}  // namespace

// Scope values come first, so a refused --persist-dir throws before the store is looked at or any
// leftover in it is removed.
config::Settings detail::_settings_for(const Args& args) {
  config::bootstrap_persist_dir();
  config::Settings settings = config::load_settings(detail::_scope_values(args));
  _warn_if_new_store(settings);
  _remove_dead_writers_temp_files(settings);
  return settings;
}

void require_folder(const SourceFolder& folder, const std::string& message) {
  std::error_code ec;
  // Links are followed, so a link to a folder passes. Errors count as "not a folder" and end in
  // the message below instead of a filesystem exception.
  if (stdfs::is_directory(folder.path, ec)) return;
  const bool exists = stdfs::exists(folder.path, ec);
  std::string origin;
  if (folder.from_option) {
    origin = "given with --path";
  } else {
    origin = "from " + folder.setting;
    // A relative setting depends on where the command was started, so the current folder is shown
    // to explain which place was searched.
    if (folder.path.is_relative()) origin += ", relative to " + stdfs::current_path(ec).string();
  }
  if (exists) {
    logger().error("%s%s is not a folder (%s).", message, folder.path, origin);
  } else if (folder.from_option) {
    logger().error("%s%s (%s).", message, folder.path, origin);
  } else {
    logger().error("%s%s (%s). Pass the folder with --path, or set %s.", message, folder.path, origin, folder.setting);
  }
  throw ExitRequest(1);
}

util::fs::OpenFolder open_source_folder(const stdfs::path& path, const std::string& message) {
  const auto held = util::fs::through_held(path);
  try {
    // An empty rest means that the path is the held folder itself, so its descriptor is duplicated
    // and the path is not looked up again.
    if (held && held->below.empty()) return util::fs::OpenFolder::duplicate(held->fd);
    // Links are resolved beforehand, so a source reached through a link still opens, while a link
    // put in place after the resolving is refused.
    return util::fs::OpenFolder::open_without_links(util::fs::real_folder_path(path));
  } catch (const util::fs::FsError& error) {
    logger().error("%s%s cannot be opened (%s). Nothing was ingested or removed.", message, util::fs::shown_path(path),
                   error.code().message());
    throw ExitRequest(1);
  }
}

util::fs::OpenFolder open_run_folder(const SourceFolder& folder, const std::string& message) {
  // Opened before the comparison, so the identity checked belongs to the very folder the caller
  // goes on to read.
  util::fs::OpenFolder opened = open_source_folder(folder.path, message);
  const auto handed =
      folder.from_option ? util::env::get(std::string(config::INGEST_SOURCE_IDENTITY_ENV)) : std::nullopt;
  if (!handed) return opened;
  const auto checked = util::fs::FolderIdentity::parse(*handed);
  const auto identity = util::fs::folder_identity_of(opened.fd());
  // Passes only when both identities were obtained and agree. A handed value that does not parse,
  // or a folder whose identity cannot be read, ends the run just as a different folder does.
  if (checked && identity && identity->same_folder(*checked)) return opened;
  logger().error("%s is not the folder ingest_path checked: it was exchanged or replaced since. Nothing was ingested "
                 "or removed.",
                 util::fs::shown_path(folder.path));
  throw ExitRequest(1);
}

}  // namespace tovik::cli

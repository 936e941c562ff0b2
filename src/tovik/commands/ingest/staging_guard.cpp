/*
 * Decides which folder a staged ingest reads and runs the converter child process when the source
 * lies outside the staging tree. Converter exit statuses are turned into a GuardResult that tells
 * the caller to go on or stop, and from which folder. A filter built from the staging index then
 * limits reading to registered sources, and the same filter feeds the file count behind the --full
 * limit. StagingOfUnregistered brackets the conversion: it is constructed before it to record what
 * was staged, and its removal step takes the GuardResult afterwards.
 */
#include "tovik/commands/ingest/staging_guard.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tovik/commands/ingest/scope.h"
#include "tovik/config/paths.h"
#include "tovik/config/registry.h"
#include "tovik/preingest/source_index.h"
#include "tovik/preingest/source_upkeep.h"
#include "tovik/preingest/staging.h"
#include "tovik/util/env.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace tovik::cli {
namespace {

namespace stdfs = std::filesystem;

// Appended to the warning's format string in _run_auto_convert, so a percent sign added here would
// be read as a placeholder.
constexpr const char* kConvertInstallHint =
    "cmake --build build --target tovik-convert && cmake --install build, plus the document converters "
    "(apt-get install pandoc poppler-utils tesseract-ocr)";


// True when `ancestor` is a proper ancestor of `p` (both resolved), by components.
bool is_ancestor(const stdfs::path& ancestor, const stdfs::path& p) {
  // Comparing components rather than text keeps /a/b from counting as an ancestor of /a/bc: the
  // second components, "b" and "bc", differ.
  auto a = ancestor.begin();
  auto b = p.begin();
  for (; a != ancestor.end(); ++a, ++b) {
    // Running out of `p` first means it is shorter than `ancestor`, as with /a/b/c against /a/b;
    // the check also keeps `b` from being dereferenced at its end.
    if (b == p.end() || *a != *b) return false;
  }
  // Something must be left of `p`: /a/b against /a/b/c leaves "c" and gives true, while two equal
  // paths leave nothing and give false.
  return b != p.end();
}

// <staging root>/<project>/<axis>; not created.
stdfs::path _staging_path(const std::string& project, const std::string& axis) {
  return config::staging_axis_dir(project, axis);
}

// TOVIK_INGEST_CONVERT_TIMEOUT (whole seconds > 0), else an hour.
std::chrono::seconds convert_timeout() {
  // A value that does not parse, zero and negative numbers all fall through to the hour, so "0"
  // does not mean "no limit". The time-out error message calls this function again to name the
  // limit.
  if (const auto value = util::env::get("TOVIK_INGEST_CONVERT_TIMEOUT")) {
    if (const auto seconds = util::text::parse_int(*value); seconds && *seconds > 0) return std::chrono::seconds(*seconds);
  }
  return std::chrono::hours(1);
}

// Runs tovik-convert --src <source> --axis <axis> --project <project>, its
// lines passed on to this console, with its own time-out (status 124 then) and
// returns its status (negative: ended by that signal); nullopt, after a
// warning, when no converter is installed here.
std::optional<int> _run_auto_convert(const stdfs::path& source, const std::string& axis, const std::string& project,
                                     bool every_file, const std::optional<util::fs::FolderIdentity>& opened) {
  // Looked up beside this executable and not on PATH, so the converter comes from the same
  // installation folder as the running program.
  const stdfs::path scripts_dir = util::process::self_executable().parent_path();
  std::optional<stdfs::path> converter;
  for (const char* name : {"tovik-convert", "tovik-convert.exe"}) {
    // The error_code overload makes a failed lookup count as "not there" instead of throwing.
    std::error_code ec;
    if (stdfs::exists(scripts_dir / name, ec)) {
      converter = scripts_dir / name;
      break;
    }
  }
  if (!converter) {
    logger().warning(std::string("tovik-convert not found in %s — skipping auto-convert for '%s'. Install with: ")
                         .append(kConvertInstallHint),
                     scripts_dir, axis);
    return std::nullopt;
  }
  const std::vector<std::string> cmd = {converter->string(), "--src", source.string(), "--axis", axis,
                                        "--project",         project};
  logger().info("Auto-convert (%s): %s", axis, util::text::join(cmd, " "));
  util::process::RunOptions options;
  options.inherit_stdin = true;
  // Its lines reach this run's console or log with every credential masked.
  options.stdout_mode = util::process::Output::PassOn;
  options.stderr_mode = util::process::Output::PassOn;
  // Bounds the run as a whole, not the time per file; a large source may need the environment
  // variable raised.
  options.timeout = convert_timeout();
  // Time for it to stop its converters and leave its staged tree as it was.
  options.kill_grace = std::chrono::seconds(30);
  // Should this run be killed, the conversion stops too instead of running on unowned.
  options.owner_exit_signal = SIGTERM;
  // The converter stages under the root this run reads from, whatever its own environment would say,
  // and leaves a tree it replaced for this run to remove while it reads; it converts every file
  // again exactly when this run is asked to (whatever it would inherit).
  options.env = {{std::string(config::STAGING_ENV), config::staging_root().string()},
                 {std::string(config::CONVERT_LEAVES_REPLACED_ENV), "1"},
                 {std::string(config::CONVERT_EVERY_FILE_ENV), every_file ? "1" : "0"},
                 {std::string(config::CONVERT_SOURCE_IDENTITY_ENV),
                  opened ? std::optional<std::string>(opened->text()) : std::nullopt}};
  // It converts files and calls no model (no review gate here): it gets back no credential.
  const auto result = util::process::run(cmd, options);
  // A converter that exists but cannot be started has no status to report, so this leaves as an
  // exception and bypasses the status handling in both callers.
  if (result.launch_failed) throw std::runtime_error("cannot run " + converter->string() + ": " + result.error);
  return result.status;
}

// Whether the registry lists `project`; one that cannot be read counts as listing it.
bool is_registered(const stdfs::path& persist_dir, const std::string& project) {
  // Answering true on a registry error errs towards keeping files: StagingOfUnregistered deletes
  // only when this returns false.
  try {
    return config::open_registry(persist_dir).get(project).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

// Snapshot of registration and staging before the conversion. For a registered project it stops
// early, leaving the remaining members at their defaults, since remove_staged then returns before
// using them.
StagingOfUnregistered::StagingOfUnregistered(const stdfs::path& persist_dir, const std::string& project,
                                             const std::string& axis)
    : persist_dir_(persist_dir), project_(project), axis_(axis) {
  registered_before_ = is_registered(persist_dir, project);
  if (registered_before_) return;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as a
  // staging tree that was there before.
  project_staged_before_ = stdfs::exists(stdfs::symlink_status(config::staging_root() / project, ec));
  keys_before_ = preingest::known_keys(project, axis);
}

void StagingOfUnregistered::remove_staged(const GuardResult& guard) const {
  // An empty key means no conversion staged anything in this run. Registration is asked again here
  // because the project may have been registered since the constructor ran.
  if (registered_before_ || guard.converted_key.empty() || is_registered(persist_dir_, project_)) return;
  try {
    const stdfs::path project_tree = config::staging_root() / project_;
    // With no project tree beforehand, the whole tree can go. Otherwise just the one converted
    // source is forgotten, and only if its key was not staged before: with "k1" already staged and
    // "k2" converted now, "k2" goes and "k1" stays.
    if (!project_staged_before_) {
      stdfs::remove_all(project_tree);
      logger().info("Removed the staging tree %s, which this run made for project %r: the project was not registered.",
                    project_tree, project_);
    } else if (!keys_before_.contains(guard.converted_key) &&
               preingest::forget_source(project_, axis_, guard.converted_key, config::staging_root())) {
      logger().info("Removed the staged source %s, which this run staged for project %r: the project was not "
                    "registered.",
                    preingest::source_staging_dir(project_, axis_, guard.converted_key), project_);
    }
  } catch (const std::exception& e) {
    logger().warning("Could not remove what this run staged for project %r, which was not registered: %s", project_,
                     e.what());
  }
}

GuardResult detail::_auto_convert_if_needed(const stdfs::path& source, const std::string& axis, const std::string& project,
                                            bool every_file, const std::optional<util::fs::FolderIdentity>& opened) {
  const stdfs::path staging = _staging_path(project, axis);
  // Both sides are resolved before comparing, so a source reached through a symbolic link is still
  // recognised as the staging tree.
  const stdfs::path source_resolved = util::fs::real_folder_path(source);
  std::error_code ec;
  const stdfs::path staging_resolved = stdfs::exists(staging, ec) ? util::fs::real_folder_path(staging) : staging;
  // Already the axis root: nothing to convert, and converted_key stays empty, so a later
  // remove_staged leaves the tree alone.
  if (source_resolved == staging_resolved) return {true, staging, true};
  if (stdfs::exists(staging, ec) && is_ancestor(staging_resolved, source_resolved)) {
    logger().info(
        "%s is inside the '%s' staging tree — ingesting from the axis root %s so doc ids stay stable across runs.",
        source, axis, staging);
    return {true, staging, true};
  }

  const std::optional<int> ran = _run_auto_convert(source, axis, project, every_file, opened);
  // A missing converter is treated like success here, so an axis staged earlier can still be
  // ingested; _reconvert_source takes the opposite default.
  const int status = ran.value_or(0);
  if (status == 2) {
    logger().error("tovik-convert fatal (exit 2) for '%s' axis — ingest aborted.", axis);
    return {false, source, false};
  }
  // Status 1 is the one non-zero status that does not abort; control falls through to the staging
  // folder check below.
  if (status == 1) {
    logger().warning(
        "tovik-convert flagged some '%s' files (low confidence) — proceeding with ingest (human review "
        "recommended).",
        axis);
  } else if (status == util::process::kTimeoutStatus) {
    logger().error("tovik-convert did not finish within %d s for '%s' axis — stopped; ingest aborted "
                   "(TOVIK_INGEST_CONVERT_TIMEOUT sets the time).",
                   convert_timeout().count(), axis);
    return {false, source, false};
  } else if (status < 0) {
    // A converter that died may have left a half-written staging tree.
    logger().error("tovik-convert was killed by signal %d for '%s' axis — ingest aborted.", -status, axis);
    return {false, source, false};
  } else if (status != 0) {
    logger().error("tovik-convert failed (exit %d) for '%s' axis — ingest aborted.", status, axis);
    return {false, source, false};
  }
  // The key is filled in only when a converter really ran. Without one, the tree comes from
  // earlier runs and must not be reported as staged by this one.
  if (stdfs::is_directory(staging, ec)) return {true, staging, true, ran ? preingest::source_key(source) : ""};
  logger().warning("Staging dir not found after tovik-convert — ingesting from %s", source);
  // Reading the raw source with staged=false makes _staged_filter return an empty filter, so no
  // registered-source restriction applies.
  return {true, source, false};
}

bool detail::_reconvert_source(const stdfs::path& folder, const std::string& key, const std::string& axis,
                               const std::string& project, bool every_file,
                               const std::optional<util::fs::FolderIdentity>& opened) {
  const std::optional<int> ran = _run_auto_convert(folder, axis, project, every_file, opened);
  // No converter counts as failure here, because the staged copy is known to lack files and
  // reading it again would not help.
  const int status = ran.value_or(2);
  if (status == 0 || status == 1) {
    // The converter was told to leave a replaced tree behind, so clearing leftovers falls to this
    // process after a successful conversion.
    preingest::remove_dead_leftovers(config::staging_axis_dir(project, axis) / key);
    return true;
  }
  logger().error("Converting source '%s' (%s) again failed (%s) — ingest of '%s' aborted; nothing was removed.", key,
                 folder, ran ? "exit " + std::to_string(status) : std::string("no tovik-convert"), axis);
  return false;
}

PathFilter detail::_staged_filter(const stdfs::path& axis_root, const std::string& project, const std::string& axis,
                          bool staged) {
  // An empty filter means "accept everything", which differs from the filter built below from an
  // empty key set.
  if (!staged) return {};
  const nlohmann::json index = preingest::load_index(project, axis);
  const std::set<std::string> keys = preingest::keys_of(index);
  const std::vector<stdfs::path> orphans = preingest::orphan_paths(axis_root, keys);
  if (!orphans.empty()) {
    std::vector<std::string> names;
    // Names at most three orphans: for five, the message gives the total of 5, three names and an
    // ellipsis.
    for (std::size_t i = 0; i < orphans.size() && i < 3; ++i) names.push_back(orphans[i].filename().string());
    logger().warning(
        "Skipping %d staging entr(ies) under %s that belong to no registered source (residue of the pre-partition "
        "layout): %s%s. Remove them with: tovik-convert --axis %s --project %s --prune-orphans",
        orphans.size(), axis_root, util::text::join(names, ", "), orphans.size() > 3 ? "…" : "", axis, project);
  }
  // Said on every run: nothing else would ever stop the stale copy from being served.
  for (const auto& gone : preingest::vanished_sources(index, axis_root)) {
    logger().warning("Staged source '%s' was converted from %s, which no longer exists: %s. Forget it with: %s",
                     gone.key, gone.path, preingest::vanished_consequence(gone),
                     preingest::forget_command(axis, project, gone.key));
  }
  for (const auto& nested : preingest::nested_sources(index)) {
    logger().warning("Staged source '%s' (from %s) %s. Forget it with: %s", nested.inner.key, nested.inner.path,
                     preingest::nested_consequence(nested), preingest::forget_command(axis, project, nested.inner.key));
  }
  // Only warns; the run continues with a filter that has no registered key to match.
  if (keys.empty()) {
    logger().warning(
        "No registered sources for '%s' under %s — nothing will be ingested. Re-run the convert step (tovik-ingest "
        "re-runs it for you when --path is outside the staging tree).",
        axis, axis_root);
  } else {
    logger().info("Staged sources for '%s': %d (%s)", axis, keys.size(), util::text::join(keys, ", "));
  }
  return preingest::staged_path_filter(axis_root, keys);
}

long long detail::_count_staged_files(const stdfs::path& axis_root, const PathFilter& path_filter) {
  std::error_code ec;
  // A missing root gives 0 before the walk starts.
  if (!stdfs::is_directory(axis_root, ec)) return 0;
  long long count = 0;
  for (const auto& entry : util::fs::walk(axis_root)) {
    if (!path_filter || path_filter(entry.path)) ++count;
  }
  return count;
}

std::pair<long long, long long> detail::_check_full_threshold(const stdfs::path& axis_root, const PathFilter& path_filter,
                                                      const std::string& axis, bool yes) {
  // Two walks over the same tree, filtered and unfiltered, give the orphans by subtraction: 12
  // files of which 9 are accepted leave 3.
  const long long accepted = detail::_count_staged_files(axis_root, path_filter);
  const long long total = detail::_count_staged_files(axis_root, {});
  const long long orphans = total - accepted;
  logger().info("staging %s: %d file(s) will be ingested (%d accepted, %d orphan/ignored)",
                util::fs::shown_path(axis_root), total, accepted, orphans);
  // The limit applies to accepted files, so orphans cannot trip it, and a count exactly equal to
  // the threshold still passes.
  if (accepted > FULL_WARN_THRESHOLD && !yes) {
    logger().error(
        "--full would ingest %d files from staging %s. If this is intentional, add --yes to proceed. Otherwise check "
        "the staging tree for leftover residue (tovik-convert --status --axis %s --project <proj>).",
        accepted, axis_root, axis);
    // -1 cannot be a real count, so callers can tell a refusal from an empty tree, which gives 0
    // accepted.
    return {-1, orphans};
  }
  return {accepted, orphans};
}

}  // namespace tovik::cli

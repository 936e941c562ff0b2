/*
 * Turns one source folder into staged files for a project and axis, or inspects and tidies what is
 * already staged. convert_main parses the options, settles the staging root once, loads the axis's
 * source index and picks the mode in a fixed order: status, forget, prune, wipe, dry run,
 * conversion. A conversion checks for overlaps, converts, may have flagged files reviewed, writes
 * the manifest and the change record, and registers the source after a second overlap check.
 * Subtree, manifest and index entry are tied together by the key derived from the source folder.
 */
#include "tovik/commands/convert/convert_cli.h"

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "tovik/commands/frame/arg_types.h"
#include "tovik/commands/frame/entry.h"
#include "tovik/commands/frame/error_exits.h"
#include "tovik/config/paths.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/ingestion/agents/runner_factory.h"
#include "tovik/ingestion/code_pins.h"
#include "tovik/preingest/convert.h"
#include "tovik/preingest/review.h"
#include "tovik/preingest/source_index.h"
#include "tovik/preingest/source_upkeep.h"
#include "tovik/preingest/staging.h"
#include "tovik/preingest/unread_sources.h"
#include "tovik/util/env.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;
namespace ap = util::argparse;

constexpr const char* kDescription =
    "Convert a source directory to Markdown staging for tovik-ingest. Requires 'sudo apt-get install pandoc "
    "poppler-utils tesseract-ocr catdoc libemail-outlook-message-perl libemail-address-perl libvisio-tools' (or "
    "scripts/setup) for non-Markdown formats.";

// Keeps the listing short when an axis holds many strays: of 13 paths, ten are named and the last
// line reads "… and 3 more".
constexpr std::size_t kOrphansShown = 10;

util::log::Logger& convert_cli_logger() { return util::log::get_logger("tovik"); }

// An index value as the status listing shows it: text as it is, "?" when absent.
std::string shown(const nlohmann::json& entry, const char* member) {
  // A null member counts as absent. `entry` is const, so indexing a missing member would be
  // undefined behaviour instead of inserting a null; the contains test has to come first.
  if (!entry.is_object() || !entry.contains(member) || entry[member].is_null()) return "?";
  const auto& value = entry[member];
  // dumps would put quotes around a string, so text is returned directly; a number such as 12 goes
  // through dumps and becomes "12".
  return value.is_string() ? value.get<std::string>() : util::json::dumps(value);
}

// Up to kOrphansShown names of `paths`, then how many more there are.
void list_names(const std::vector<stdfs::path>& paths, std::ostream& out) {
  for (std::size_t i = 0; i < paths.size() && i < kOrphansShown; ++i) {
    out << "    " << paths[i].filename().string() << "\n";
  }
  // Exactly ten paths print no closing line; eleven print "… and 1 more".
  if (paths.size() > kOrphansShown) out << "    … and " << paths.size() - kOrphansShown << " more\n";
}

// Prints one block for each key of the index, then the strays that belong to no key. Missing
// folders and overlaps are information here, not failures, so the status is 0 in either case.
int status_listing(const stdfs::path& root, const std::string& project, const std::string& axis,
                   const stdfs::path& axis_dir, const nlohmann::json& index, std::ostream& out) {
  const auto orphans = orphan_paths(axis_dir, keys_of(index));
  const auto leftovers = killed_run_leftovers(project, axis, root);
  // "No sources" is printed only when index, orphans and leftovers are all empty. An axis without
  // registered sources but with residue still gets the listing, so that the residue is seen.
  if (index.empty() && orphans.empty() && leftovers.empty()) {
    out << "No sources staged for '" << axis << "' under " << axis_dir.string() << "\n";
    return 0;
  }
  // Both maps are keyed by source key so that the loop below can attach a warning to its source.
  // emplace keeps the first entry for a key, so a key has at most one line of each kind.
  std::map<std::string, VanishedSource> vanished;
  for (auto& source : vanished_sources(index, axis_dir)) vanished.emplace(source.key, std::move(source));
  std::map<std::string, NestedSource> nested_of;
  // The warning belongs to the inner source of the nesting. Its key is read from the element being
  // moved, which works because the pair copies its first member before the second takes over the
  // rest.
  for (auto& nested : nested_sources(index)) nested_of.emplace(nested.inner.key, std::move(nested));
  out << "Staging: " << axis_dir.string() << "\n";
  for (const auto& key : keys_of(index)) {
    const nlohmann::json& entry = index[key];
    // A key that is not valid is never made into a path: its manifest counts as empty and the file
    // count then comes from the index.
    const nlohmann::json manifest =
        is_valid_key(key) ? load_staging_manifest(staging_manifest_path(project, axis, key, root)) : nlohmann::json::object();
    // The manifest's own size is preferred. Without entries there, the count noted in the index is
    // shown, or "?" when that is absent too.
    const std::string count = manifest.empty() ? shown(entry, "file_count") : std::to_string(manifest.size());
    out << "  " << key << "\n"
        << "    source      : " << shown(entry, "path") << "\n"
        << "    last convert: " << shown(entry, "last_convert") << "\n"
        << "    staged files: " << count << "\n";
    // The two warnings are independent: a key found in both maps gets both lines, each ending in
    // the same forget command.
    if (const auto gone = vanished.find(key); gone != vanished.end()) {
      out << "    folder      : MISSING — " << vanished_consequence(gone->second)
          << ". Forget it with: " << forget_command(axis, project, key) << "\n";
    }
    if (const auto nested = nested_of.find(key); nested != nested_of.end()) {
      out << "    overlaps    : " << nested_consequence(nested->second)
          << ". Forget it with: " << forget_command(axis, project, key) << "\n";
    }
  }
  if (!orphans.empty()) {
    out << "\n  " << orphans.size() << " orphan entr(ies) belonging to no registered source:\n";
    list_names(orphans, out);
    out << "  These are NOT ingested. Remove them with --prune-orphans.\n";
  }
  if (!leftovers.empty()) {
    out << "\n  " << leftovers.size() << " leftover(s) of conversion runs that did not finish:\n";
    list_names(leftovers, out);
    out << "  These are NOT ingested. Remove them with --prune-orphans.\n";
  }
  return 0;
}

// Unregisters one source. The key is user input, so its form is checked before it is used for any
// lookup; a malformed key and an unknown one both end in 2. The store is not changed here: the
// documents leave it by a later ingest or flush, as the printed text explains.
int forget(const stdfs::path& root, const std::string& project, const std::string& axis, const std::string& key,
           std::ostream& out) {
  if (!is_valid_key(key)) {
    convert_cli_logger().error("not a source key: %s (--status lists the registered sources)", key);
    return 2;
  }
  // The removed entry is kept because its path is printed below, when the index no longer has it.
  const auto entry = forget_source(project, axis, key, root);
  if (!entry) {
    convert_cli_logger().error("no source '%s' is registered for '%s' of project '%s' (--status lists them)", key, axis, project);
    return 2;
  }
  // Read again after the removal, because what is left decides the advice: while another source is
  // registered, the next ingest of the axis drops the documents; with none left, it takes a flush
  // or the ingest of another source.
  const nlohmann::json rest = load_index(project, axis, root);
  out << "Forgot source '" << key << "' (" << shown(*entry, "path") << "): its staged files and manifest are removed.\n";
  if (rest.empty()) {
    out << "No source of '" << axis << "' remains registered: its documents stay in the store until the axis is "
        << "flushed (tovik-admin flush " << project << " --axis " << axis << ") or another source is ingested.\n";
  } else {
    out << "Its documents leave the store at the next 'tovik-ingest " << axis << "' of project '" << project << "'.\n";
  }
  return 0;
}

// Removes what the keys of `index` do not account for, then the leftovers of unfinished runs.
// `index` must be the current one: if it lacked a registered key, that source's entries would
// count as orphans and be deleted.
void prune(const stdfs::path& root, const std::string& project, const std::string& axis, const stdfs::path& axis_dir,
           const nlohmann::json& index, std::ostream& out) {
  const auto orphans = orphan_paths(axis_dir, keys_of(index));
  for (const auto& orphan : orphans) {
    std::error_code ec;
    // remove_all deletes a link itself, never what it points to.
    if (stdfs::is_directory(stdfs::symlink_status(orphan, ec))) {
      stdfs::remove_all(orphan, ec);
    } else {
      // Files and links land here, links to folders included, since symlink_status looks at the
      // entry itself and not at its target.
      stdfs::remove(orphan);
    }
  }
  out << "Pruned " << orphans.size() << " orphan entr(ies) from " << axis_dir.string() << "\n";
  // Leftovers lie beside the axis folder, not in it, so the orphan scan does not cover them. Their
  // line is printed only when there were some, the orphan count even when it is zero.
  const auto removed = remove_killed_run_leftovers(project, axis, root);
  if (!removed.empty()) {
    out << "Removed " << removed.size() << " leftover(s) of conversion runs that did not finish, beside "
        << axis_dir.string() << "\n";
  }
}

// Shows how a conversion would sort the files, using is_supported on each relative path; no
// staging or index function is called. A missing --src and a path that is no directory both give
// 2, while a folder without files gives two zero counts and 0.
int dry_run(const std::optional<std::string>& src, std::ostream& out) {
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as no directory instead of
  // throwing.
  if (!src || !stdfs::is_directory(*src, ec)) {
    convert_cli_logger().error("--src must be a valid directory in --dry-run mode");
    return 2;
  }
  std::vector<stdfs::path> files;
  // Folders that may not be opened are skipped. Links to folders are not entered, since no follow
  // option is given, but a link to a regular file is listed as a file.
  for (auto it = stdfs::recursive_directory_iterator(*src, stdfs::directory_options::skip_permission_denied, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    // The type test has its own error code: the loop condition watches `ec`, so one entry that
    // cannot be examined would otherwise end the whole walk.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(stdfs::relative(it->path(), *src));
  }
  // Directory iteration has no defined order; sorting makes two runs over the same folder print
  // the same listing.
  std::sort(files.begin(), files.end(), detail::walk_order_less);
  std::size_t convert = 0, skip = 0;
  for (const auto& relative : files) {
    if (is_supported(relative)) {
      out << "  would convert: " << relative.string() << "\n";
      ++convert;
    } else {
      out << "  would skip:    " << relative.string() << " (ext not supported)\n";
      ++skip;
    }
  }
  out << "\nDry-run: " << convert << " would be converted, " << skip << " skipped.\n";
  return 0;
}

// Refuses the source folder `opened` (a path through it, as opened), named `folder`, when it is,
// holds or lies in another project's pinned code folder.
void refuse_others_code(const config::Settings& settings, const stdfs::path& opened, const stdfs::path& folder) {
  // Handed to convert_directory as its refuse_opened callback, so the check applies to the folder
  // really opened, not just to its name. The handler in conversion turns the exception into exit
  // status 2.
  const auto overlap = ingestion::others_pinned_code(settings, opened, settings.project);
  if (!overlap) return;
  throw OverlapRefused("Refusing to stage " + folder.string() + " for project " +
                       util::text::py_repr(settings.project) + ": " + *overlap + ". Nothing was staged.");
}

// Converts one folder and registers it. Returns 2 when the run is refused, fails or passes the
// threshold, 1 when the report has issues, else 0. A run that ends in 1, or in 2 because of the
// threshold, has still staged and registered its source.
int conversion(const ap::Namespace& args, const stdfs::path& root, const std::string& project, const std::string& axis,
               const std::atomic<bool>* stop, std::ostream& out) {
  const auto src_text = args.text("src");
  if (!src_text) {
    convert_cli_logger().error("--src is required unless --status or --dry-run is set");
    return 2;
  }
  const stdfs::path src(*src_text);
  // The test seam of reads (util/test_pause.h): "." holds the conversion before it looks its
  // source folder up by name.
  util::pause_at("TOVIK_TEST_READ_PAUSE", ".");
  std::error_code ec;
  if (!stdfs::is_directory(src, ec)) {
    convert_cli_logger().error("source directory not found: %s", *src_text);
    return 2;
  }
  // Subtree, manifest, reuse record and index entry are all located through this key, so it has to
  // be the same for each step of the run.
  const std::string key = source_key(src);
  const stdfs::path subtree = source_staging_dir(project, axis, key, root);
  // Overlaps are judged on the resolved folder, whereas convert_directory and record_source
  // receive the path as it was given.
  const stdfs::path folder = resolve_source(src);
  // A folder that is, lies inside or holds a registered source's would be staged twice.
  bool listed = false;  // the index the last check read lists this folder's key
  // The folder the first check saw: the one converted. A tovik-ingest that runs this conversion
  // names the folder it opened and checked, which the folder at the path must still be.
  std::optional<util::fs::FolderIdentity> checked;
  // With an identity handed in, the first check already compares the folder against it. Without
  // one, the first check fills `checked` and only the check at registration compares.
  if (const auto handed = util::env::get(std::string(config::CONVERT_SOURCE_IDENTITY_ENV))) {
    checked = util::fs::FolderIdentity::parse(*handed);
  }
  // Runs twice: on the index loaded below, and again through record_source. Both runs share
  // `checked` and `listed` by reference. `listed` is set before anything can throw, because the
  // handler at registration relies on it.
  const auto refuse_overlaps = [&](const nlohmann::json& index) {
    listed = index.contains(key);
    const Overlaps overlaps = overlapping_sources(index, folder);
    // When no identity can be read, `seen` is empty, and that counts as a changed folder once
    // `checked` is set.
    const auto seen = util::fs::FolderIdentity::parse(overlaps.identity);
    // Registered only while its path leads to the folder converted.
    if (checked && !(seen && seen->same_folder(*checked))) {
      throw OverlapRefused("Refusing to register " + folder.string() +
                           ": the folder at its path changed while it was being converted; nothing was registered — "
                           "run again once it stays put");
    }
    // The same value goes to convert_directory as source_identity, so that the overlap check and
    // the conversion speak of one folder.
    if (!checked) checked = seen;
    if (!overlaps.empty()) {
      throw OverlapRefused(overlap_refusal(folder, overlaps, axis, project));
    }
  };
  // The first check comes before this run deletes or writes anything in staging, so a refusal here
  // leaves the staged files as they were.
  try {
    refuse_overlaps(load_index(project, axis, root));
  } catch (const OverlapRefused& e) {
    convert_cli_logger().error("%s", e.what());
    return 2;
  }
  // What killed runs left for this axis goes first, whichever source they were converting.
  remove_killed_run_leftovers(project, axis, root);
  const stdfs::path manifest = staging_manifest_path(project, axis, key, root);
  convert_cli_logger().info("Staging '%s' -> %s", *src_text, subtree);

  // Another project's pinned code folder is no one else's source: neither the folder opened nor
  // a folder met below it.
  const config::Settings for_pins = config::load_settings({{"project", project}});
  StagingReport report;
  // convert_directory fills these two through the pointers in its options; the manifest and the
  // change record are written from them afterwards.
  KnownDigests digests;
  StagedChanges changes;
  // Has to be read before convert_directory replaces the subtree. It is handed to
  // note_staged_changes at the end, together with the changes made since.
  const std::string before = conversion_stamp(project, axis, key, root);
  try {
    // keep_json is on only for the axis "bugs". The two switches read from the environment are on
    // only when the value found is exactly "1", so "true" or an unset variable leaves them off.
    // refuse_opened guards the folder itself, fenced the folders met below it.
    report = convert_directory(src, subtree,
                               {.clean = true,
                                .keep_json = axis == "bugs",
                                .stop = stop,
                                .reuse_record = reuse_record_path(project, axis, key, root),
                                .convert_every_file = util::env::get(config::CONVERT_EVERY_FILE_ENV) == "1",
                                .digests = &digests,
                                .changes = &changes,
                                .leave_replaced_tree = util::env::get(config::CONVERT_LEAVES_REPLACED_ENV) == "1",
                                .source_identity = checked,
                                .refuse_opened = [&](const stdfs::path& opened) {
                                  refuse_others_code(for_pins, opened, folder);
                                },
                                .fenced = ingestion::others_pinned_identities(for_pins, project)});
  } catch (const ConverterMissingError& e) {
    // Each of these handlers returns before the manifest, the change record and the index are
    // written, so this run does not register a source whose conversion failed. Other exceptions
    // pass on to commands::run.
    convert_cli_logger().error("%s", e.what());
    return 2;
  } catch (const SourceNotFoundError& e) {
    convert_cli_logger().error("%s", e.what());
    return 2;
  } catch (const OverlapRefused& e) {
    convert_cli_logger().error("%s", e.what());
    return 2;
  } catch (const ConversionInterrupted&) {
    convert_cli_logger().error("conversion interrupted — the staged tree of '%s' is as it was", *src_text);
    return 2;
  }

  // A review needs both a backend name and at least one flagged file. An empty --agentic counts as
  // none, and without a review no runner is built.
  const auto agentic = args.text("agentic");
  if (agentic && !agentic->empty() && report.flagged() > 0) {
    try {
      // Called for its exception alone: a prompt that cannot be had ends the run before a runner
      // is built.
      review_system_prompt();
    } catch (const std::exception& e) {
      convert_cli_logger().error("LLM review gate unavailable: %s", e.what());
      return 2;
    }
    const config::Settings settings = config::make_settings();
    std::unique_ptr<core::LlmRunner> runner;
    try {
      runner = ingestion::agents::build_runner(*agentic, settings);
    } catch (const std::exception& e) {
      convert_cli_logger().error("could not build LLM runner (%s): %s", *agentic, e.what());
      return 2;
    }
    convert_cli_logger().info("running LLM review gate (%s) on %d flagged file(s)…", runner->describe(), report.flagged());
    // From here on, non-empty review_results are the sign that staged files may differ from what
    // was converted; the manifest and the change list below both depend on it.
    report.review_results = review_flagged(report, *runner);
  }

  out << report.render() << "\n";
  if (report.total() > 0) {
    // The subtree holds exactly what the conversion staged, unless a review rewrote some of it.
    if (report.review_results.empty()) {
      // No review ran, so the digests gathered while converting still describe the staged files.
      save_staging_manifest(manifest, digests);
    } else {
      // A rewritten file no longer matches its digest from the conversion, so the manifest is made
      // from the subtree, with the digests passed along.
      save_staging_manifest(manifest, subtree, &digests);
    }
    out << "\nStaging manifest saved: " << manifest.string() << "\n";
  } else {
    // The subtree was just rebuilt empty: a manifest of an earlier run would describe files that are gone.
    stdfs::remove(manifest);
  }
  // A review rewrites staged files behind the list of changes.
  if (!report.review_results.empty()) changes.known = false;
  // Has to follow the line above, or a list that misses the review's rewrites would be recorded as
  // a known one.
  note_staged_changes(project, axis, key, root, before, changes);
  save_unread_sources(unread_sources_path(project, axis, key, root), report);
  try {
    // Checked again as it registers: a conversion of an overlapping folder may have registered
    // it meanwhile. What this run staged for a source it never registered goes.
    record_source(project, axis, src, static_cast<long long>(digests.size()), root, refuse_overlaps);
  } catch (const OverlapRefused& e) {
    // `listed` was set by the check that has just refused. A key already in the index belongs to
    // an earlier registration and keeps its staged files; only a key absent from it is cleaned up.
    if (!listed) remove_staged_source(project, axis, key, root);
    convert_cli_logger().error("%s", e.what());
    return 2;
  }
  out << "Source registered as '" << key << "' in " << index_path(project, axis, root).string() << "\n";

  // The comparison is strict and counts files that were not converted along with those still
  // flagged. With a threshold of 3, two flagged and one unconverted pass and a fourth file fails;
  // 0 tolerates none, and -1 or any other negative number turns the check off.
  const long long threshold = args.integer("fail_threshold").value_or(-1);
  const std::size_t still_flagged = report.still_flagged() + report.not_converted();
  if (threshold >= 0 && static_cast<long long>(still_flagged) > threshold) {
    convert_cli_logger().error(
        "Threshold exceeded: %d file(s) still flagged (--fail-threshold %d) — ingest blocked. Review the report "
        "above before ingesting.",
        still_flagged, threshold);
    // The source is already registered at this point, so the staged files stay for inspection; it
    // is the exit status that tells a pipeline to stop. It takes precedence over the 1 for a
    // report with issues.
    return 2;
  }
  return report.has_issues() ? 1 : 0;
}

}  // namespace

// Only describes the options; convert_main parses against it. --axis and --project are required,
// which is what lets convert_main dereference their values without a test.
ap::Command convert_options() {
  ap::Command c("tovik-convert", "");
  c.add({.flag = "--src", .help = "Source directory of raw documents to convert.", .metavar = "DIR"});
  // The choices come from VALID_AXES, so a new axis is added there. The text reaches conversion
  // unchanged and is compared with "bugs".
  c.add({.flag = "--axis",
         .help = "Target knowledge axis.",
         .choices = {std::begin(VALID_AXES), std::end(VALID_AXES)},
         .required = true});
  // The slug becomes part of the staging location, so slug_argument sees it while parsing, before
  // any path is built from it.
  c.add({.flag = "--project",
         .help = "Project slug (used to namespace the staging directory).",
         .metavar = "SLUG",
         .convert = commands::slug_argument,
         .required = true});
  c.add({.flag = "--staging",
         .help = "Override the default staging root: TOVIK_STAGING_DIR, else the folder staging in TOVIK_HOME "
                 "(~/.tovik/staging when TOVIK_HOME is unset).",
         .metavar = "DIR"});
  c.add({.flag = "--clean",
         .help = "Without --src: wipe the whole axis staging dir and its source index. With --src: redundant (that "
                 "source's subtree is always rebuilt).",
         .kind = ap::OptionKind::Flag});
  c.add({.flag = "--prune-orphans",
         .help = "Delete entries under the axis dir that belong to no registered source (residue of the old flat "
                 "layout).",
         .kind = ap::OptionKind::Flag});
  c.add({.flag = "--forget",
         .help = "Unregister the source KEY (see --status) and remove its staged files and manifest, so that the "
                 "next ingest removes its documents. For a source whose folder was moved or deleted.",
         .metavar = "KEY"});
  c.add({.flag = "--dry-run", .help = "Print what would be converted without writing any files.", .kind = ap::OptionKind::Flag});
  c.add({.flag = "--status", .help = "Print the current staging manifest without converting.", .kind = ap::OptionKind::Flag});
  c.add({.flag = "--agentic",
         .help = "Enable LLM review gate for flagged files. Accepts: 'copilot', a model alias (gpt/claude/sonnet/opus), "
                 "or a full model id. Governance: use only governed backends for proprietary content.",
         .metavar = "BACKEND"});
  c.add({.flag = "--env", .help = "Environment tag (default: dev).  Not used for staging path.", .metavar = "ENV",
         .default_value = std::string("dev")});
  c.add({.flag = "--fail-threshold",
         .help = "Exit 2 (not 1) when more than N files remain flagged after conversion (and optionally LLM review).  "
                 "Useful in scheduled pipelines that should block ingest on too many low-quality files. -1 (default) "
                 "disables the threshold.",
         .metavar = "N",
         .kind = ap::OptionKind::Integer,
         .default_value = -1LL});
  c.add({.flag = "--verbose", .help = "Enable debug logging.", .kind = ap::OptionKind::Flag, .short_flag = "-v"});
  return c;
}

// `stop` is handed on to conversion alone; the other modes do not look at it.
int convert_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                 const std::atomic<bool>* stop) {
  const ap::ArgumentParser parser("tovik-convert", kDescription);
  const ap::ParseResult parsed = parser.parse_options(convert_options(), argv);
  // Parsing can end the run by itself, as on a usage error. That status is returned before logging
  // is configured or staging is looked at.
  if (const auto status = commands::parse_end(parsed, out, err)) return *status;
  const ap::Namespace& args = parsed.args;
  util::log::configure(args.flag("verbose") ? util::log::Level::Debug : util::log::Level::Info,
                       util::log::Format::LevelMessage);
  // The locations and the index are worked out inside the lambda, so that an exception from them
  // reaches commands::run and not the caller.
  return commands::run({.program = "tovik-convert", .logger = convert_cli_logger(), .out = out, .err = err}, [&] {
    // --staging is this run's root, passed to every location as a value.
    const auto staging = args.text("staging");
    const stdfs::path root = staging ? config::staging_root(*staging) : config::staging_root();
    const std::string project = *args.text("project");
    const std::string axis = *args.text("axis");
    const stdfs::path axis_dir = axis_staging_dir(project, axis, root);
    // Serves the status listing and the pruning. forget and conversion load the index again at the
    // moment they need its current state.
    const nlohmann::json index = load_index(project, axis, root);

    // The order of these tests is the precedence when several modes are given: --status comes
    // before --forget, which comes before --prune-orphans, so --status together with --clean wipes
    // nothing.
    if (args.flag("status")) return status_listing(root, project, axis, axis_dir, index, out);
    if (const auto key = args.text("forget")) return forget(root, project, axis, *key, out);
    if (args.flag("prune_orphans")) {
      prune(root, project, axis, axis_dir, index, out);
      // Pruning can be the whole job or a first step: without --src the run ends here, with it a
      // dry run or a conversion follows.
      if (!args.text("src")) return 0;
      return args.flag("dry_run") ? dry_run(args.text("src"), out) : conversion(args, root, project, axis, stop, out);
    }
    // With --src the option falls through to the conversion, which passes clean = true in any
    // case.
    if (args.flag("clean") && !args.text("src")) {
      stdfs::remove_all(axis_dir);
      // The index has to be emptied along with the files, or its entries would go on naming
      // sources that have nothing staged.
      save_index(project, axis, nlohmann::json::object(), root);
      out << "Wiped staging for '" << axis << "': " << axis_dir.string() << "\n";
      return 0;
    }
    if (args.flag("dry_run")) return dry_run(args.text("src"), out);
    return conversion(args, root, project, axis, stop, out);
  });
}

}  // namespace tovik::preingest

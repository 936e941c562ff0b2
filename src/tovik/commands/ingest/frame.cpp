/*
 * Defines the tovik-ingest command line and carries out one run of it. main parses the arguments,
 * finds the sub-command's handler by name and calls it inside commands::run. There the project's
 * write hold comes first, then a note of what the held snapshot zones contain, then the handler,
 * and a backup only after a status of 0. Repeated warnings are limited through logger state shared
 * by the process, which two guard objects flush or restore on normal and exceptional exits alike.
 * Parser and handler table are separate lists joined by name, so a sub-command needs an entry in
 * both.
 */
#include "tovik/commands/ingest/frame.h"

#include <functional>
#include <iostream>
#include <map>

#include "tovik/commands/frame/arg_types.h"
#include "tovik/commands/ingest/binding_commands.h"
#include "tovik/commands/frame/entry.h"
#include "tovik/commands/frame/error_exits.h"
#include "tovik/commands/ingest/code_axis.h"
#include "tovik/commands/ingest/scope.h"
#include "tovik/commands/ingest/snapshot_hook.h"
#include "tovik/commands/ingest/staged_axes.h"
#include "tovik/config/models_catalog.h"
#include "tovik/config/registry.h"
#include "tovik/sources/sync.h"
#include "tovik/util/text.h"

namespace tovik::cli {
namespace {

namespace ap = util::argparse;

// Maps a sub-command name to its handler and to how it uses the store. The keys must match the
// add_command names in _build_parser, because main looks the parsed name up with at(), which
// throws when the key is absent.
const commands::HandlerTable& handlers() {
  using enum commands::StoreUse;
  // Built on the first call and kept for the life of the process, so the reference main takes to
  // an entry stays valid during the whole run.
  static const commands::HandlerTable table = {
      {"specs", {detail::_cmd_specs, Writes}},
      {"bugs", {detail::_cmd_bugs, Writes}},
      {"devops", {detail::_cmd_devops, Writes}},
      {"code", {detail::_cmd_code, Writes}},
      {"all", {detail::_cmd_all, Writes}},
      {"link-code", {detail::_cmd_link_code, Writes}},
      {"link-devops", {detail::_cmd_link_devops, Writes}},
      {"unlink", {detail::_cmd_unlink, Writes}},
      {"bindings", {detail::_cmd_bindings, Reads}},
      // Writes only the working folder's .env, never the store: it runs after the warning.
      {"set-default", {detail::_cmd_set_default, Reads}},
  };
  return table;
}

// slug_argument checks the value while the command line is parsed, so handlers do not meet an
// unchecked slug from this option. No default is set here: the fallback to env/.env named in the
// help texts happens after parsing.
ap::Option project_option(std::string help, bool required = false) {
  return {.flag = "--project", .help = std::move(help), .convert = commands::slug_argument, .required = required};
}

// Leaving the option out yields 3600, one hour, for both link commands. The help text comes from
// the caller because link-code also documents 0 as manual only.
ap::Option interval_option(std::string help) {
  return {.flag = "--interval", .help = std::move(help), .kind = ap::OptionKind::Integer, .default_value = 3600LL};
}

// What --path does on the axes whose sources are staged: the folder is remembered, not read once.
constexpr const char* kRememberedPath =
    "Ingest this folder instead of the axis's source folder setting. It is remembered as a source of the axis: "
    "every later run of the axis that has a folder to read (this option, or the setting's folder) ingests it "
    "again, until `tovik-convert --forget` forgets it.";

// Adds the options shared by the commands that ingest: specs, bugs, devops, code and all. Only the
// --path text varies, since the staged axes remember the folder while code reads it for one run.
// The binding commands do not call this and declare their own --project and --path.
void _add_common_flags(ap::Command& command, std::string path_help) {
  command.add({.flag = "--path", .help = std::move(path_help)});
  command.add(
      project_option("Project slug (lowercase, [a-z0-9-], max 32 chars). Default: from env/.env (or 'demo-project')."));
  command.add({.flag = "--persist-dir",
               .help = "Store location (vectors + projects.json + graph). Default: ~/.tovik/data, or "
                       "TOVIK_PERSIST_DIR / TOVIK_HOME when set. Point this at the SAME dir the MCP server uses, or "
                       "the ingest lands in a store nothing reads.",
               .metavar = "DIR"});
  // The parsed value is stored as "environment", not under the flag's own name, so handlers must
  // ask for it by that key.
  command.add({.flag = "--env",
               .dest = "environment",
               .help = "Environment slug (default: from env/.env or 'dev'). Standard: dev, col, pre, prd. Custom "
                       "slugs also accepted.",
               .metavar = "ENV",
               .convert = commands::environment_argument});
  // Three cases result from OptionalText: without the flag there is no value and the deterministic
  // readers run; a bare --agentic gives const_value, "gpt-5-mini"; `--agentic copilot` gives
  // "copilot". Setting a default_value here would turn the agent on for every run.
  command.add({.flag = "--agentic",
               .help = "Use an LLM-powered ingestion agent. Without a value: uses GitHub Models with gpt-5-mini. "
                       "With `copilot`: uses the local subprocess Copilot CLI in auto-model mode. With a model name "
                       "or full id: uses GitHub Models with that model. Supported short-names: " +
                       util::text::join(config::list_shortnames(), ", ") +
                       ". Family aliases: gpt, claude, sonnet, opus (resolved via TOVIK_FAMILY_* settings). Or pass "
                       "a full id (e.g. openai/gpt-5).",
               .metavar = "MODEL",
               .kind = ap::OptionKind::OptionalText,
               .const_value = "gpt-5-mini"});
  // No default_value is set, so an omitted option stays distinguishable from a chosen one;
  // _build_agentic_runner fills in INGEST_DEFAULT_EFFORT. The help text is built from that same
  // constant and follows it when it changes.
  command.add({.flag = "--reasoning-effort",
               .help = std::string("Override reasoning_effort for this run. Default for ingestion: ")
                           .append(INGEST_DEFAULT_EFFORT)
                           .append(" (structured extraction benefits little from heavier reasoning)."),
               .choices = {"minimal", "low", "medium", "high"}});
  command.add({.flag = "--overwrite-held-snapshots",
               .help = "Publish the zones this run writes even over snapshots that a failed restore keeps and "
                       "that still cannot be read (their version becomes the previous one); one that can be read "
                       "is brought in first, as always. Held zones the run does not write stay held, and so does a "
                       "held graph, to which a run only adds. Only when what the run writes is to replace them on "
                       "purpose.",
               .kind = ap::OptionKind::Flag});
}

// What --yes confirms on every axis that reads a folder.
std::string removal_confirmation(const std::string& threshold) {
  // A sentence tail that starts in lower case: callers put "Confirm " or "Also confirms " before
  // it. The threshold arrives as text, ready to be joined.
  return "a run that would remove every document of the axis, or more than " + threshold +
         ", because their files are gone from the source folder.";
}

// The one way to name a project's code folder again on purpose (ingestion/code_pins.h).
ap::Option repin_option() {
  // Shared by code and link-code, the two commands that name a project's code folder, so that both
  // describe the same rule for changing the pin.
  return {.flag = "--repin",
          .help = "Pin this folder as the project's code folder, in place of the one pinned before (moved, "
                  "replaced, made again, or another folder altogether), once no other project's pinned code folder "
                  "is, holds or lies in it. Without it a run or binding of any other folder than the pinned one, "
                  "or of the pinned one changed, is refused.",
          .kind = ap::OptionKind::Flag};
}

// Used by the three staged axes. The code axis declares its own pair, because its --full text sets
// no file threshold, and `all` declares neither option.
void add_full_and_yes(ap::Command& command) {
  // The same constant is the limit in removal_confirmed, so the number shown in both help texts is
  // the one that is enforced there.
  const std::string threshold = std::to_string(FULL_WARN_THRESHOLD);
  command.add({.flag = "--full",
               .help = "Force a full re-ingest of every file, ignoring the incremental manifest. Stale docs (files "
                       "that disappeared from source) are pruned from the store and the manifest is updated. "
                       "Default: incremental — only changed/new files are re-embedded and deleted files are "
                       "pruned. When staging has more than " +
                       threshold + " files, --yes is required.",
               .kind = ap::OptionKind::Flag});
  command.add({.flag = "--yes",
               .help = "Proceed without confirmation when --full would ingest more than " + threshold +
                       " files. Required to guard against accidental mass-ingest from staging residue. Also confirms " +
                       removal_confirmation(threshold),
               .kind = ap::OptionKind::Flag});
}

}  // namespace

// Assembles the parser anew on each call. Every reference returned by add_command is used up
// before the next command is added, so nothing here depends on such references surviving later
// additions; keep that order when adding options.
ap::ArgumentParser detail::_build_parser() {
  ap::ArgumentParser parser("tovik-ingest", "Tovik ingestion CLI.");

  auto& specs = parser.add_command("specs", "Ingest specs from a folder mirror.");
  _add_common_flags(specs, kRememberedPath);
  add_full_and_yes(specs);
  auto& bugs = parser.add_command("bugs", "Ingest resolved bugs from a folder mirror.");
  _add_common_flags(bugs, kRememberedPath);
  add_full_and_yes(bugs);
  auto& devops =
      parser.add_command("devops", "Ingest DevOps work items (Features/PBI/open bugs) from a folder mirror.");
  _add_common_flags(devops, kRememberedPath);
  add_full_and_yes(devops);

  auto& code = parser.add_command(
      "code",
      "Ingest source code (symbol-aware chunking). LOCAL-only corpus — run against a local instance with snapshots "
      "off.");
  // Does not use kRememberedPath: here the folder applies to this run only and does not become a
  // remembered source of the axis.
  _add_common_flags(code, "Override the source dir for this run.");
  code.add({.flag = "--summary-lang",
            .help = "Language for LLM code summaries when --agentic is used (D2 enrichment). Default: "
                    "TOVIK_CODE_SUMMARY_LANGUAGE (or 'English')."});
  code.add({.flag = "--full",
            .help = "Force a full re-embed of every file, ignoring the incremental manifest (F29b). Default: "
                    "incremental — only changed/new files are re-embedded and deleted files are pruned.",
            .kind = ap::OptionKind::Flag});
  code.add({.flag = "--yes",
            .help = "Confirm " + removal_confirmation(std::to_string(FULL_WARN_THRESHOLD)),
            .kind = ap::OptionKind::Flag});
  code.add(repin_option());

  auto& all = parser.add_command("all", "Ingest all axes (specs + bugs + devops).");
  // One folder serves three axes, so the text differs from that of a single axis.
  _add_common_flags(all,
                    "Ingest this folder on specs, bugs and devops, each axis taking its own kind of files. It is "
                    "remembered as a source of each of the three, as their own --path is.");

  auto& link_code = parser.add_command(
      "link-code", "Register a code-axis source binding so the LOCAL scheduler drives incremental syncs.");
  link_code.add(project_option("Project slug. Default: from env/.env."));
  // Required here, unlike the --path of the ingesting commands, which can fall back to a
  // configured source folder.
  link_code.add({.flag = "--path", .help = "Absolute path to the source tree.", .required = true});
  link_code.add(interval_option("Sync interval in seconds (default 3600). 0 = manual only."));
  link_code.add(repin_option());

  auto& link_devops =
      parser.add_command("link-devops", "Register an Azure DevOps source binding (cloud or local scheduler).");
  link_devops.add(project_option("Project slug. Default: from env/.env."));
  // The only link-devops option the parser insists on. Organisation and project name may be left
  // out, with the settings named in their help texts as defaults.
  link_devops.add({.flag = "--root-id",
                   .help = "Root Feature/Epic work-item id whose descendants are ingested.",
                   .kind = ap::OptionKind::Integer,
                   .required = true});
  link_devops.add({.flag = "--org", .help = "Azure DevOps org URL. Default: TOVIK_DEVOPS_ORG."});
  link_devops.add({.flag = "--project-name", .help = "ADO project name. Default: TOVIK_DEVOPS_PROJECT."});
  link_devops.add(interval_option("Sync interval in seconds (default 3600)."));
  link_devops.add({.flag = "--location",
                   .help = "Scheduler location: cloud (in-container) or local (default: cloud).",
                   .choices = {"cloud", "local"},
                   .default_value = std::string("cloud")});

  auto& unlink = parser.add_command("unlink", "Remove a source binding.");
  unlink.add(project_option("Project slug. Default: from env/.env."));
  // Known kinds appear only in the help text, not as choices, so the parser accepts any text and
  // the handler has to deal with an unknown kind.
  unlink.add({.flag = "--kind",
              .help = "Source kind to remove. Known: " + util::text::join(sources::known_kinds(), ", ") + ".",
              .required = true});

  auto& bindings = parser.add_command("bindings", "List registered source bindings and their schedule state.");
  bindings.add(project_option("Filter by project slug."));

  auto& set_default = parser.add_command(
      "set-default", "Write TOVIK_PROJECT=<slug> to .env in the current directory (workspace default).");
  // The one use of project_option that makes the slug mandatory: falling back to the current
  // default would be pointless in a command whose job is to set it.
  set_default.add(project_option("Project slug to set as the workspace default (lowercase, [a-z0-9-], max 32 chars).",
                                 /*required=*/true));
  return parser;
}

namespace {

// Repeated warnings limited while a run lives; afterwards every warning is written again, so that
// what runs next in this process (tests call main in-process) is not limited.
struct RepeatedWarningsHeldBack {
  RepeatedWarningsHeldBack() { util::log::limit_repeated_warnings(REPEATED_WARNINGS_SHOWN); }
  // The flush comes while the limit is still in force, so what was held back under it gets written
  // before 0 lifts the limit.
  ~RepeatedWarningsHeldBack() {
    util::log::flush_repeated_warnings();
    util::log::limit_repeated_warnings(0);
  }
  // The guard stands for process-wide state: a copy that died early would lift the limit while the
  // run is still going.
  RepeatedWarningsHeldBack(const RepeatedWarningsHeldBack&) = delete;
  RepeatedWarningsHeldBack& operator=(const RepeatedWarningsHeldBack&) = delete;
};

// Writes out the held-back warnings on the way out of a handler, before an error that ends it is shown.
struct RepeatedWarningsFlushed {
  // Has to be spelled out, because declaring the copy constructor below, even as deleted,
  // suppresses the implicit default constructor.
  RepeatedWarningsFlushed() = default;
  // Leaves the limit as it is; only RepeatedWarningsHeldBack lifts it, so warnings from the backup
  // after the handler are still limited.
  ~RepeatedWarningsFlushed() { util::log::flush_repeated_warnings(); }
  RepeatedWarningsFlushed(const RepeatedWarningsFlushed&) = delete;
  RepeatedWarningsFlushed& operator=(const RepeatedWarningsFlushed&) = delete;
};

}  // namespace

int main(const std::vector<std::string>& argv) {
  Args args;
  // When parsing already settles the outcome, its status is returned here, before the warning
  // limit is set or the project's write hold is taken.
  if (const auto status = commands::parse_command_line(detail::_build_parser(), argv, args)) return *status;
  // Thousands of files may repeat one warning; a few of each kind tell the story.
  const RepeatedWarningsHeldBack held_back;
  // This lookup happens outside commands::run, so a name without a table entry throws straight out
  // of main instead of going through the error handling there.
  const commands::SubCommand& command = handlers().at(args.command);
  const commands::Invocation invocation{
      .program = "tovik-ingest", .command = args.command, .logger = logger(), .store = command.store};
  // The write hold is the first local of this lambda and is therefore destroyed last, also when
  // the handler throws. Keep it ahead of the other steps, or changes could be made without it.
  return commands::run(invocation, [&] {
    // One writer of the project at a time, from before its first change through its backup.
    const snapshot::ProjectWrite write = begin_run_write(args);
    // What the held zones hold before the run tells which of them it wrote;
    // unknown, none of them is overwritten.
    std::map<std::string, std::string> held_before;
    // A failure here is logged and does not stop the ingest: the map stays empty and the run goes
    // on to the handler.
    try {
      held_before = held_before_run(args);
    } catch (const std::exception& e) {
      logger().error("post-ingest snapshot: %s", e.what());
    }
    int status = 0;
    {
      // The inner block ends this guard right after the handler, so on a normal return the
      // held-back warnings are written before any line of the backup.
      const RepeatedWarningsFlushed flushed;
      status = command.handler(args);
    }
    // Stays default-constructed when the handler returns a nonzero status, since a run that did
    // not finish with 0 is not backed up.
    RunBackup backed_up;
    if (status == 0) {
      // An exception is turned into SnapshotOutcome::Failed, so a thrown failure and one reported
      // by the backup itself share the exit path below.
      try {
        backed_up = post_ingest_backup(args, held_before);
      } catch (const std::exception& e) {
        logger().error("post-ingest snapshot: %s", e.what());
        backed_up.outcome = SnapshotOutcome::Failed;
      }
    }
    // The run's last line comes last, after the warnings held back.
    util::log::flush_repeated_warnings();
    // The exit status becomes 1 although the handler returned 0, so that scripts notice the stale
    // backup. Nothing already ingested is undone.
    if (backed_up.outcome == SnapshotOutcome::Failed) {
      // What the run wrote stays; only the remote copy is behind, in the zones named.
      if (!backed_up.held.empty()) logger().info("tovik-ingest %s: %s.", args.command, backed_up.held);
      // Carries its own leading "; " so the message below reads as one sentence whether or not
      // anything was brought in.
      const std::string brought = write.brought_in().empty() ? "" : "; " + brought_in_text(write);
      std::cerr << "tovik-ingest " << args.command
                << ": the local store holds this run's data, but its snapshot backup failed (see above)" << brought
                << backed_up.what_went_out() << "\n";
      return 1;
    }
    // last_line may yield nothing, and then no line is logged. The handler's status is passed on
    // unchanged, including a nonzero one that skipped the backup.
    if (const auto last = backed_up.last_line(write)) logger().info("tovik-ingest %s: %s", args.command, *last);
    return status;
  });
}

}  // namespace tovik::cli

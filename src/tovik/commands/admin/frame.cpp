/*
 * Builds the tovik-admin command line and runs one sub-command from it. The entry point parses the
 * arguments, looks the command's name up in the handler table and passes the handler, with its
 * store use, to the shared runner. Parser and table are joined only by that name, so a new
 * sub-command has to be added to both with the same spelling. Handlers read their values by
 * destination name, and the differing names for a project are folded into one settings key.
 */
#include "tovik/commands/admin/frame.h"

#include <functional>
#include <iostream>
#include <map>

#include "tovik/commands/admin/commands.h"
#include "tovik/commands/frame/arg_types.h"
#include "tovik/commands/frame/entry.h"
#include "tovik/commands/frame/error_exits.h"
#include "tovik/config/axes.h"
#include "tovik/config/templates_io.h"
#include "tovik/snapshot/config.h"

namespace tovik::admin {
namespace {

namespace ap = util::argparse;

// Built on the first call and kept for the life of the process, so references into it stay valid.
// The second member of an entry states what the command does to the store, not to files in
// general: new-spec can write an output file and is still marked Reads. The runner receives this
// mark, so a handler that begins to change the store needs its entry changed too.
const commands::HandlerTable& handlers() {
  using enum commands::StoreUse;
  static const commands::HandlerTable table = {
      {"list-projects", {detail::_cmd_list, Reads}},
      {"seed-help", {detail::_cmd_seed_help, Writes}},
      {"rename-project", {detail::_cmd_rename, Writes}},
      {"drop-project", {detail::_cmd_drop, Writes}},
      {"flush", {detail::_cmd_flush, Writes}},
      {"reset", {detail::_cmd_reset, Writes}},
      {"rollback", {detail::_cmd_rollback, Writes}},
      {"show-collection-names", {detail::_cmd_show, Reads}},
      {"new-spec", {detail::_cmd_new_spec, Reads}},
      {"list-models", {detail::_cmd_list_models, Reads}},
      {"test-runtime", {detail::_cmd_test_runtime, Reads}},
      {"graph-check", {detail::_cmd_graph_check, Reads}},
      {"rebuild-graph", {detail::_cmd_rebuild_graph, Writes}},
      {"reindex", {detail::_cmd_reindex, Writes}},
      {"promote-memory", {detail::_cmd_promote_memory, Writes}},
  };
  return table;
}

// The name has no leading dashes, which makes this a positional argument. The slug is checked
// while parsing, so a malformed one ends as a usage error before a handler runs. Only reset passes
// `required` as false, because `reset --all` names no project.
ap::Option slug_positional(std::string name = "slug", bool required = true) {
  return {.flag = std::move(name), .convert = commands::slug_argument, .required = required};
}

// The value is stored as "environment", not "env"; _scope_values reads it under that name, so the
// two must change together.
ap::Option env_option(std::string help = "") {
  return {.flag = "--env", .dest = "environment", .help = std::move(help), .metavar = "ENV", .convert = commands::environment_argument};
}

// A switch that takes no value. Handlers ask for it without the dashes: rebuild-graph reads
// "--force" as args.flag("force").
ap::Option flag(std::string name, std::string help) {
  return {.flag = std::move(name), .help = std::move(help), .kind = ap::OptionKind::Flag};
}

// "specs", "bugs", "devops": the axes a zone command empties.
std::vector<std::string> prose_axis_names() { return config::names_of(config::PROSE_AXES); }

// The zones rollback takes: the prose axes, the graph and the registry.
std::vector<std::string> rollback_zones() {
  std::vector<std::string> zones = prose_axis_names();
  zones.emplace_back(snapshot::GRAPH_ZONE);
  zones.emplace_back(snapshot::META_ZONE);
  return zones;
}

}  // namespace

util::log::Logger& logger() { return util::log::get_logger("tovik-admin"); }

// Absent and empty values leave their key out of the map altogether. For example, `flush shop
// --axis bugs --env dev` gives project "shop" and environment "dev", while `reindex` without
// options gives an empty map. The positional slug is tried before --project, so --project would
// win if a command had both. The names of rename-project, old_slug and new_slug, are not picked
// up.
std::map<std::string, std::string, std::less<>> detail::_scope_values(const Args& args) {
  std::map<std::string, std::string, std::less<>> values;
  for (const char* dest : {"slug", "project"}) {
    if (const auto project = args.text(dest); project && !project->empty()) values["project"] = *project;
  }
  if (const auto env = args.text("environment"); env && !env->empty()) values["environment"] = *env;
  return values;
}

// Each add_command returns a reference to the new sub-command inside `parser`, and the options are
// added through it. The `auto&` is needed: a plain `auto` would fill a copy, and the parser would
// not know the options.
ap::ArgumentParser detail::_build_parser() {
  ap::ArgumentParser parser("tovik-admin", "Tovik admin CLI — manage the project registry.");

  parser.add_command("list-projects", "List all registered projects.");

  auto& seed_help = parser.add_command("seed-help", "Ingest the bundled user guide into the reserved 'tovik-help' project.");
  seed_help.add({.flag = "--docs", .help = "Override docs dir (default: the bundled tovik.help guide)."});
  seed_help.add(flag("--force", "Re-ingest even if already seeded."));

  auto& rename = parser.add_command("rename-project", "Rename a project slug.");
  rename.add(slug_positional("old_slug"));
  rename.add(slug_positional("new_slug"));

  auto& drop = parser.add_command("drop-project", "Drop a project (registry entry + underlying collections).");
  drop.add(slug_positional());
  drop.add(env_option("Drop only this environment (default: drop all). Standard: dev, col, pre, prd."));

  auto& flush = parser.add_command("flush", "Clear ONE memory zone (axis) for a project/env; others intact.");
  flush.add(slug_positional());
  // Shares its list with rollback's --zone, so a new prose axis shows up in both; the graph is
  // cleared here by a separate flag, not as an axis.
  flush.add({.flag = "--axis", .choices = prose_axis_names(), .required = true});
  flush.add(env_option());
  flush.add(flag("--with-graph", "Also clear the graph zone."));

  auto& reset = parser.add_command("reset", "Reset all zones of a project, or wipe everything with --all.");
  // Slug, --all and --confirm are each optional to the parser, so it accepts a bare `reset`; which
  // combinations are allowed can only be decided in the handler.
  reset.add(slug_positional("slug", /*required=*/false));
  reset.add(env_option());
  reset.add(flag("--all", "Wipe the entire persist dir."));
  reset.add(flag("--confirm", "Required — destructive."));

  auto& rollback = parser.add_command("rollback", "Roll a single zone back to its previous snapshot version.");
  rollback.add(slug_positional());
  rollback.add({.flag = "--zone", .choices = rollback_zones(), .required = true});
  rollback.add(env_option());

  auto& show = parser.add_command("show-collection-names", "Resolve the effective collection names for a project/env.");
  show.add(slug_positional());
  show.add(env_option());

  auto& new_spec = parser.add_command("new-spec", "Scaffold a new spec from a canonical template (story|adr|epic).");
  // The accepted kinds follow this list, but the "(story|adr|epic)" in the command's summary is
  // written by hand and has to be kept in step.
  const auto& kinds = config::templates_io::TEMPLATE_KINDS;
  new_spec.add({.flag = "kind",
                .help = "Template kind to instantiate.",
                .choices = std::vector<std::string>(kinds.begin(), kinds.end()),
                .required = true});
  new_spec.add({.flag = "--id", .help = "Spec identifier, e.g. US-205 or ADR-007.", .required = true});
  new_spec.add({.flag = "--title", .help = "One-line title to place in the heading.", .required = true});
  new_spec.add({.flag = "--output",
                .help = "Write to this file path. If omitted, print to stdout.",
                .short_flag = "-o"});
  new_spec.add(flag("--force", "Overwrite the output file if it already exists."));

  parser.add_command("list-models", "List configured family aliases + short-names + live catalog cross-check.");

  auto& test_runtime =
      parser.add_command("test-runtime", "Send a sanity prompt through the selected runtime; report latency + tokens.");
  test_runtime.add({.flag = "--agentic",
                    .help = "Runtime to test. Without value: uses TOVIK_GHMODELS_MODEL. `copilot`: subprocess CLI. Or "
                            "any short-name / family alias / full id.",
                    .metavar = "MODEL",
                    .kind = ap::OptionKind::OptionalText});
  test_runtime.add({.flag = "--reasoning-effort",
                    .help = "Override reasoning_effort for this test call.",
                    .choices = {"minimal", "low", "medium", "high"}});

  parser.add_command("graph-check",
                     "Diagnose the knowledge graph (non-canonical types, empty graph). Exits non-zero on issues so a "
                     "scheduled task can trigger rebuild.");

  auto& rebuild = parser.add_command("rebuild-graph",
                                     "Drop the graph DB and re-extract from source folders. Vector store is untouched. "
                                     "Use --force to skip the prompt.");
  // The handler tests this flag before it calls confirmed(), so with --force no prompt is written
  // even on a terminal.
  rebuild.add(flag("--force",
                   "Skip the confirmation, which is asked only when standard input is a terminal (a scheduled task "
                   "or another program is never asked)."));

  auto& reindex = parser.add_command("reindex",
                                     "Drop + re-ingest all vector collections for a (project, env). Required after "
                                     "changing TOVIK_EMBED_MODEL. Graph untouched.");
  // An option and not a positional slug, so that it can be left out and the configured project
  // used.
  reindex.add({.flag = "--project", .help = "Target project slug (default: from env/.env).", .convert = commands::slug_argument});
  reindex.add(env_option("Target environment (default: from env/.env). Standard: dev, col, pre, prd."));
  reindex.add(flag("--force", "Skip the interactive confirmation (for scripts)."));

  auto& promote =
      parser.add_command("promote-memory", "Ingest staged write-back items (F26) into the store and archive them.");
  // Built from the tool names of the write-back axes, whereas flush offers the plain names of the
  // prose axes, so the two --axis options need not accept the same words.
  promote.add({.flag = "--axis",
               .help = "Only promote this axis (default: all).",
               .choices = config::tool_names_of(config::WRITEBACK_AXES)});
  return parser;
}

int main(const std::vector<std::string>& argv) {
  Args args;
  // Tests whether a status is present, not its value: help returns 0 and must still end here,
  // before `args.command` is read.
  if (const auto status = commands::parse_command_line(detail::_build_parser(), argv, args)) return *status;
  // The lookup happens outside the runner, so a command the parser knows but the table lacks
  // throws std::out_of_range straight out of this function.
  const commands::SubCommand& command = handlers().at(args.command);
  return commands::run(
      {.program = "tovik-admin", .command = args.command, .logger = logger(), .store = command.store},
      [&] { return command.handler(args); });
}

}  // namespace tovik::admin

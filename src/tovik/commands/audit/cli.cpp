/*
 * Turns a command line into one audit run and an exit status. main parses the arguments, fills in
 * the dependencies the caller left unset and hands both to _cmd_drift, which loads settings,
 * checks the code root, builds the system and runs the cheap checks. A deep audit then adds its
 * findings to those same reports, so it has to finish before the counts, the output and the exit
 * status are worked out. The results go into a single JSON payload, which is either written to a
 * file or used for the header of the printed summary.
 */
#include "tovik/commands/audit/cli.h"

#include <algorithm>
#include <iostream>

#include "tovik/audit/deep.h"
#include "tovik/audit/engine.h"
#include "tovik/commands/frame/entry.h"
#include "tovik/commands/frame/error_exits.h"
#include "tovik/config/lifecycle.h"
#include "tovik/config/models_catalog.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/agents/runner_factory.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::audit {
namespace {

// Applied in run_deep_audit when the option is absent and quoted in the option's help, so both
// change together.
constexpr const char* _AUDIT_DEFAULT_EFFORT = "medium";

namespace ap = util::argparse;
namespace stdfs = std::filesystem;

util::log::Logger& cli_logger() { return util::log::get_logger("tovik-audit"); }

// Converter for --env. Any failure of the validation is rethrown as the parser's own error type,
// with the message kept, so a bad name is reported as a bad argument before settings are loaded.
std::string _env(const std::string& value) {
  try {
    return config::validate_environment(value);
  } catch (const std::exception& e) {
    throw ap::ArgumentTypeError(e.what());
  }
}

// --project, --env and --code-root as settings values (an empty --code-root is refused before
// the audit, never read as a folder).
SettingsValues scope_values(const ap::Namespace& args) {
  SettingsValues values;
  // An empty value is left out rather than passed on: values in this map win over every other
  // source, so an empty one would displace a configured project.
  if (auto project = args.text("project"); project && !project->empty()) values["project"] = *project;
  if (auto env = args.text("environment"); env && !env->empty()) values["environment"] = *env;
  if (auto root = args.text("code_root"); root && !root->empty()) values["code_root"] = *root;
  return values;
}

// Fills only the functions that are unset, so a caller can replace one and keep the real others.
// It works on its own copy; the caller's struct is unchanged.
AuditCliDeps with_defaults(AuditCliDeps deps) {
  if (!deps.load_settings) {
    deps.load_settings = [](const SettingsValues& values) {
      return std::make_shared<const config::Settings>(config::load_settings(values));
    };
  }
  if (!deps.build_system) {
    deps.build_system = [](std::shared_ptr<const config::Settings> settings) {
      return factory::build_system(std::move(settings), {.require_registered = true});
    };
  }
  if (!deps.build_runner) {
    deps.build_runner = [](const std::string& value, const config::Settings& settings, const std::string& effort) {
      return ingestion::agents::build_runner(value, settings, {.reasoning_effort = effort});
    };
  }
  return deps;
}

// An absent option becomes JSON null, so the filter keys are present in every report; an option
// given as empty text stays an empty string.
core::Value optional_text(const std::optional<std::string>& value) {
  return value ? core::Value(*value) : core::Value(nullptr);
}

// Appends the behaviour findings to each report; false (after logging) when no runner can run.
bool run_deep_audit(const ap::Namespace& args, const AuditCliDeps& deps, const config::Settings& settings,
                    const factory::TovikSystem& system, std::vector<DriftReport>& reports) {
  const auto agentic = args.text("agentic");
  // An empty --agentic value falls back to the default runner, as does --deep without --agentic.
  const std::string value = agentic && !agentic->empty() ? *agentic : DEFAULT_AUDIT_RUNNER;
  const std::string effort = args.text("reasoning_effort").value_or(_AUDIT_DEFAULT_EFFORT);
  std::shared_ptr<core::LlmRunner> runner;
  try {
    // Only a runner build error becomes a logged refusal here; any other exception passes through
    // to the caller.
    runner = deps.build_runner(value, settings, effort);
  } catch (const ingestion::agents::RunnerBuildError& e) {
    cli_logger().error("%s", std::string(e.what()));
    return false;
  }
  DeepAuditEngine deep(system.specs, settings.code_root, runner);
  // Asked once, before the first spec, so a runner that is not ready stops the command before any
  // report has been changed.
  if (!deep.is_available()) {
    cli_logger().error(
        "Deep audit runner not ready: %s. Configure TOVIK_GHMODELS_TOKEN (or GH_TOKEN/GITHUB_TOKEN), or pass "
        "--agentic copilot to use the subprocess CLI.",
        runner->describe());
    return false;
  }
  cli_logger().info("Using deep audit runner: %s", runner->describe());
  for (auto& report : reports) {
    auto issues = deep.audit_spec(report.spec_id);
    // No findings: the severity from the cheap checks stands.
    if (issues.empty()) continue;
    for (auto& issue : issues) report.issues.push_back(std::move(issue));
    // Recomputed from the cheap and deep issues together, because the summary's order and the exit
    // status are both taken from this field afterwards.
    report.severity = detail::_worst_severity(report.issues);
  }
  return true;
}

// Pads by code points, not bytes, so non-ASCII text is not under-padded. Text at or over the width
// is returned uncut, which also keeps the unsigned subtraction from wrapping: "high" at width 6
// gains two spaces, "medium" none.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t length = util::text::cp_length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

// Every result is two characters wide, blanks included, so the spec IDs after it start in the same
// column.
std::string marker(const std::string& severity) {
  if (severity == "high") return "! ";
  if (severity == "medium") return "> ";
  if (severity == "low") return "- ";
  return "  ";
}

// Strings are taken raw because dump() would print them with JSON quotes.
std::string text_of(const core::Value& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Sort rank of a severity in the summary: high 0, medium 1, low 2, none 3, other 4.
int _severity_key(const std::string& severity) {
  if (severity == "high") return 0;
  if (severity == "medium") return 1;
  if (severity == "low") return 2;
  if (severity == "none") return 3;
  return 4;
}

// Prints the summary of the drift report map and its reports on standard output.
void _print_human(const core::Value& payload, const std::vector<DriftReport>& reports) {
  // The payload must already hold every key read here; it is const, so a lookup cannot add a
  // missing one.
  std::string out = "Audit: project=" + text_of(payload["project"]) + " (id=" + text_of(payload["project_id"]) +
                    ") env=" + text_of(payload["environment"]) + "\n";
  out += "Code root: " + text_of(payload["code_root"]) + "\n";
  out += "Specs audited: " + payload["total_specs_audited"].dump() + " \u00b7 with drift: " +
         payload["specs_with_drift"].dump() + "\n";
  out += std::string(70, '-') + "\n";
  if (reports.empty()) {
    out += "(no specs matched)\n";
  } else {
    // Sorts pointers, so the reports are neither copied nor reordered for the caller.
    std::vector<const DriftReport*> sorted;
    for (const auto& report : reports) sorted.push_back(&report);
    // Worst severity first, then spec ID compared as text: a high US-200 precedes a low US-101,
    // and within one severity US-10 precedes US-9.
    std::stable_sort(sorted.begin(), sorted.end(), [](const DriftReport* a, const DriftReport* b) {
      const int ka = _severity_key(a->severity), kb = _severity_key(b->severity);
      return ka != kb ? ka < kb : a->spec_id < b->spec_id;
    });
    for (const DriftReport* r : sorted) {
      out += marker(r->severity) + padded(r->spec_id, 14) + " [" + padded(r->severity, 6) + "] " +
             padded(r->kind, 8) + " lifecycle=" + padded(r->lifecycle, 14) + " template=" + r->template_compliance +
             "\n";
      for (const auto& issue : r->issues) out += "    [" + issue.type + "] " + issue.description + "\n";
    }
  }
  std::cout << out << std::flush;
}

// Against a working tree that is not there every declared file reads as missing, which says
// nothing about the specs: the run stops instead (false, after logging). An empty --code-root (a
// variable that was never set, say) names no tree either, rather than the working folder.
bool code_root_is_a_folder(const config::Settings& settings, const ap::Namespace& args) {
  // Looks at the raw argument, since scope_values drops an empty one and the settings would then
  // hold a code root from another source.
  if (const auto given = args.text("code_root"); given && given->empty()) {
    cli_logger().error("Code root is empty (given with --code-root); nothing was audited.");
    return false;
  }
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as no folder and
  // falls through to the error below.
  if (stdfs::is_directory(settings.code_root, ec)) return true;
  const std::string origin = args.text("code_root") ? "given with --code-root" : "from TOVIK_CODE_ROOT";
  const char* what = stdfs::exists(settings.code_root, ec) ? "is not a folder" : "does not exist";
  cli_logger().error("Code root %s %s (%s); nothing was audited.", resolve_root(settings.code_root), what, origin);
  return false;
}

int _cmd_drift(const ap::Namespace& args, const AuditCliDeps& deps) {
  const auto settings = deps.load_settings(scope_values(args));
  // Comes before build_system, so a wrong folder ends the run before the system is built.
  if (!code_root_is_a_folder(*settings, args)) return 2;
  const factory::TovikSystem system = deps.build_system(settings);
  AuditEngine engine(system.specs, settings->code_root);

  const auto spec = args.text("spec");
  const auto lifecycle = args.text("lifecycle");
  std::vector<DriftReport> reports;
  // --spec takes precedence: the lifecycle filter is not consulted on this path.
  if (spec && !spec->empty()) {
    auto report = engine.audit_spec(*spec);
    if (!report) {
      cli_logger().error("Spec %r not found in project=%s env=%s.", *spec, settings->project, settings->environment);
      return 2;
    }
    reports.push_back(std::move(*report));
  } else {
    // Left unset, the filter lets audit_all cover every lifecycle.
    std::optional<std::string> filter;
    if (lifecycle && !lifecycle->empty()) filter = config::lifecycle::assert_canonical(*lifecycle);
    reports = engine.audit_all(filter);
  }

  // Giving --agentic at all is enough to ask for the deep audit. If that audit cannot run, the
  // command returns 2 and the cheap findings are not output.
  const bool deep = args.flag("deep") || args.text("agentic").has_value();
  if (deep && !run_deep_audit(args, deps, *settings, system, reports)) return 2;

  core::Value payload = core::Value::object();
  payload["project"] = settings->project;
  payload["project_id"] = system.project_id;
  payload["environment"] = settings->environment;
  payload["code_root"] = resolve_root(settings->code_root).string();
  payload["lifecycle_filter"] = optional_text(lifecycle);
  payload["spec_filter"] = optional_text(spec);
  payload["total_specs_audited"] = reports.size();
  // Counted after the deep audit, so a spec whose only findings came from it is judged with them
  // included.
  payload["specs_with_drift"] =
      std::count_if(reports.begin(), reports.end(), [](const DriftReport& r) { return r.has_drift(); });
  core::Value list = core::Value::array();
  for (const auto& report : reports) list.push_back(report.to_dict());
  payload["reports"] = std::move(list);

  const auto output = args.text("output");
  // With an output file, standard output gets just the confirmation line, not the summary.
  if (output && !output->empty()) {
    util::fs::write_file(*output, util::json::dumps(payload, {.indent = 2}));
    std::cout << "Wrote drift report \u2192 " << *output << std::endl;
  } else {
    _print_human(payload, reports);
  }
  // Only high severity fails the run: one medium and one low report still give 0, although the
  // count of specs with drift may include them.
  const bool high = std::any_of(reports.begin(), reports.end(), [](const DriftReport& r) { return r.severity == "high"; });
  return high ? 1 : 0;
}

}  // namespace

ap::ArgumentParser detail::_build_parser() {
  ap::ArgumentParser parser("tovik-audit", "Tovik audit CLI \u2014 drift detection and related checks.");
  auto& drift = parser.add_command("drift", "Run cheap drift checks against the active project's specs.");
  drift.add({.flag = "--project", .help = "Override TOVIK_PROJECT for this run."});
  // The value is stored as "environment", the name scope_values looks up; changing one without the
  // other would silently ignore the option.
  drift.add({.flag = "--env",
             .dest = "environment",
             .help = "Override TOVIK_ENVIRONMENT for this run. Standard: dev, col, pre, prd.",
             .metavar = "ENV",
             .convert = _env});
  drift.add({.flag = "--code-root",
             .help = "Path to the working tree against which `related_files` are resolved. Default: from "
                     "TOVIK_CODE_ROOT env / Settings (CWD if unset)."});
  drift.add({.flag = "--spec", .help = "Audit only this spec ID (e.g. US-102). Default: all specs."});
  // Choices come from the lifecycle module's own list, so a value added there is accepted here
  // too.
  std::vector<std::string> lifecycles(config::lifecycle::LIFECYCLE_VALUES.begin(),
                                      config::lifecycle::LIFECYCLE_VALUES.end());
  drift.add({.flag = "--lifecycle", .help = "Audit only specs with this lifecycle value.", .choices = lifecycles});
  drift.add({.flag = "--output",
             .help = "Write JSON report to this file. Default: human summary on stdout.",
             .short_flag = "-o"});
  drift.add({.flag = "--deep",
             .help = "Also run the LLM-powered behavior drift check (one LLM call per implemented spec \u2014 slower "
                     "but catches divergences cheap checks can't see). Pair with --agentic to choose the runtime.",
             .kind = ap::OptionKind::Flag});
  // A bare flag stores the default runner, while an absent one stores nothing; _cmd_drift relies
  // on that difference to decide whether a deep audit was asked for.
  drift.add({.flag = "--agentic",
             .help = "Runner for the deep audit. Default (bare flag): GitHub Models with gpt-5-mini. `copilot`: "
                     "subprocess Copilot CLI. Or any short-name: " +
                     util::text::join(config::list_shortnames(), ", ") +
                     ". Family aliases: gpt, claude, sonnet, opus. Or a full id (openai/gpt-5, ...). Implies --deep "
                     "when used.",
             .metavar = "MODEL",
             .kind = ap::OptionKind::OptionalText,
             .const_value = DEFAULT_AUDIT_RUNNER});
  drift.add({.flag = "--reasoning-effort",
             .help = std::string("Override reasoning_effort for the deep audit. Default for audit: ") +
                     _AUDIT_DEFAULT_EFFORT + " (semantic comparison benefits from real reasoning budget).",
             .choices = {"minimal", "low", "medium", "high"}});
  return parser;
}

int main(const std::vector<std::string>& argv, const AuditCliDeps& deps) {
  ap::Namespace args;
  // A returned status means the command line was settled during parsing, so it becomes the exit
  // status and no audit starts.
  if (const auto status = commands::parse_command_line(detail::_build_parser(), argv, args)) return *status;
  const commands::Invocation invocation{
      .program = "tovik-audit", .command = args.command, .logger = cli_logger(), .store = commands::StoreUse::Reads};
  return commands::run(invocation, [&] {
    // drift is the one command the parser defines, so the command name is not examined. The
    // completed dependencies are a temporary that lives until _cmd_drift returns.
    return _cmd_drift(args, with_defaults(deps));
  });
}

}  // namespace tovik::audit

/*
 * Measures how well retrieval finds the expected documents of a golden set, and sets two saved
 * reports side by side. A run loads the golden queries, takes a retriever from the caller's hook
 * or from the active system, scores it at cutoff k, saves the report if asked, prints a summary
 * and applies the --fail-under gate last. A comparison reads only the aggregate.overall part of
 * two reports and prints their metrics with the difference. The argument converters reject bad
 * numbers while parsing, and the commands then convert the accepted text once more.
 */
#include "tovik/commands/eval/cli.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#include "tovik/commands/frame/entry.h"
#include "tovik/commands/frame/error_exits.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/factory/factory.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"
#include "tovik/util/yaml.h"

namespace tovik::eval {
namespace {

// A relative path, so it is looked up from the working directory of the process.
constexpr const char* _DEFAULT_GOLDEN = "eval/golden";

namespace ap = util::argparse;

util::log::Logger& cli_logger() { return util::log::get_logger("tovik.eval"); }

// A whole number of at least 1: a cutoff of 0 measures nothing, a negative one would drop hits.
std::string positive_integer(const std::string& value) {
  // parse_int gives no value both for text that is no number and for a number too large;
  // is_whole_number_text tells the two apart for the message.
  const auto number = util::text::parse_int(value);
  if (!number && util::text::is_whole_number_text(value)) {
    throw ap::ArgumentTypeError("int value out of range: " + util::text::py_repr(value));
  }
  if (!number) throw ap::ArgumentTypeError("invalid int value: " + util::text::py_repr(value));
  if (*number < 1) throw ap::ArgumentTypeError("must be at least 1 (got " + std::to_string(*number) + ")");
  // A converter yields text, so the number is written back as a string and _cmd_run parses it
  // again.
  return std::to_string(*number);
}

// Accepts the text only when strtod uses all of it: for "0.8x" `end` stops at the x and the result
// is empty, while " 0.8 " is stripped first and gives 0.8. "nan" and "inf" do parse, so a caller
// that needs a finite number has to test for it.
std::optional<double> parse_real(const std::string& value) {
  const std::string_view text = util::text::strip(value);
  if (text.empty()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double number = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return number;
}

// A finite real: NaN would make every comparison false and open the gate.
std::string finite_real(const std::string& value) {
  const auto number = parse_real(value);
  if (!number) throw ap::ArgumentTypeError("invalid float value: " + util::text::py_repr(value));
  // Also catches overflow: strtod turns "1e999" into infinity.
  if (!std::isfinite(*number)) throw ap::ArgumentTypeError("must be a finite number (got " + value + ")");
  return value;
}

std::string compact(const core::Value& value) { return util::json::dumps(value); }

// Widths count code points, not bytes: "—" is three bytes in UTF-8 but one column, so padding by
// size would pull the row out of line. Text longer than the width is returned uncut.
std::string ljust(const std::string& text, std::size_t width) {
  const std::size_t length = util::text::cp_length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

// Pads on the left by the same count: "0.8123" in a width of 12 gets six blanks.
std::string rjust(const std::string& text, std::size_t width) {
  const std::size_t length = util::text::cp_length(text);
  return length >= width ? text : std::string(width - length, ' ') + text;
}

// Prints the summary of an evaluation report on standard output.
void _print_report(const core::Value& report) {
  // `report` is const, so indexing inserts nothing: n, k and aggregate, with overall and by_axis
  // in it, must be present.
  std::string out = "\nRetrieval eval \u2014 " + report["n"].dump() + " queries @ k=" + report["k"].dump() + "\n\n";
  out += "overall: " + compact(report["aggregate"]["overall"]) + "\n";
  for (const auto& [axis, means] : report["aggregate"]["by_axis"].items()) {
    out += "  " + ljust(axis, 8) + " " + compact(means) + "\n";
  }
  std::cout << out << std::flush;
}

// Build a Retriever backed by the active TovikSystem.
Retriever _system_retriever() {
  auto settings = std::make_shared<const config::Settings>(config::load_settings());
  const factory::BuildOptions options{.graph_read_only = true, .require_registered = true, .with_reranker = true};
  auto system = std::make_shared<const factory::TovikSystem>(factory::build_system(settings, options));
  std::map<std::string, std::shared_ptr<core::RagPipeline>> pipelines;
  // Each axis gets its pipeline once, up front, so a failure to obtain one shows before the first
  // query is run.
  for (const auto& axis : AXES) pipelines.emplace(axis.name, system->pipeline(axis.name));
  // The closure holds shared pointers to the system and its pipelines, which keeps them alive for
  // as long as any copy of the retriever exists.
  return [system, pipelines](const std::string& axis, const std::string& query, int k) {
    std::vector<std::string> ids;
    // The ids keep the order of the hits, which rank measures such as MRR depend on. at() throws
    // for an axis outside AXES rather than returning an empty result that would look like a miss.
    for (const auto& hit : pipelines.at(axis)->query(query, {.k = k}).hits) ids.push_back(hit.doc_id);
    return ids;
  };
}

// Returns 2 when the golden set cannot be loaded or is empty, 1 when the gate fails, else 0. The
// set is loaded before the retriever is obtained, so a wrong path is reported without building the
// system.
int _cmd_run(const ap::Namespace& args, const EvalCliDeps& deps) {
  const std::string set = args.text("set").value_or(_DEFAULT_GOLDEN);
  std::vector<GoldenQuery> golden;
  try {
    golden = load_golden(set);
  } catch (const GoldenNotFound& e) {
    cli_logger().error("Could not load golden set: %s", std::string(e.what()));
    return 2;
  } catch (const GoldenValueError& e) {
    cli_logger().error("Could not load golden set: %s", std::string(e.what()));
    return 2;
  }
  // With no queries there is nothing to measure, so an empty set ends in an error and not in a
  // passed gate.
  if (golden.empty()) {
    cli_logger().error("Golden set at %s is empty.", set);
    return 2;
  }
  // A hook given by the caller replaces the active system, which then is not built at all.
  const Retriever retriever = deps.system_retriever ? deps.system_retriever() : _system_retriever();
  const int k = static_cast<int>(std::stoll(args.text("k").value_or("5")));
  const core::Value report = run_eval(retriever, golden, k);

  // Saving and printing come before the gate, so a run that fails it still leaves its report.
  if (const auto output = args.text("output"); output && !output->empty()) {
    util::fs::write_file(*output, util::json::dumps(report, {.indent = 2}));
    cli_logger().info("Wrote report \u2192 %s", *output);
  }
  _print_report(report);

  if (const auto gate = args.text("fail_under")) {
    // finite_real accepted this text through the same parser, so there is a value to dereference.
    const double threshold = *parse_real(*gate);
    const auto& overall = report["aggregate"]["overall"];
    const auto recall = overall.find("recall_at_k");
    // Strictly below fails: with --fail-under 0.8 a recall of exactly 0.8 passes and 0.79 gives 1.
    if (recall != overall.end() && recall->get<double>() < threshold) {
      cli_logger().error("recall@%d %.4f < --fail-under %.4f", k, recall->get<double>(), threshold);
      return 1;
    }
  }
  return 0;
}

// Tests each level before indexing it, so that JSON of another shape gives a message naming the
// file.
core::Value overall_of(const std::string& path) {
  const core::Value report = util::json::loads_ordered(util::fs::read_file(path));
  if (!report.is_object() || !report.contains("aggregate") || !report["aggregate"].is_object() ||
      !report["aggregate"].contains("overall") || !report["aggregate"]["overall"].is_object()) {
    throw std::runtime_error(path + ": not an evaluation report (no aggregate.overall)");
  }
  return report["aggregate"]["overall"];
}

// An absent or null metric is no value, not zero. Any other type than a number throws, naming the
// file and the metric.
std::optional<double> metric(const core::Value& means, const std::string& key, const std::string& path) {
  const auto found = means.find(key);
  if (found == means.end() || found->is_null()) return std::nullopt;
  if (!found->is_number()) throw std::runtime_error(path + ": " + key + " is not a number");
  return found->get<double>();
}

// "—" for no value, else four digits after the point.
std::string _fmt(const std::optional<double>& v) {
  if (!v) return "\u2014";
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", *v);
  return text;
}

int _cmd_compare(const ap::Namespace& args) {
  const std::string baseline_path = *args.text("baseline");
  const std::string candidate_path = *args.text("candidate");
  // Both reports are read before the header is printed, so an unreadable one leaves no half table
  // behind.
  const core::Value b = overall_of(baseline_path);
  const core::Value c = overall_of(candidate_path);
  // The column widths 14 + 12 + 12 + 12 add up to the 50 dashes of the rule below.
  std::cout << ljust("metric", 14) << rjust("baseline", 12) << rjust("candidate", 12) << rjust("delta", 12) << "\n"
            << std::string(50, '-') << "\n"
            << std::flush;
  for (std::string_view name : _METRICS) {
    const std::string key(name);
    // A metric that neither report has gets no row. One that a single report has is shown with "—"
    // for the other and a blank delta.
    if (!b.contains(key) && !c.contains(key)) continue;
    const auto bv = metric(b, key, baseline_path);
    const auto cv = metric(c, key, candidate_path);
    std::string delta(12, ' ');
    if (bv && cv) {
      char text[64];
      // Candidate minus baseline with its sign: from 0.8000 to 0.7500 prints -0.0500.
      std::snprintf(text, sizeof text, "%+.4f", *cv - *bv);
      delta = rjust(text, 12);
    }
    std::cout << ljust(key, 14) << rjust(_fmt(bv), 12) << rjust(_fmt(cv), 12) << delta << "\n" << std::flush;
  }
  return 0;
}

}  // namespace

ap::ArgumentParser detail::_build_parser() {
  ap::ArgumentParser parser("tovik-eval", "Retrieval-quality eval on a golden set (recall@k / MRR / hit@1).");
  auto& run = parser.add_command("run", "Run the eval against the active system.");
  run.add({.flag = "--set", .help = "Golden set file or dir.", .default_value = std::string(_DEFAULT_GOLDEN)});
  run.add({.flag = "-k", .help = "Cutoff k (default 5).", .convert = positive_integer,
           .default_value = std::string("5")});
  run.add({.flag = "--output", .help = "Write JSON report here.", .short_flag = "-o"});
  run.add({.flag = "--fail-under", .help = "Exit 1 if overall recall@k is below this (CI gate).",
           .convert = finite_real});
  auto& compare = parser.add_command("compare", "Compare two JSON reports.");
  compare.add({.flag = "--baseline", .required = true});
  compare.add({.flag = "--candidate", .required = true});
  return parser;
}

int main(const std::vector<std::string>& argv, const EvalCliDeps& deps) {
  ap::Namespace args;
  if (const auto status = commands::parse_command_line(detail::_build_parser(), argv, args)) return *status;
  util::log::configure(util::log::Level::Info, util::log::Format::Leveled);
  const commands::Invocation invocation{
      .program = "tovik-eval", .command = args.command, .logger = cli_logger(), .store = commands::StoreUse::Reads};
  return commands::run(invocation, [&] {
    // The parser knows just these two commands, so whatever is not "run" is "compare"; a third one
    // would need its own branch here.
    return args.command == "run" ? _cmd_run(args, deps) : _cmd_compare(args);
  });
}

}  // namespace tovik::eval

// new-spec, list-models and test-runtime: scaffold a spec from a template,
// show how model names resolve (against the live catalogue when a token is
// at hand), and send one sanity prompt through the configured runtime.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tovik/commands/admin/commands.h"
#include "tovik/config/models_catalog.h"
#include "tovik/config/templates_io.h"
#include "tovik/ingestion/agents/runner_factory.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::admin {
namespace {

namespace stdfs = std::filesystem;
using util::text::ljust;

// Asks for one fixed word so the reply is short; the runtime test prints what comes back and does
// not compare it with 'ok'.
constexpr const char* kSanityPrompt = "Reply with the single word 'ok' and nothing else.";

// The setting as text, for display. A field that is not found and one that holds something other
// than a string both give "", so the caller prints an empty setting instead of failing.
std::string text_field(const config::Settings& settings, std::string_view field) {
  const auto value = config::field_value(settings, field);
  if (!value) return "";
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return "";
}

// "" when the catalogue is empty (unknown), else "[✓ in catalog]" or "[✗ not in catalog]".
std::string _catalog_mark(const std::string& model_id, const std::set<std::string>& catalog) {
  if (catalog.empty()) return "";
  return catalog.contains(model_id) ? "[✓ in catalog]" : "[✗ not in catalog]";
}

}  // namespace

// Renders before it looks at the output path, so a template error returns 2 with no file or folder
// touched.
int detail::_cmd_new_spec(const Args& args) {
  const std::string kind = args.text("kind").value_or("");
  std::string rendered;
  try {
    // Options that were not given reach the template as empty strings; render decides whether that
    // is an error.
    rendered = config::templates_io::render(kind, {{"id", args.text("id").value_or("")}, {"title", args.text("title").value_or("")}});
  } catch (const config::templates_io::TemplateError& e) {
    logger().error("%s", e.what());
    return 2;
  }
  const auto output = args.text("output");
  // Without an output path the spec goes to stdout with a newline added; a file gets the rendered
  // text exactly.
  if (!output) {
    std::cout << rendered << '\n';
    return 0;
  }
  const stdfs::path path = *output;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing and needs --force.
  if (stdfs::exists(stdfs::symlink_status(path, ec)) && !args.flag("force")) {
    logger().error("%s already exists. Pass --force to overwrite.", path);
    return 2;
  }
  // A bare name such as "spec.md" has an empty parent path, for which there is no folder to
  // create.
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  util::fs::atomic_write(path, rendered);
  std::cout << "Wrote " << kind << " template → " << path.string() << '\n';
  return 0;
}

int detail::_cmd_list_models(const Args&) {
  const config::Settings settings = config::load_settings();
  std::set<std::string> catalog;
  // Without a token the set stays empty, which leaves the marks blank and the closing list of
  // extras out; the aliases and short-names are still printed.
  if (const auto token = config::resolve_token_from_env()) {
    for (auto& id : config::fetch_catalog_models(*token, settings.ghmodels_catalog_endpoint)) catalog.insert(id);
  } else {
    std::cout << "(no token — skipping live catalog cross-check)\n"
              << "set TOVIK_GHMODELS_TOKEN / GH_TOKEN / GITHUB_TOKEN to enable it\n\n";
  }
  std::cout << "Configured family aliases:\n";
  for (const auto& [alias, field] : config::FAMILY_TO_SETTING) {
    const std::string configured = text_field(settings, field);
    std::string resolved;
    try {
      // A failure here costs one alias its line, not the whole listing.
      resolved = config::resolve_model(alias, settings);
    } catch (const std::exception& e) {
      std::cout << "  " << ljust(alias, 8) << " → (unresolved: " << e.what() << ")\n";
      continue;
    }
    std::cout << "  " << ljust(alias, 8) << " → " << ljust(resolved, 40) << " (setting: " << configured << ") "
              << _catalog_mark(resolved, catalog) << '\n';
  }
  std::cout << "\nTovik curated short-names:\n";
  std::set<std::string> curated;
  for (const auto& name : config::list_shortnames()) {
    // Stays empty if no table entry carries the name.
    std::string id;
    for (const auto& [short_name, full_id] : config::MODEL_SHORTNAMES) {
      if (short_name == name) id = full_id;
    }
    // Full ids are kept, not short names, because the catalogue is compared by id below.
    curated.insert(id);
    std::cout << "  " << ljust(name, 20) << " → " << ljust(id, 40) << ' ' << _catalog_mark(id, catalog) << '\n';
  }
  std::vector<std::string> extra;
  for (const auto& id : catalog) {
    if (!curated.contains(id)) extra.push_back(id);
  }
  if (!extra.empty()) {
    std::cout << "\nAvailable in catalog but not in short-names (use --agentic <full-id> to access):\n";
    for (const auto& id : extra) std::cout << "  " << id << '\n';
  }
  return 0;
}

int detail::_cmd_test_runtime(const Args& args) {
  const config::Settings settings = config::load_settings();
  const auto agentic = args.text("agentic");
  // An empty --agentic counts as not given and falls back to the configured model.
  const std::string selector = agentic && !agentic->empty() ? *agentic : settings.ghmodels_model;
  const std::string effort = args.text("reasoning_effort").value_or(settings.ghmodels_reasoning_effort);
  std::unique_ptr<core::LlmRunner> runner;
  try {
    runner = ingestion::agents::build_runner(selector, settings, {.reasoning_effort = effort});
  } catch (const ingestion::agents::RunnerBuildError& e) {
    logger().error("%s", e.what());
    return 2;
  }
  // Checked before the prompt is sent: a runner that cannot be built or is not ready returns 2,
  // while a call that fails returns 1.
  if (!runner->is_available()) {
    logger().error("Runner not ready: %s", runner->describe());
    return 2;
  }
  // Flushed so that the runner is shown while the call below blocks.
  std::cout << "Runner: " << runner->describe() << '\n' << std::flush;
  // A steady clock, so a change of the system time during the call cannot distort the latency.
  const auto started = std::chrono::steady_clock::now();
  std::string reply;
  try {
    reply = runner->run(kSanityPrompt);
  } catch (const std::exception& e) {
    logger().error("Runtime call failed: %s", e.what());
    return 1;
  }
  const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.2f", latency);
  // The size is that of the raw reply, the preview that of the stripped one cut to 200: "ok\n"
  // counts 3 bytes but previews as ok.
  std::cout << "Latency:        " << seconds << "s\n"
            << "Content bytes:  " << reply.size() << '\n'
            << "Content preview: " << util::text::py_repr(util::text::truncate_cp(util::text::strip(reply), 200))
            << '\n';
  return 0;
}

}  // namespace tovik::admin

// tovik-admin handlers run in this process against a private home: the model
// catalogue cross-check against a loopback catalogue, and the graph rebuild's
// code batches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/config_env.h"
#include "support/loopback_server.h"
#include "tovik/commands/admin/frame.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/code_pins.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"

namespace admin = tovik::admin;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs two tovik-admin commands through their real entry point and checks what they print or log.
// The listing test serves its own model catalogue on loopback and changes the reply between runs,
// while the rebuild test lays out a code folder, manifest and pin and then reads batch sizes back
// from the log. Both work in a ConfigEnv, whose variables must be set before the command starts.
// This list holds the full ids the listing knows by short name, so serving exactly these leaves
// nothing extra to report.
const std::string kCurated =
    R"(["openai/gpt-5", "openai/gpt-5-mini", "openai/gpt-5-nano", "openai/gpt-4.1", "openai/gpt-4.1-mini",)"
    R"( "anthropic/claude-sonnet-4-6", "anthropic/claude-opus-4-6"])";

// Turns an array of ids into the catalogue's reply: ["a", "b"] becomes [{"id": "a"}, {"id": "b"}].
// The size test adds a comma only once something follows the opening bracket.
std::string models(const std::string& ids_json) {
  std::string out = "[";
  for (const auto& id : tovik::util::json::loads(ids_json)) {
    out += (out.size() > 1 ? ", " : "") + std::string(R"({"id": ")") + id.get<std::string>() + "\"}";
  }
  return out + "]";
}

// The status check does not stop the helper, so the captured text is returned even after a failure
// and stdout is released.
std::string list_models_output() {
  testing::internal::CaptureStdout();
  EXPECT_EQ(admin::main({"list-models"}), 0);
  return testing::internal::GetCapturedStdout();
}

TEST(AdminListModels, MarksEachIdAgainstTheLiveCatalogue) {
  tovik::testing::ConfigEnv env;
  env.set("GH_TOKEN", "test-token");
  tovik::testing::LoopbackServer catalogue;
  std::string served = models(kCurated);
  // The reply text is captured by reference, so assigning to served later changes what the next
  // listing receives without a new server.
  catalogue.server().Get("/catalog/models", [&](const httplib::Request& request, httplib::Response& response) {
    // A request without the token gets 401 and no ids, so a tick in the output also proves that
    // GH_TOKEN was sent.
    if (request.get_header_value("Authorization") != "Bearer test-token") {
      response.status = 401;
      return;
    }
    response.set_content(served, "application/json");
  });
  catalogue.start();
  env.set("TOVIK_GHMODELS_CATALOG_ENDPOINT", catalogue.url("/catalog/models"));
  // An override that the catalogue does not serve: the alias must show it, marked as absent, and
  // not fall back to another model.
  env.set("TOVIK_FAMILY_OPUS", "acme/opus-next");

  std::string out = list_models_output();
  EXPECT_THAT(out, ::testing::StartsWith("Configured family aliases:\n"));
  EXPECT_THAT(out, HasSubstr("  gpt      → openai/gpt-5-mini                        (setting: gpt-5-mini) [✓ in catalog]\n"));
  EXPECT_THAT(out, HasSubstr("  opus     → acme/opus-next                           (setting: acme/opus-next) "
                             "[✗ not in catalog]\n"));
  EXPECT_THAT(out, HasSubstr("  gpt-5-nano           → openai/gpt-5-nano                        [✓ in catalog]\n"));
  // Each served id has a short name, so the section for extra ids must be missing altogether.
  EXPECT_THAT(out, Not(HasSubstr("Available in catalog")));

  // openai/gpt-5 has a short name and is not repeated as an extra. The other two are, sorted by
  // id, so alpha comes first although zeta was served first.
  served = models(R"(["openai/gpt-5", "zeta/model", "alpha/model"])");
  out = list_models_output();
  EXPECT_THAT(out, HasSubstr("  gpt-4.1              → openai/gpt-4.1                           [✗ not in catalog]\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\nAvailable in catalog but not in short-names (use --agentic <full-id> to "
                                       "access):\n  alpha/model\n  zeta/model\n"));

  // An unreachable catalogue leaves every mark out; the listing goes on.
  env.set("TOVIK_GHMODELS_CATALOG_ENDPOINT",
          "http://127.0.0.1:" + std::to_string(tovik::testing::closed_loopback_port()) + "/catalog/models");
  out = list_models_output();
  // The space in front of the mark is still printed when there is no mark.
  EXPECT_THAT(out, HasSubstr("  gpt      → openai/gpt-5-mini                        (setting: gpt-5-mini) \n"));
  // Both marks end in "catalog]", so this one check rules out the tick and the cross.
  EXPECT_THAT(out, Not(HasSubstr("catalog]")));
}

TEST(AdminRebuildGraph, HandsCodeToTheGraphStepInBatchesOf200) {
  tovik::testing::ConfigEnv env;
  env.set("TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384");
  env.set("TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384");
  env.set("TOVIK_RERANK_ENABLED", "false");
  env.set("TOVIK_GRAPH_AGENTIC_MODEL", "");
  env.set("TOVIK_PROJECT", "shop");
  env.set("TOVIK_CODE_SOURCE_DIR", (env.work() / "code").string());
  // This folder is never created. The specs part then has to be skipped with a log line, and the
  // rebuild must carry on with code alone.
  env.set("TOVIK_SPECS_SOURCE_DIR", (env.work() / "missing-specs").string());
  // The project and its environment are registered before the rebuild. The manifest saved below
  // carries 001, the id of this first project, in its file name.
  auto registry = tovik::config::open_registry(env.home() / "data");
  registry.ensure("shop");
  registry.add_environment("shop", "dev");
  registry.save();

  struct Case {
    int files;
    std::vector<std::string> batches;  // the documents of each graph-step call
  };
  // 450 files leave a short last batch, 400 end exactly on a boundary and must not add an empty
  // one, and 0 must not call the graph step at all.
  for (const Case& c : std::vector<Case>{{450, {"200", "200", "50"}}, {400, {"200", "200"}}, {0, {}}}) {
    // Emptied each round, or the 400 round would still find m400.py to m449.py from the round
    // before.
    std::filesystem::remove_all(env.work() / "code");
    std::filesystem::create_directories(env.work() / "code");
    tovik::core::Metadata ingested = tovik::core::empty_map();
    for (int i = 0; i < c.files; ++i) {
      const std::string name = "m" + std::to_string(i) + ".py";
      env.write(env.work() / "code" / name, "def f" + std::to_string(i) + "():\n    return 1\n");
      ingested[name] = "1:1";
    }
    // The code a rebuild reads is what the last code ingest recorded, from the folder it pinned.
    tovik::ingestion::manifest::save_manifest(env.home() / "data" / "code_manifest_001_dev_code.json", ingested,
                                              (env.work() / "code").string());
    tovik::ingestion::pin_code_folder(tovik::config::load_settings(), env.work() / "code", {.repin = true});
    tovik::util::log::LogCapture log;
    ASSERT_EQ(admin::main({"rebuild-graph", "--force"}), 0);
    std::vector<std::string> batches;
    for (const auto& message : log.messages()) {
      // The size is the word after " edges from ": a line ending in "2 edges from 200 doc(s); 0
      // failed" gives "200".
      const std::string tag = " edges from ";
      if (message.starts_with("Graph (code): ")) {
        const auto at = message.find(tag) + tag.size();
        batches.push_back(message.substr(at, message.find(' ', at) - at));
      }
    }
    EXPECT_EQ(batches, c.batches) << c.files;
    const auto messages = log.messages();
    // This total covers all batches together, and it is logged for zero files too.
    EXPECT_THAT(messages, ::testing::Contains("[code] graph extracted from " + std::to_string(c.files) + " file(s)"));
    EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith("[skip] specs: source dir not found (")));
    EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith("Rebuild complete: ")));
  }
}

}  // namespace

/*
 * Checks how the runtime configuration is listed and changed through a started ServerState. A
 * change passes the caller check, the key's category and the value check before anything is
 * written. An accepted one is then compared across the dotenv file, the process environment and
 * the settings the state runs with. Tests begin with the known variables unset and with fresh
 * folders, so a refused change can be proved by files and variables that do not exist. The last
 * test runs changes from many threads, which must neither lose lines nor leave those three places
 * disagreeing.
 */
#include "tovik/server/runtime_config_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/config_env.h"
#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "tovik/config/env_file.h"
#include "tovik/config/runtime_config.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace tovik::server {
namespace {

using namespace testing;
using mcp::Json;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a substring check on a missing dotenv
// fails as a normal expectation instead of throwing.
std::string env_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every known variable unset (and restored afterwards), the home and the working directory in a
// fresh folder.
struct RuntimeConfigTest : ::testing::Test {
  RuntimeConfigTest() {
    for (const auto& [key, category] : config::CATEGORY) env.unset(std::string(key));
    // Set after the loop, which would otherwise clear it again if the table names this key.
    env.set("TOVIK_PERSIST_DIR", (env.dir() / "store").string());
    // The project list is empty but not null: the fixture's registry hook throws on a null list.
    state = started_state(make_settings(), std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>());
  }

  // Has to stay the first member: work and home_env are initialised from it in declaration order,
  // and it is destroyed last, after the state.
  tovik::testing::ConfigEnv env;
  std::filesystem::path work = env.work();
  std::unique_ptr<ServerState> state;
  mcp::RequestContext context = stdio_context();
  // Replies are compared with this path as text, so links in the temporary folder's path must be
  // resolved here too. The weak form is needed because the file does not exist yet.
  std::filesystem::path home_env = std::filesystem::weakly_canonical(env.home() / ".env");
};

TEST_F(RuntimeConfigTest, ListingShowsFourBucketsAndNeverAValue) {
  const Json fresh = list_runtime_config(*state, context);
  EXPECT_EQ(keys_of(fresh), (std::vector<std::string>{"editable_now", "editable_with_restart", "readonly", "hidden"}));
  // Joining the three buckets gives the table's own order only if CATEGORY keeps its keys grouped
  // in the same sequence as the buckets. A new key placed outside its group fails this comparison
  // even when its category is right.
  std::vector<std::string> listed, expected;
  for (const char* bucket : {"editable_now", "editable_with_restart", "readonly"}) {
    for (const auto& item : fresh[bucket].items()) listed.push_back(item.key());
  }
  for (const auto& [key, category] : config::CATEGORY) {
    if (category != config::ConfigCategory::HIDDEN) expected.emplace_back(key);
  }
  EXPECT_EQ(listed, expected);
  // No variable is set at this point, so these values come from the running settings: a boolean is
  // spelled "False", and a key without a value is listed as an empty string instead of being left
  // out.
  EXPECT_EQ(fresh["editable_now"]["TOVIK_TOP_K"], "3");
  EXPECT_EQ(fresh["editable_now"]["TOVIK_WRAP_UNTRUSTED"], "False");
  EXPECT_EQ(fresh["editable_now"]["TOVIK_COPILOT_TIMEOUT"], "");
  EXPECT_EQ(fresh["readonly"]["TOVIK_PROJECT"], "alpha");
  EXPECT_EQ(fresh["hidden"], Json::array());

  util::env::ScopedVar token("GH_TOKEN", "ghp_secret_value");
  // Set but empty counts as not set: only GH_TOKEN may show up among the hidden names below.
  util::env::ScopedVar blank("GITHUB_TOKEN", "");
  util::env::ScopedVar empty("TOVIK_TOP_K", "");
  util::env::ScopedVar set("TOVIK_COPILOT_TIMEOUT", "42");
  const Json later = list_runtime_config(*state, context);
  EXPECT_EQ(later["hidden"], Json::array({"GH_TOKEN"}));
  // The whole reply is searched, so the token's value may not slip into any bucket or message.
  EXPECT_EQ(later.dump().find("ghp_secret_value"), std::string::npos);
  EXPECT_EQ(later["editable_now"]["TOVIK_TOP_K"], "3");  // empty in the environment: the setting's value
  EXPECT_EQ(later["editable_now"]["TOVIK_COPILOT_TIMEOUT"], "42");
}

TEST_F(RuntimeConfigTest, TheCommandLinesScopeIsListedAndSurvivesAReload) {
  util::env::ScopedVar project("TOVIK_PROJECT", "from-env");
  // The scope values must be in place before the reload, which lays them over the environment:
  // "alpha" wins over "from-env".
  state->set_scope_values({{"environment", "col"}, {"project", "alpha"}});  // --project alpha --env col
  state->reload_settings();  // as the server loads them at start
  const Json listed = list_runtime_config(*state, context);
  EXPECT_EQ(listed["readonly"]["TOVIK_PROJECT"], "alpha");
  EXPECT_EQ(listed["readonly"]["TOVIK_ENVIRONMENT"], "col");
  // This unrelated change reloads the settings once more. If the reload forgot the scope values,
  // the project would fall back to "from-env".
  set_runtime_config(*state, context, "TOVIK_TOP_K", "8");
  EXPECT_EQ(state->settings()->top_k, 8);
  EXPECT_EQ(state->settings()->project, "alpha");
  EXPECT_EQ(state->settings()->environment, "col");
}

TEST_F(RuntimeConfigTest, RefusalsChangeNothing) {
  struct Case {
    mcp::RequestContext context;
    std::string key, value;
    bool confirm;
    std::string error;
    // When this is empty, the expected reply has no category field at all, which is how refusals
    // made before the key is looked up differ from the later ones.
    std::optional<std::string> category;
  };
  const std::string admin = "set_runtime_config requires an admin credential (tovik.admin). Your token grants read-only access.";
  // The order of the checks is visible here. An HTTP caller gets the same answer for the unknown
  // "NOPE" as for a real key, so the credential is checked first. Passing confirm as true does not
  // open a hidden or read-only key. The value with a line feed would otherwise put a second
  // assignment, TOVIK_API_KEYS, into the dotenv file.
  const Case cases[] = {
      {http_context("s-1"), "NOPE", "1", false, admin, std::nullopt},
      {http_context("s-1"), "TOVIK_TOP_K", "8", false, admin, std::nullopt},
      {stdio_context(), "TOVIK_NOPE", "1", false,
       "Unknown config key 'TOVIK_NOPE'. Run list_runtime_config() to see the known keys.", std::nullopt},
      {stdio_context(), "tovik_top_k", "1", false,
       "Unknown config key 'tovik_top_k'. Run list_runtime_config() to see the known keys.", std::nullopt},
      {stdio_context(), "TOVIK_API_KEYS", "k1", true,
       "Key 'TOVIK_API_KEYS' is a token. Tokens must be exported in the shell environment, not set via MCP.", "hidden"},
      {stdio_context(), "GH_TOKEN", "ghp_x", false,
       "Key 'GH_TOKEN' is a token. Tokens must be exported in the shell environment, not set via MCP.", "hidden"},
      {stdio_context(), "TOVIK_PROJECT", "beta", true,
       "Key 'TOVIK_PROJECT' is read-only via MCP (scope/security-sensitive).", "readonly"},
      {stdio_context(), "TOVIK_CHUNK_SIZE", "256", false,
       "Key 'TOVIK_CHUNK_SIZE' is structural and requires `confirm_structural=True` (the change will only take "
       "effect after restarting tovik-server).",
       "editable_with_restart"},
      {stdio_context(), "TOVIK_GHMODELS_MODEL", "gpt\nTOVIK_API_KEYS=x", false,
       "Invalid value for TOVIK_GHMODELS_MODEL: a value must be one line (no carriage return or line feed).",
       "editable_now"},
  };
  for (const auto& c : cases) {
    const Json reply = answer_of([&] { return set_runtime_config(*state, c.context, c.key, c.value, c.confirm); });
    Json expected{{"error", c.error}, {"key", c.key}};
    if (c.category) expected["category"] = *c.category;
    EXPECT_EQ(reply.dump(), expected.dump());
  }
  // Values the settings or the key's own check refuse.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"TOVIK_AUDIT_FILE_BUDGET", "499"}, {"TOVIK_COPILOT_TIMEOUT", "0"}, {"TOVIK_COPILOT_TIMEOUT", "abc"},
           {"TOVIK_TOP_K", "many"}, {"TOVIK_WRAP_UNTRUSTED", "perhaps"}, {"TOVIK_GHMODELS_MODEL", "bad \xff byte"}}) {
    // Called without answer_of: these refusals come back as a plain reply, and an exception would
    // fail the test. The error must not be a write failure, since the value has to be rejected
    // before the file is touched.
    const Json reply = set_runtime_config(*state, context, key, value);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"error", "key", "category"})) << key << "=" << value;
    EXPECT_EQ(reply["category"], "editable_now");
    EXPECT_THAT(reply["error"].get<std::string>(), ::testing::Not(::testing::StartsWith("Failed to write")));
  }
  // One check after all the cases is enough, because a single accepted change would have created
  // one of the two files.
  EXPECT_FALSE(std::filesystem::exists(home_env));
  EXPECT_FALSE(std::filesystem::exists(work / ".env"));
  for (const char* key : {"TOVIK_TOP_K", "TOVIK_CHUNK_SIZE", "TOVIK_GHMODELS_MODEL", "GH_TOKEN", "TOVIK_API_KEYS"}) {
    EXPECT_FALSE(util::env::get(key).has_value()) << key;
  }
  EXPECT_EQ(state->settings()->top_k, 3);
}

TEST_F(RuntimeConfigTest, EditableNowTakesEffectAtOnceAndIsWrittenToTheHomeDotenv) {
  const Json first = set_runtime_config(*state, context, "TOVIK_TOP_K", "8");
  // old_value is null although the running setting was 3: a default is not reported as an earlier
  // value. The second change below does report "8".
  EXPECT_EQ(first.dump(), Json({{"key", "TOVIK_TOP_K"},
                                {"old_value", nullptr},
                                {"new_value", "8"},
                                {"category", "editable_now"},
                                {"takes_effect", "immediately"},
                                {"env_file", home_env.string()}})
                              .dump());
  EXPECT_EQ(state->settings()->top_k, 8);
  EXPECT_EQ(util::env::get("TOVIK_TOP_K"), "8");
  // The expression must match the whole file, so it also proves that nothing but the note and the
  // assignment was written.
  EXPECT_THAT(env_text(home_env), ::testing::MatchesRegex("# changed via MCP at [0-9TZ:-]+ \\(was: <unset>\\)\nTOVIK_TOP_K=8\n"));
  EXPECT_EQ(set_runtime_config(*state, context, "TOVIK_TOP_K", "5")["old_value"], "8");
  EXPECT_EQ(state->settings()->top_k, 5);
  // 500 is the lowest budget accepted here; 499 is refused in the test above.
  EXPECT_EQ(set_runtime_config(*state, context, "TOVIK_AUDIT_FILE_BUDGET", "500")["takes_effect"], "immediately");
}

TEST_F(RuntimeConfigTest, StructuralChangesWaitForARestart) {
  const Json reply = set_runtime_config(*state, context, "TOVIK_CHUNK_SIZE", "256", true);
  EXPECT_EQ(reply["category"], "editable_with_restart");
  EXPECT_EQ(reply["takes_effect"], "on_restart");
  EXPECT_THAT(env_text(home_env), HasSubstr("TOVIK_CHUNK_SIZE=256\n"));
  // The variable was unset before the call, so the call itself pinned the running 512. Without
  // that pin, the next reload would take 256 from the file.
  EXPECT_EQ(util::env::get("TOVIK_CHUNK_SIZE"), "512");  // children started meanwhile keep the running one
  EXPECT_EQ(state->settings()->chunk_size, 512);
  // A later change that applies at once carries nothing else into the running settings.
  set_runtime_config(*state, context, "TOVIK_EMBED_MODEL", "other/model", true);
  // This reload happens while the file already holds a new chunk size and a new model; only top_k
  // may move.
  set_runtime_config(*state, context, "TOVIK_TOP_K", "4");
  EXPECT_EQ(state->settings()->top_k, 4);
  EXPECT_EQ(state->settings()->chunk_size, 512);
  EXPECT_EQ(state->settings()->embed_model, make_settings()->embed_model);
  EXPECT_EQ(list_runtime_config(*state, context)["editable_with_restart"]["TOVIK_CHUNK_SIZE"], "512");
  // After the restart (a process without the pin) the file's value is the one the server runs with.
  const util::env::ScopedVar restarted("TOVIK_CHUNK_SIZE", std::nullopt);
  // With the variable removed for this scope, nothing stands above the file any more, so its 256
  // is loaded.
  EXPECT_EQ(config::load_settings().chunk_size, 256);
}

TEST_F(RuntimeConfigTest, OnlyAServerAdministratorChangesTheServerUnderAGrantMap) {
  // Shared with the hook, so the test can change the answer after the hooks have been moved into
  // the state.
  auto admin_scope = std::make_shared<std::optional<bool>>();
  ServerHooks hooks;
  hooks.build_system = [](const SettingsPtr& settings) { return make_system(settings, "002"); };
  hooks.registered_projects = [](const config::Settings&) { return std::vector<std::string>{"alpha", "beta"}; };
  hooks.grant_of = [](const mcp::RequestContext&) { return Grant{.projects = {"alpha"}, .zones = {"*"}, .admin = true}; };
  hooks.admin_scope_of = [admin_scope](const mcp::RequestContext&) { return *admin_scope; };
  ServerState granted(std::move(hooks));
  auto fenced = std::make_shared<config::Settings>(*make_settings());
  // The default is false, so the test starts from true: a refused change to "false" then leaves a
  // visible difference from an accepted one.
  fenced->wrap_untrusted = true;
  granted.start(fenced, make_system(fenced, "001"));
  const auto caller = http_context("s-1");
  // An admin grant on alpha, from a key that is not a server administrator's.
  *admin_scope = false;
  EXPECT_EQ(answer_of([&] { return set_runtime_config(granted, caller, "TOVIK_WRAP_UNTRUSTED", "false"); }),
            (Json{{"error",
                   "set_runtime_config changes the server for every project and requires a server administrator (a "
                   "key of TOVIK_ADMIN_API_KEYS); a project grant does not suffice."},
                  {"key", "TOVIK_WRAP_UNTRUSTED"}}));
  EXPECT_TRUE(granted.settings()->wrap_untrusted);
  EXPECT_FALSE(std::filesystem::exists(home_env));
  // A key of TOVIK_ADMIN_API_KEYS carries the admin scope itself.
  *admin_scope = true;
  EXPECT_EQ(set_runtime_config(granted, caller, "TOVIK_WRAP_UNTRUSTED", "false")["takes_effect"], "immediately");
  EXPECT_FALSE(granted.settings()->wrap_untrusted);
}

TEST_F(RuntimeConfigTest, TheWorkingDirectorysDotenvWinsWhenItExists) {
  // The file must exist before the call, because its presence decides the target; without it the
  // change goes to the home folder.
  util::fs::atomic_write(work / ".env", "OTHER=1\n");
  const Json reply = set_runtime_config(*state, context, "TOVIK_GHMODELS_MODEL", "openai/gpt-5");
  EXPECT_EQ(reply["env_file"], std::filesystem::weakly_canonical(work / ".env").string());
  EXPECT_THAT(env_text(work / ".env"), HasSubstr("OTHER=1\n"));
  EXPECT_THAT(env_text(work / ".env"), HasSubstr("\nTOVIK_GHMODELS_MODEL=openai/gpt-5\n"));
  EXPECT_FALSE(std::filesystem::exists(home_env));
}

TEST_F(RuntimeConfigTest, AFileThatCannotBeWrittenLeavesEverythingAsItWas) {
  // A regular file in place of the folder makes any path below it impossible to create, even for a
  // user whom permission bits would not stop.
  util::fs::atomic_write(env.home(), "a file where the home folder should be");
  const Json reply = set_runtime_config(*state, context, "TOVIK_TOP_K", "9");
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"error", "key", "category"}));
  EXPECT_THAT(reply["error"].get<std::string>(), ::testing::StartsWith("Failed to write " + home_env.string() + ": "));
  // A failed write must leave neither the variable nor the setting changed, or the process would
  // run with a value that is gone after a restart.
  EXPECT_FALSE(util::env::get("TOVIK_TOP_K").has_value());
  EXPECT_EQ(state->settings()->top_k, 3);
}

TEST_F(RuntimeConfigTest, ConcurrentChangesKeepEveryLine) {
  const std::vector<std::pair<std::string, std::string>> changes{
      {"TOVIK_GHMODELS_MODEL", "openai/gpt-5"}, {"TOVIK_GHMODELS_REASONING_EFFORT", "low"},
      {"TOVIK_GHMODELS_MAX_COMPLETION_TOKENS", "900"}, {"TOVIK_GHMODELS_TIMEOUT_SECONDS", "30"},
      {"TOVIK_FAMILY_GPT", "gpt-5"}, {"TOVIK_FAMILY_CLAUDE", "claude-x"}, {"TOVIK_FAMILY_SONNET", "sonnet-x"},
      {"TOVIK_FAMILY_OPUS", "opus-x"}, {"TOVIK_TOP_K", "7"}, {"TOVIK_COPILOT_TIMEOUT", "60"}};
  std::vector<std::thread> threads;
  for (const auto& [key, value] : changes) {
    // Key and value are copied, because the thread may outlive the loop pass that named them.
    threads.emplace_back([&, key, value] { EXPECT_EQ(set_runtime_config(*state, context, key, value)["new_value"], value); });
  }
  for (auto& thread : threads) thread.join();
  const std::string written = env_text(home_env);
  // The leading line feed is there even for the first entry, since a note line precedes it. It
  // keeps a key from matching inside a longer line.
  for (const auto& [key, value] : changes) EXPECT_THAT(written, HasSubstr("\n" + key + "=" + value + "\n"));
  EXPECT_EQ(state->settings()->top_k, 7);
  EXPECT_EQ(state->settings()->family_opus, "opus-x");

  // Racing changes of one key: the value the file keeps is the value the server runs with.
  threads.clear();
  // Which of the twelve values wins is left open. The checks below compare the file, the variable
  // and the setting with each other, so a write and its reload may not interleave with another
  // change.
  for (int k = 1; k <= 12; ++k) {
    threads.emplace_back([&, k] { set_runtime_config(*state, context, "TOVIK_TOP_K", std::to_string(k)); });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = config::read_env(home_env);
  EXPECT_EQ(config::find_value(lines, "TOVIK_TOP_K"), std::to_string(state->settings()->top_k));
  EXPECT_EQ(util::env::get("TOVIK_TOP_K"), std::to_string(state->settings()->top_k));
}

}  // namespace
}  // namespace tovik::server

// tovik-authz end to end: exact output lines and exit statuses, with and
// without a table backend, against the storage emulator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/azurite.h"
#include "support/build_paths.h"
#include "support/ports.h"
#include "tovik/authz/grant.h"
#include "tovik/authz/table_store.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
const std::string kAuthz = (tovik::testing::apps_dir() / "tovik-authz").string();

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

tovik::util::process::RunResult authz(std::vector<std::string> args, const Env& env,
                                      std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), kAuthz);
  tovik::util::process::RunOptions options;
  options.timeout = std::chrono::minutes(2);
  options.stdin_data = std::move(input);
  options.env = {{"TOVIK_AUTHZ_CONNECTION_STRING", std::nullopt}, {"TOVIK_AUTHZ_ACCOUNT_URL", std::nullopt},
                 {"TOVIK_AUTHZ_TABLE", std::nullopt},             {"TOVIK_AUTHZ_ENABLED", std::nullopt},
                 {"TOVIK_ADMIN_API_KEYS", std::nullopt},          {"USERNAME", std::nullopt},
                 {"USER", "tester"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  return tovik::util::process::run(args, options);
}

TEST(AuthzCommand, WithoutABackendEveryTableCommandStopsWithStatusTwo) {
  const std::string missing =
      "Set TOVIK_AUTHZ_ACCOUNT_URL or TOVIK_AUTHZ_CONNECTION_STRING (and optionally TOVIK_AUTHZ_TABLE, default "
      "'tovikauthz').\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"list"}, 2, missing},
      {{"remove", "group", "g"}, 2, missing},
      {{"show"}, 2, missing},
      {{"set-group", "g", "--projects", "p", "--scope", "read"}, 2, missing},
      {{"set-group", "g", "--projects", "  ", "--scope", "read"}, 1, "--projects is required (use '*' for all)\n"},
      {{"add-key", "--projects", "", "--scope", "admin"}, 1, "--projects is required (use '*' for all)\n"},
      {{"serve", "--port", "1"}, 2,
       "No authz Table configured (set TOVIK_AUTHZ_CONNECTION_STRING or TOVIK_AUTHZ_ACCOUNT_URL).\n"},
  };
  for (const auto& c : cases) {
    const auto r = authz(c.args, {});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  for (const auto& usage : std::vector<std::vector<std::string>>{
           {}, {"nope"}, {"set-group", "g", "--projects", "p", "--scope", "Read"}, {"serve", "--port", "x"},
           {"remove", "robot", "k"}, {"register-key", "--projects", "*", "--scope", "read"}}) {
    const auto r = authz(usage, {});
    EXPECT_EQ(r.status, 2) << tovik::util::text::join(usage, " ");
    EXPECT_THAT(r.err, StartsWith("usage: tovik-authz"));
  }
}

TEST(AuthzCommand, ManagesTheGrantMapAgainstTheEmulator) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  const Env env = {{"TOVIK_AUTHZ_CONNECTION_STRING", azurite.connection_string()}, {"TOVIK_AUTHZ_TABLE", "cli"}};

  auto r = authz({"list"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = authz({"set-group", "projA-readers", "--projects", "projA", "--scope", "read"}, env);
  EXPECT_EQ(r.out, "set group 'projA-readers': projects=projA scope=read zones=*\n");
  r = authz({"set-user", "alice", "--projects", "projB,projC", "--scope", "admin", "--zones", "specs", "--disabled"}, env);
  EXPECT_EQ(r.out, "disabled user 'alice': projects=projB,projC scope=admin zones=specs\n");

  r = authz({"add-key", "--projects", "*", "--scope", "admin", "--label", "root"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = tovik::util::text::split(r.out, "\n");
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "API key created \u2014 store it now, it is NOT recoverable:");
  const std::string key(lines[1].substr(2));
  EXPECT_THAT(std::string(lines[1]), ::testing::MatchesRegex("  tv_[A-Za-z0-9_-]+"));
  EXPECT_EQ(key.size(), 46u);
  EXPECT_EQ(lines[2], "(label='root' projects=* scope=admin)");
  EXPECT_THAT(r.err, Not(HasSubstr(key)));
  const std::string hash = tovik::authz::hash_key(key);

  r = authz({"list"}, env);
  EXPECT_EQ(r.out, "apikey  " + hash + " projects=['*'] scope=admin zones=['*']\n"
                   "group   projA-readers                            projects=['projA'] scope=read zones=['*']\n"
                   "user    alice                                    projects=['projB', 'projC'] scope=admin "
                   "zones=['specs'] (disabled)\n");

  // The key can come from standard input, so it stays out of the process list.
  r = authz({"show", "--key", "-"}, env, key + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "effective permissions:\n  projects: ['*']\n  zones:    ['*']\n  admin:    True\n");
  r = authz({"show"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "effective permissions:\n  projects: NONE (denied)\n  zones:    []\n  admin:    False\n");
  r = authz({"show", "--group", "projA-readers", "--subject", "alice", "--key", ""}, env);
  EXPECT_EQ(r.out, "effective permissions:\n  projects: ['projA']\n  zones:    ['*']\n  admin:    False\n");
  EXPECT_EQ(r.err, "");  // an empty key is no key: nothing looked up, nothing to warn about

  r = authz({"register-key", "--key", "-", "--projects", "projA", "--scope", "read", "--label", "ci"}, env, "given-key\n");
  EXPECT_EQ(r.out, "registered existing key (hash stored): projects=projA scope=read\n");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(tovik::authz::hash_key("given-key"))));
  r = authz({"register-key", "--key", "literal-key", "--projects", "projA", "--scope", "read"}, env);
  EXPECT_THAT(r.err, HasSubstr("standard input"));  // a literal key is accepted with a warning
  r = authz({"show", "--key", "-"}, env, "given-key");
  EXPECT_EQ(r.out, "effective permissions:\n  projects: ['projA']\n  zones:    ['*']\n  admin:    False\n");

  const tovik::authz::TableAuthzStore store(
      tovik::authz::AuthzConfig{.table_name = "cli", .connection_string = azurite.connection_string()});
  r = authz({"remove", "apikey", "--raw-key", "-"}, env, "given-key\n");
  EXPECT_EQ(r.out, "removed apikey '" + tovik::authz::hash_key("given-key") + "'\n");
  EXPECT_EQ(store.get("apikey", tovik::authz::hash_key("given-key")), std::nullopt);
  r = authz({"remove", "group", "projA-readers", "--raw-key"}, env);
  EXPECT_EQ(r.out, "removed group 'projA-readers'\n");
  r = authz({"remove", "group", "a/b"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("may not hold"));

  // Two operators making keys at the same moment: both rows land.
  std::vector<std::string> outputs(2);
  std::vector<std::thread> makers;
  for (int i = 0; i < 2; ++i) {
    makers.emplace_back([&, i] { outputs[i] = authz({"add-key", "--projects", "p", "--scope", "read"}, env).out; });
  }
  for (auto& t : makers) t.join();
  for (const auto& out : outputs) {
    const auto made = tovik::util::text::split(out, "\n");
    ASSERT_GE(made.size(), 2u) << out;
    const auto grant = store.get("apikey", tovik::authz::hash_key(made[1].substr(2)));
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->projects, std::set<std::string>{"p"});
  }

  azurite.stop();
  r = authz({"list"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("tovik-authz: "));
  EXPECT_THAT(r.err, Not(HasSubstr(azurite.key())));
  r = authz({"add-key", "--projects", "*", "--scope", "read"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");  // a key whose row was not written is never shown
}

TEST(AuthzCommand, ServeListensOnLoopbackUntilInterruptedAndRefusesABusyPort) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  const Env env = {{"TOVIK_AUTHZ_CONNECTION_STRING", azurite.connection_string()}};
  const std::string port = std::to_string(tovik::testing::closed_loopback_port());
  // Starts the page, waits (bounded) until it accepts connections, then interrupts it as Ctrl-C would.
  const std::string script =
      "\"$0\" serve --port " + port + " & pid=$!\n"
      "for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/" + port + ") 2>/dev/null && break; sleep 0.1; done\n"
      "\"$0\" serve --port " + port + "; echo \"busy=$?\"\n"
      "kill -INT $pid; wait $pid; echo \"status=$?\"\n";
  tovik::util::process::RunOptions options;
  options.timeout = std::chrono::minutes(1);
  options.env = env;
  const auto r = tovik::util::process::run({"bash", "-c", script, kAuthz}, options);
  EXPECT_EQ(r.out, "busy=1\nstatus=0\n") << r.err;
  EXPECT_THAT(r.err, HasSubstr("tovik key admin on http://127.0.0.1:" + port + "  (Ctrl-C to stop)\n"));
  EXPECT_THAT(r.err, HasSubstr("tovik-authz: cannot listen on 127.0.0.1:" + port + ": "));
}

TEST(AuthzCommand, KeyRowsAreWrittenDisabledOnRequestAndEveryRowCanBeDisabledAndEnabled) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  const Env env = {{"TOVIK_AUTHZ_CONNECTION_STRING", azurite.connection_string()}};
  const tovik::authz::TableAuthzStore store(
      tovik::authz::AuthzConfig{.table_name = "tovikauthz", .connection_string = azurite.connection_string()});
  const auto enabled = [&](const std::string& kind, const std::string& key) {
    const auto grant = store.get(kind, key);
    EXPECT_TRUE(grant.has_value()) << kind << " " << key;
    return grant && grant->enabled;
  };

  auto r = authz({"add-key", "--projects", "*", "--scope", "admin", "--label", "spare", "--disabled"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = tovik::util::text::split(r.out, "\n");
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[2], "(label='spare' projects=* scope=admin) (disabled)");
  const std::string made = tovik::authz::hash_key(std::string(lines[1].substr(2)));
  EXPECT_FALSE(enabled("apikey", made));

  r = authz({"register-key", "--key", "-", "--projects", "p", "--scope", "read", "--disabled"}, env, "given\n");
  EXPECT_EQ(r.out, "registered existing key (hash stored): projects=p scope=read (disabled)\n");
  const std::string given = tovik::authz::hash_key("given");
  EXPECT_FALSE(enabled("apikey", given));
  ASSERT_EQ(authz({"set-group", "devs", "--projects", "p", "--scope", "read", "--note", "team"}, env).status, 0);

  // Each row by the name `list` shows, or an apikey row by its raw key; the rest of the row stays.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
    std::string kind, key;
    bool now_enabled;
  } cases[] = {
      {{"enable", "apikey", made}, std::nullopt, "enabled apikey '" + made + "'\n", "apikey", made, true},
      {{"disable", "apikey", "--raw-key", "-"}, "given\n", "disabled apikey '" + given + "'\n", "apikey", given, false},
      {{"enable", "apikey", "--raw-key", "-"}, "given\n", "enabled apikey '" + given + "'\n", "apikey", given, true},
      {{"disable", "group", "devs"}, std::nullopt, "disabled group 'devs'\n", "group", "devs", false},
      {{"disable", "apikey", made}, std::nullopt, "disabled apikey '" + made + "'\n", "apikey", made, false},
  };
  for (const auto& c : cases) {
    r = authz(c.args, env, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(enabled(c.kind, c.key), c.now_enabled) << c.out;
  }
  const auto devs = store.get("group", "devs");
  ASSERT_TRUE(devs.has_value());
  EXPECT_EQ(devs->projects, std::set<std::string>{"p"});
  r = authz({"list"}, env);
  EXPECT_THAT(r.out, HasSubstr("group   devs                                     projects=['p'] scope=read zones=['*'] (disabled)\n"));

  // A row that is not there is reported, and none is made.
  r = authz({"enable", "user", "nobody"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no user row 'nobody'\n");
  EXPECT_EQ(store.get("user", "nobody"), std::nullopt);
}

TEST(AuthzCommand, RowsNameTheirWriter) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  const tovik::azure::StorageClient client(tovik::azure::parse_connection_string(azurite.connection_string()),
                                           tovik::azure::Service::Table);
  const struct {
    std::optional<std::string> username, user;
    std::string expected;
  } cases[] = {{"ana", "root", "ana"}, {"", "root", "root"}, {std::nullopt, std::nullopt, "tovik-authz"}};
  for (const auto& c : cases) {
    const Env env = {{"TOVIK_AUTHZ_CONNECTION_STRING", azurite.connection_string()}, {"USERNAME", c.username}, {"USER", c.user}};
    ASSERT_EQ(authz({"set-group", "g", "--projects", "p", "--scope", "read"}, env).status, 0);
    const auto reply = client.send({.method = "GET",
                                    .path = "/tovikauthz(PartitionKey='group',RowKey='g')",
                                    .headers = {{"Accept", "application/json;odata=nometadata"}}});
    EXPECT_EQ(tovik::util::json::loads(reply.body)["updated_by"], c.expected);
  }
}

}  // namespace

// tovik-authz end to end: exact output lines and exit statuses, with and
// without a table backend, against the storage emulator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "support/azurite.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/operator_run.h"
#include "support/time_bounds.h"
#include "tovik/authz/grant.h"
#include "tovik/authz/table_store.h"
#include "tovik/http_server/http_listener.h"
#include "tovik/util/base64.h"
#include "tovik/util/http.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
// Runs the built command as a child process and compares its output text, exit status and stored
// rows with exact expectations. One helper runs a single command to its end, a second keeps
// `serve` running on a thread and sends it HTTP requests, and a small HTTP server stands in for a
// table service that stops answering. Tests that need real storage start the emulator, pass its
// connection string through the environment and are skipped where it is not installed. Within such
// a test the commands share one grant table, so later steps rely on the rows that earlier ones
// wrote or removed.
const std::string kAuthz = (tovik::testing::apps_dir() / "tovik-authz").string();

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The command's environment: no setting of the test's own, then `env`.
Env command_env(const Env& env) {
  // An entry of nullopt unsets the variable, which differs from setting it to an empty string;
  // RowsNameTheirWriter depends on that difference. USER gets a fixed value, so the writer's name
  // does not vary with the machine.
  Env all = {{"TOVIK_AUTHZ_CONNECTION_STRING", std::nullopt}, {"TOVIK_AUTHZ_ACCOUNT_URL", std::nullopt},
             {"TOVIK_AUTHZ_TABLE", std::nullopt},             {"TOVIK_AUTHZ_ENABLED", std::nullopt},
             {"TOVIK_ADMIN_API_KEYS", std::nullopt},          {"USERNAME", std::nullopt},
             {"USER", "tester"}};
  // The caller's entries go last, so a name may occur twice and the later entry has to win.
  // RowsNameTheirWriter replaces USER=tester this way.
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

// Runs one command to its end, with `input` as its standard input, and returns status, output and
// errors. It keeps no state between calls; what one command leaves for the next is in the table.
tovik::util::process::RunResult authz(std::vector<std::string> args, const Env& env,
                                      std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), kAuthz);
  tovik::util::process::RunOptions options;
  options.timeout = std::chrono::minutes(2);
  options.stdin_data = std::move(input);
  options.env = command_env(env);
  return tovik::testing::operator_run(args, options);
}

// `tovik-authz serve` on a free port, running until the object goes. A page that has not started
// after two minutes is stopped, and port() stays 0.
class ServedPage {
 public:
  // Blocks until the child has announced its port or has ended, so a caller can use port() right
  // after construction. The thread takes its own copy of `env`, because it outlives the argument,
  // which tests pass as a temporary.
  explicit ServedPage(const Env& env) {
    runner_ = std::thread([this, env] {
      tovik::util::process::RunOptions options;
      options.env = command_env(env);
      // Picks the port out of the start line. From "...127.0.0.1:49152  (Ctrl-C to stop)" the part
      // after the prefix is "49152  (Ctrl-C to stop)", and atoi stops at the first space. The view
      // is copied to a string first because atoi needs a terminating null.
      options.on_line = [this](tovik::util::process::Stream, std::string_view line) {
        const std::string_view started = "tovik key admin on http://127.0.0.1:";
        if (!line.starts_with(started)) return;
        std::lock_guard lock(mutex_);
        port_ = std::atoi(std::string(line.substr(started.size())).c_str());
        changed_.notify_all();
      };
      // This flag is how the destructor and the start timeout end the child. It is atomic because
      // it is set on another thread without the mutex.
      options.cancelled = [this] { return stopping_.load(); };
      // Port 0 lets the system choose a free port, so tests running side by side do not collide;
      // the real number is known only from the start line.
      const auto result = tovik::testing::operator_run({kAuthz, "serve", "--port", "0"}, options);
      std::lock_guard lock(mutex_);
      // Setting this wakes the constructor when the child exits before it starts serving, for
      // example on a bad setting, instead of leaving it to wait out the two minutes.
      ended_ = true;
      err_ = result.err;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a start line that arrived before this wait
    // began is not missed.
    if (!changed_.wait_for(lock, tovik::testing::scaled(std::chrono::minutes(2)), [this] { return port_ != 0 || ended_; })) {
      stopping_ = true;
      // The runner writes err_ just before it sets off this wakeup, so the message below may only
      // be put together after this wait.
      changed_.wait(lock, [this] { return ended_; });  // the stop ends the child at once
      err_ = "the page did not start within two minutes:\n" + err_;
    }
  }
  ~ServedPage() {
    // The flag has to be set before the join, since the thread returns only when its child has
    // ended. The join also keeps the mutex and the other fields alive for as long as the callbacks
    // use them.
    stopping_ = true;
    runner_.join();
  }

  // 0 when the page did not start.
  int port() const { return port_; }
  const std::string& err() const { return err_; }

  // Sends one request and blocks until the reply. The Authorization header is sent even for an
  // empty key, and a content type is added only when there is a body.
  tovik::util::http::Response send(const std::string& method, const std::string& target, const std::string& key,
                                   const std::string& body = "") const {
    tovik::util::http::Request request{.method = method,
                                       .url = "http://127.0.0.1:" + std::to_string(port_) + target,
                                       .headers = {{"Authorization", "Bearer " + key}},
                                       .body = body};
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    return tovik::util::http::send(request);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int port_ = 0;
  bool ended_ = false;
  std::string err_;
  std::atomic<bool> stopping_{false};
  std::thread runner_;
};

// A grant table that creates its table at once and holds every other call until released, then
// answers it with a server error: a table service that hangs.
class HungTable final : public tovik::http_server::RequestHandler {
 public:
  // The listener receives a reference to this object before the later fields exist. That holds
  // because no request is served until the thread starts in the constructor body, when the mutex
  // and the list are built.
  HungTable() : listener_({.host = "127.0.0.1", .port = 0}, *this) {
    // Binding comes before the thread starts, so connection_string() can name the real port as
    // soon as the object exists.
    port_ = listener_.bind();
    thread_ = std::thread([this] { listener_.serve(); });
  }
  ~HungTable() {
    // Held calls are answered first, so none is left without a reply; then stop() makes serve()
    // return, which the join waits for.
    release();
    listener_.stop();
    thread_.join();
  }

  // A connection string to this table with a random account key.
  std::string connection_string() const {
    // The key only has to be well formed: answer() does not look at the request's signature.
    std::random_device random;
    std::string key(32, '\0');
    for (auto& c : key) c = static_cast<char>(random());
    // The account name is part of the endpoint's path, so answer() compares just the end of the
    // target with "/Tables".
    return "DefaultEndpointsProtocol=http;AccountName=hung;AccountKey=" + tovik::util::base64::encode(key) +
           ";TableEndpoint=http://127.0.0.1:" + std::to_string(port_) + "/hung;";
  }
  // Waits until `count` calls are held at once.
  void wait_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts calls held at the same moment. Calls leave the list only through release(), so this
    // must be used before it, and it has no time limit of its own.
    changed_.wait(lock, [&] { return held_.size() >= count; });
  }
  // Answers every held call, and every later one at once.
  void release() {
    std::vector<std::function<void(tovik::http_server::HttpResponse)>> held;
    {
      std::lock_guard lock(mutex_);
      // The flag and the swap share one critical section. A call arriving at that time either is
      // already in the list and gets answered below, or sees the flag and is answered by answer().
      // A second release(), such as the destructor's, finds an empty list and does nothing.
      released_ = true;
      held.swap(held_);
    }
    // The callbacks run outside the lock, so answer() can take the mutex meanwhile for other
    // calls.
    for (auto& done : held) done(failure());
  }

  tovik::http_server::Screening screen(const tovik::http_server::HttpRequestParser&, const std::string&) override { return {}; }
  void answer(tovik::http_server::HttpRequest request, const std::shared_ptr<void>&,
              std::function<void(tovik::http_server::HttpResponse)> done) override {
    // Creating the table succeeds at once and is not counted. Otherwise wait_held() would count
    // these calls along with those on the grants.
    if (request.method_string() == "POST" && std::string(request.target()).ends_with("/Tables")) {
      return done(tovik::http_server::make_http_response(204));
    }
    std::unique_lock lock(mutex_);
    if (released_) {
      lock.unlock();
      return done(failure());
    }
    // Only the reply callback is kept and answer() returns, so the call stays open without
    // occupying the thread that delivered it. release() sends the reply later from its caller's
    // thread.
    held_.push_back(std::move(done));
    changed_.notify_all();
  }
  tovik::http_server::HttpResponse refusal(int status, std::string_view) const override {
    return tovik::http_server::make_http_response(status);
  }

 private:
  // The server error that each held or later call gets; the key page is expected to turn it into a
  // 503.
  static tovik::http_server::HttpResponse failure() {
    auto response = tovik::http_server::make_http_response(500, R"({"odata.error": {}})", "application/json");
    response.set("x-ms-error-code", "InternalError");
    return response;
  }

  tovik::http_server::HttpListener listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void(tovik::http_server::HttpResponse)>> held_;
  bool released_ = false;
};

// No table is configured, so each case shows which check comes first. A blank --projects ends with
// status 1 even here, so that check runs before the one for a backend; `serve` has its own wording
// for the missing table.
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
  // Mistakes in the arguments themselves: no command, an unknown one, a scope in the wrong case, a
  // port that is no number, an unknown kind of row, and register-key without --key. They end in
  // the usage text rather than the message about the missing table.
  for (const auto& usage : std::vector<std::vector<std::string>>{
           {}, {"nope"}, {"set-group", "g", "--projects", "p", "--scope", "Read"}, {"serve", "--port", "x"},
           {"remove", "robot", "k"}, {"register-key", "--projects", "*", "--scope", "read"}}) {
    const auto r = authz(usage, {});
    EXPECT_EQ(r.status, 2) << tovik::util::text::join(usage, " ");
    EXPECT_THAT(r.err, StartsWith("usage: tovik-authz"));
  }
}

// The steps build on each other: rows are added, listed, resolved to permissions, removed, and
// finally requested from a stopped emulator.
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
  // Three lines of output give four pieces, because the text after the last newline is an empty
  // fourth.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "API key created \u2014 store it now, it is NOT recoverable:");
  // Drops the two spaces the key line is indented with.
  const std::string key(lines[1].substr(2));
  EXPECT_THAT(std::string(lines[1]), ::testing::MatchesRegex("  tv_[A-Za-z0-9_-]+"));
  // 46 is the three characters of "tv_" plus 43 more.
  EXPECT_EQ(key.size(), 46u);
  EXPECT_EQ(lines[2], "(label='root' projects=* scope=admin)");
  EXPECT_THAT(r.err, Not(HasSubstr(key)));
  const std::string hash = tovik::authz::hash_key(key);

  r = authz({"list"}, env);
  // The rows come grouped as apikey, group, user, although they were written as group, user, key.
  // The apikey row shows the hash, not the key that was printed once above.
  EXPECT_EQ(r.out, "apikey  " + hash + " projects=['*'] scope=admin zones=['*']\n"
                   "group   projA-readers                            projects=['projA'] scope=read zones=['*']\n"
                   "user    alice                                    projects=['projB', 'projC'] scope=admin "
                   "zones=['specs'] (disabled)\n");

  // The key can come from standard input, so it stays out of the process list.
  r = authz({"show", "--key", "-"}, env, key + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "effective permissions:\n  projects: ['*']\n  zones:    ['*']\n  admin:    True\n");
  r = authz({"show"}, env);
  // With no identity given the permissions are still printed, but the status tells a script that
  // access is denied.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "effective permissions:\n  projects: NONE (denied)\n  zones:    []\n  admin:    False\n");
  r = authz({"show", "--group", "projA-readers", "--subject", "alice", "--key", ""}, env);
  // Alice's row grants admin on projB and projC but is disabled, so it adds nothing; only the
  // group's projA with read scope remains.
  EXPECT_EQ(r.out, "effective permissions:\n  projects: ['projA']\n  zones:    ['*']\n  admin:    False\n");
  EXPECT_EQ(r.err, "");  // an empty key is no key: nothing looked up, nothing to warn about

  r = authz({"register-key", "--key", "-", "--projects", "projA", "--scope", "read", "--label", "ci"}, env, "given-key\n");
  EXPECT_EQ(r.out, "registered existing key (hash stored): projects=projA scope=read\n");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(tovik::authz::hash_key("given-key"))));
  r = authz({"register-key", "--key", "literal-key", "--projects", "projA", "--scope", "read"}, env);
  EXPECT_THAT(r.err, HasSubstr("standard input"));  // a literal key is accepted with a warning
  // The key was registered with a trailing newline and is looked up without one. Both must lead to
  // the same row, so the newline cannot be part of what is hashed.
  r = authz({"show", "--key", "-"}, env, "given-key");
  EXPECT_EQ(r.out, "effective permissions:\n  projects: ['projA']\n  zones:    ['*']\n  admin:    False\n");

  // Reads the same "cli" table directly, so the checks on rows do not depend on what the command
  // says about them.
  const tovik::authz::TableAuthzStore store(
      tovik::authz::AuthzConfig{.table_name = "cli", .connection_string = azurite.connection_string()});
  r = authz({"remove", "apikey", "--raw-key", "-"}, env, "given-key\n");
  EXPECT_EQ(r.out, "removed apikey '" + tovik::authz::hash_key("given-key") + "'\n");
  EXPECT_EQ(store.get("apikey", tovik::authz::hash_key("given-key")), std::nullopt);
  // --raw-key is a flag without a value, and the "-" in the apikey cases is the key argument. For
  // a group row the flag changes nothing, and no warning appears.
  r = authz({"remove", "group", "projA-readers", "--raw-key"}, env);
  EXPECT_EQ(r.out, "removed group 'projA-readers'\n");
  EXPECT_EQ(r.err, "");

  // A revocation that names no row (mistyped, or removed already) keeps its line and status and
  // says on standard error that nothing was removed.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string key;
  } absent[] = {
      {{"remove", "group", "projA-readers"}, std::nullopt, "projA-readers"},
      {{"remove", "user", "alcie"}, std::nullopt, "alcie"},
      {{"remove", "apikey", "--raw-key", "-"}, key + "x\n", tovik::authz::hash_key(key + "x")},
      {{"remove", "apikey", hash.substr(1) + "0"}, std::nullopt, hash.substr(1) + "0"},
  };
  for (const auto& c : absent) {
    r = authz(c.args, env, c.input);
    const std::string kind = c.args[1];
    EXPECT_EQ(r.status, 0) << c.key;
    EXPECT_EQ(r.out, "removed " + kind + " '" + c.key + "'\n");
    EXPECT_EQ(r.err, "warning: there was no " + kind + " row '" + c.key +
                         "', so nothing was removed; `tovik-authz list` shows the rows.\n");
  }
  // The near misses must not have touched the rows they resemble.
  EXPECT_TRUE(store.get("apikey", hash).has_value());
  EXPECT_TRUE(store.get("user", "alice").has_value());
  // Table storage does not allow a slash in a row key, so this is an error with status 1 and not
  // the warning for an absent row.
  r = authz({"remove", "group", "a/b"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("may not hold"));

  // Two operators making keys at the same moment: both rows land.
  std::vector<std::string> outputs(2);
  std::vector<std::thread> makers;
  for (int i = 0; i < 2; ++i) {
    // Each thread writes only its own element and takes `i` by value, so the results need no lock;
    // they are read after the joins.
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

  // From here on no command can reach the table, so this has to stay the last part of the test.
  // The error text may name the failure but not the account key.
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
  tovik::testing::TempDir dir;
  // Starts the page on a port it picks itself, waits (bounded) until it says which, serves a
  // second page on that port, then interrupts the first as Ctrl-C would.
  const std::string script =
      "\"$0\" serve --port 0 2>\"$1\" & pid=$!\n"
      "for i in $(seq 1200); do\n"
      "  port=$(sed -n 's|.*tovik key admin on http://127.0.0.1:\\([0-9]*\\).*|\\1|p' \"$1\")\n"
      "  [ -n \"$port\" ] && break; sleep 0.1\n"
      "done\n"
      "echo \"port=$port\"\n"
      "\"$0\" serve --port \"$port\"; echo \"busy=$?\"\n"
      "kill -INT $pid; wait $pid; echo \"status=$?\"; cat \"$1\" >&2\n";
  tovik::util::process::RunOptions options;
  // Longer than the script's own wait of 1200 rounds of 0.1 seconds, which is two minutes, so a
  // page that never starts shows up as an empty port rather than a timeout.
  options.timeout = std::chrono::minutes(3);
  options.env = env;
  // Bash gives the arguments after the script as $0 and $1, here the command and the file for the
  // first page's errors. That file is copied to standard error at the end, so r.err holds the
  // messages of both pages.
  const auto r = tovik::testing::operator_run({"bash", "-c", script, kAuthz, (dir / "first.err").string()}, options);
  ASSERT_THAT(r.out, StartsWith("port=")) << r.err;
  // 5 is the length of "port=". For "port=8080\nbusy=1\n" the newline is at 9, so four characters
  // are taken: "8080".
  const std::string port = r.out.substr(5, r.out.find('\n') - 5);
  ASSERT_FALSE(port.empty()) << r.err;
  // The second page fails with 1 on the occupied port, while the first ends with 0 after the
  // interrupt. A shell without job control starts background commands with SIGINT ignored, so the
  // page has to install its own handling to end here.
  EXPECT_EQ(r.out, "port=" + port + "\nbusy=1\nstatus=0\n") << r.err;
  EXPECT_THAT(r.err, HasSubstr("tovik key admin on http://127.0.0.1:" + port + "  (Ctrl-C to stop)\n"));
  EXPECT_THAT(r.err, HasSubstr("tovik-authz: cannot listen on 127.0.0.1:" + port + ": "));
}

TEST(AuthzCommand, KeyRowsAreWrittenDisabledOnRequestAndEveryRowCanBeDisabledAndEnabled) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  const Env env = {{"TOVIK_AUTHZ_CONNECTION_STRING", azurite.connection_string()}};
  // `env` names no table, so the command uses its default, and the store must name that same
  // table.
  const tovik::authz::TableAuthzStore store(
      tovik::authz::AuthzConfig{.table_name = "tovikauthz", .connection_string = azurite.connection_string()});
  // A missing row fails the test by itself and returns false, so an EXPECT_FALSE on the result
  // cannot pass unnoticed for a row that was never written.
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
  // Unlike `remove`, which ends with 0 and a warning for an absent row, `enable` fails.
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
  // USERNAME is preferred over USER, an empty value counts as not set, and with neither the
  // command's own name is used.
  const struct {
    std::optional<std::string> username, user;
    std::string expected;
  } cases[] = {{"ana", "root", "ana"}, {"", "root", "root"}, {std::nullopt, std::nullopt, "tovik-authz"}};
  for (const auto& c : cases) {
    const Env env = {{"TOVIK_AUTHZ_CONNECTION_STRING", azurite.connection_string()}, {"USERNAME", c.username}, {"USER", c.user}};
    ASSERT_EQ(authz({"set-group", "g", "--projects", "p", "--scope", "read"}, env).status, 0);
    // Reads the row itself, as the command's output does not show its writer. Each round
    // overwrites the same row "g", so the reply holds the latest writer.
    const auto reply = client.send({.method = "GET",
                                    .path = "/tovikauthz(PartitionKey='group',RowKey='g')",
                                    .headers = {{"Accept", "application/json;odata=nometadata"}}});
    EXPECT_EQ(tovik::util::json::loads(reply.body)["updated_by"], c.expected);
  }
}

TEST(AuthzCommand, TheKeyPageAsksAHungTableOffItsThreadAndSaysWhenItCannot) {
  HungTable table;
  const std::string admin = "env-admin-" + std::to_string(std::random_device()());
  // Declared after the table so that it is destroyed first: the page is stopped while the table
  // can still answer it.
  const ServedPage page({{"TOVIK_AUTHZ_CONNECTION_STRING", table.connection_string()}, {"TOVIK_ADMIN_API_KEYS", admin}});
  ASSERT_NE(page.port(), 0) << page.err();

  // Sent from another thread, because the call does not return until the table replies.
  auto listing = std::async(std::launch::async, [&] { return page.send("GET", "/api/grants", admin); });
  // Without this wait the page could be asked before the table holds anything, and the check below
  // would prove nothing.
  table.wait_held(1);
  // The page itself is served while the table holds that call.
  const auto served = page.send("GET", "/", "");
  EXPECT_EQ(served.status, 200);
  // A wait of zero seconds only asks for the state. The listing cannot be ready, since its table
  // call has not been released.
  EXPECT_NE(listing.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the page waited for the hung table before serving";

  // Further calls reach the table while the first is held, rather than queueing behind it.
  auto making = std::async(std::launch::async, [&] { return page.send("POST", "/api/keys", admin, "{}"); });
  auto deleting = std::async(std::launch::async, [&] {
    return page.send("DELETE", "/api/grants", admin, R"({"kind": "group", "key": "g"})");
  });
  // Three held at once are one call for each of the listing, the making and the deleting. A page
  // that sent them one after another would never get past this line.
  table.wait_held(3);
  table.release();
  for (auto* call : {&listing, &making, &deleting}) {
    const auto reply = call->get();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error": "grant table unavailable"})");
  }
}

TEST(AuthzCommand, TheKeyPageRefusesAnEnvironmentAdminKeyWhoseRowIsDisabled) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  const Env env = {{"TOVIK_AUTHZ_CONNECTION_STRING", azurite.connection_string()}};
  const std::string admin = "env-admin-" + std::to_string(std::random_device()());
  // Only the page is told of the admin key; the commands below run with the plain `env`.
  Env page_env = env;
  page_env.emplace_back("TOVIK_ADMIN_API_KEYS", admin);
  const ServedPage page(page_env);
  ASSERT_NE(page.port(), 0) << page.err();

  EXPECT_EQ(page.send("POST", "/api/keys", admin, "{}").status, 200);  // no row: the listing decides
  // Both commands read the same raw key from standard input, so they reach the same row, which
  // then overrides the page's environment listing.
  ASSERT_EQ(authz({"register-key", "--key", "-", "--projects", "*", "--scope", "admin"}, env, admin).status, 0);
  ASSERT_EQ(authz({"disable", "apikey", "--raw-key", "-"}, env, admin).status, 0);
  for (const auto& [method, target] : {std::pair{"GET", "/api/grants"}, {"POST", "/api/keys"}, {"DELETE", "/api/grants"}}) {
    // `method` is a C string, so one side is made a std::string to compare the text and not the
    // pointers.
    const auto refused = page.send(method, target, admin, method == std::string("DELETE") ? R"({"kind": "group", "key": "g"})" : "");
    EXPECT_EQ(refused.status, 401) << method << " " << target;
    EXPECT_EQ(refused.body, R"({"error": "admin key required"})");
  }
  // The page has been running all along, so the changed row takes effect without a restart.
  ASSERT_EQ(authz({"enable", "apikey", "--raw-key", "-"}, env, admin).status, 0);
  EXPECT_EQ(page.send("GET", "/api/grants", admin).status, 200);

  // A label the table cannot hold is the caller's error, and no row is made for it.
  const std::size_t rows = tovik::util::json::loads(page.send("GET", "/api/grants", admin).body).size();
  // Table storage limits a string to 64 KiB in UTF-16. 40000 characters take 80000 bytes, more
  // than the 65536 allowed.
  const auto too_large = page.send("POST", "/api/keys", admin, R"({"label": ")" + std::string(40000, 'x') + "\"}");
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body, R"({"error": "label or projects too large for the grant table"})");
  EXPECT_EQ(tovik::util::json::loads(page.send("GET", "/api/grants", admin).body).size(), rows);

  // A table that cannot be asked cannot tell whether the row is disabled now.
  azurite.stop();
  // The same key was accepted a moment ago, yet the page answers 503 and does not fall back on the
  // environment listing alone.
  const auto unavailable = page.send("GET", "/api/grants", admin);
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error": "grant table unavailable"})");
}

}  // namespace

/*
 * Exercises ingesting a folder from the server's own disk, work that is handed to a child program.
 * The caller, the axis and the transport are checked before the path; the path is then resolved
 * and must be a folder inside an allowed root. After that the child is started with a fixed
 * argument vector, and its exit code and the end of its output form the reply. The fixture
 * replaces the child with a shell script that records its arguments in a file beside itself, so a
 * missing file shows that no child ran. Later tests rewrite the script to print credentials, flood
 * its output or outlast the timeout.
 */
#include "tovik/server/ingest_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/every_credential.h"
#include "support/process_state.h"
#include "support/scoped_cwd.h"
#include "support/temp_dir.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using mcp::Json;
using ::testing::HasSubstr;

// A file that does not exist reads as an empty string, which is why the timeout test first asserts
// that it got a pid.
std::string child_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The script is started as a program, so its owner needs the execute permission; it is set after
// each write.
void write_script(const fs::path& path, const std::string& body) {
  util::fs::atomic_write(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// A staging tree, a source folder and an extra root in a fresh folder that is also the home and
// the working directory; the child is a script that records its arguments.
struct IngestPathTest : ::testing::Test {
  tovik::testing::TempDir dir;
  // Replies contain resolved paths. If the temporary folder were reached through a symlink,
  // comparing with its raw path would fail.
  fs::path base = fs::canonical(dir.path());
  // With home and working directory both at base, "~/bugs-src/" and "extra" lead to folders of
  // this test. The members below are initialised in order, so these must stand before the settings
  // and the state.
  util::env::ScopedVar home{"HOME", base.string()};
  util::env::ScopedVar staging{"TOVIK_STAGING_DIR", (base / "staging").string()};
  tovik::testing::ScopedCwd cwd{base};
  SettingsPtr settings = [this] {
    auto s = std::make_shared<config::Settings>(*make_settings());
    s->persist_dir = base / "store";
    // One source folder is relative and the other absolute, so both forms are covered.
    s->specs_source_dir = "assets/specs-source";
    s->bugs_source_dir = base / "bugs-src";
    // The empty and blank entries between the semicolons have to be skipped, leaving extra as the
    // one added root.
    s->ingest_path_roots = ";;  ;" + (base / "extra").string();
    return s;
  }();
  // The list of registered projects is empty and the runs below still succeed, so this tool does
  // not ask for a registered project.
  std::unique_ptr<ServerState> state = started_state(settings, std::make_shared<std::vector<std::string>>(),
                                                     std::make_shared<BuildLog>());
  mcp::RequestContext context = stdio_context();
  fs::path child = base / "fake-ingest";
  IngestPathOptions options{.program = child};

  void SetUp() override {
    // Some of these folders exist in order to be refused: extra-old shares its first letters with
    // an allowed root, staging/beta belongs to another project, and outside is under no root at
    // all.
    for (const char* folder : {"staging/alpha/specs/src-1", "staging/beta/specs", "staging/alpha/bugs", "assets/specs-source",
                               "bugs-src", "extra", "extra-old", "outside"}) {
      fs::create_directories(base / folder);
    }
    fs::create_symlink(base / "outside", base / "extra" / "leads-out");
    util::fs::atomic_write(base / "extra" / "a-file.md", "# x\n");
    // $0 is the script's own path, so the arguments land in fake-ingest.args, one on each line.
    // One message goes to each output stream.
    write_script(child, "printf '%s\\n' \"$@\" > \"$0.args\"\necho 'Ingesting 1 specs document(s)...'\n"
                        "echo 'Done.' >&2\nexit 0\n");
    // Without this, runs would be refused as not local before their folder is considered.
    state->set_local_transport(true);
  }
  // Options are read from the fixture on each call, so a test can change the program or the
  // timeout first.
  Json run(const std::string& path, const std::string& axis = "specs", bool full = false) {
    return ingest_path(*state, context, path, axis, full, options);
  }
};

TEST_F(IngestPathTest, RefusalsBeforeAnyPathIsLookedAt) {
  const std::string local_only =
      "ingest_path is available on local servers only (stdio or loopback HTTP); run `tovik-ingest` on the machine "
      "that holds the files.";
  // The axis and the path are wrong here too, yet the access error is the one reported.
  EXPECT_EQ(answer_of([&] { return ingest_path(*state, http_context("s"), "/nowhere", "devops", false, options); }).dump(),
            Json({{"error", "ingest_path requires write access (admin scope)."}}).dump());
  // The axes devops and code are known to ingest_document but are not accepted here, and names are
  // case-sensitive.
  for (const char* axis : {"devops", "code", "Specs"}) {
    EXPECT_EQ(run("\0bad", axis)["error"], "unknown axis '" + std::string(axis) + "'; use specs|bugs");
  }
  state->set_local_transport(false);
  EXPECT_EQ(run("/nowhere")["error"], local_only);
  state->set_local_transport(true);
  // A grant bound to the request refuses the tool on any transport, an admin grant included.
  auto granted = started_state(settings, std::make_shared<std::vector<std::string>>(std::vector<std::string>{"alpha"}),
                               std::make_shared<BuildLog>(),
                               std::make_shared<std::optional<Grant>>(Grant{.projects = {"*"}, .admin = true}));
  granted->set_local_transport(true);
  // There the refusal says why, since the server is local.
  EXPECT_EQ(ingest_path(*granted, context, "/nowhere", "specs", false, options)["error"],
            local_only + " This server is local, but your call carries a grant of the grant table "
                         "(TOVIK_AUTHZ_ENABLED), and a granted caller never reaches the server's own disk, an admin "
                         "grant included.");
  // Once the transport is not local either, the plain message is already the reason and the
  // sentence about grants is left out.
  granted->set_local_transport(false);
  EXPECT_EQ(ingest_path(*granted, context, "/nowhere", "specs", false, options)["error"], local_only);
  EXPECT_FALSE(fs::exists(child.string() + ".args"));
}

TEST_F(IngestPathTest, FoldersMustExistAndLieInsideAnAllowedRoot) {
  const std::string hint = "Move/convert the files into one of them, or add the folder to TOVIK_INGEST_PATH_ROOTS.";
  // The order is part of the reply: the staging folder of the active project and axis, then the
  // configured source folder, then the added roots.
  const Json allowed = Json::array({(base / "staging/alpha/specs").string(), (base / "assets/specs-source").string(),
                                    (base / "extra").string()});
  struct Case {
    std::string path;
    std::string error;
  };
  // Paths are resolved before they are judged, and the message names the result: "extra/leads-out"
  // through its symlink and "extra/../outside" through its dots both come back as outside. The
  // explicit length 3 keeps the NUL in the string, and the message shows it escaped.
  const Case cases[] = {
      {(base / "missing").string(), "not a directory: " + (base / "missing").string()},
      {"extra/a-file.md", "not a directory: " + (base / "extra/a-file.md").string()},
      {std::string("a\0b", 3), "invalid path 'a\\x00b'"},
      {(base / "extra-old").string(), (base / "extra-old").string() + " is outside the folders ingest_path may read."},
      {(base / "staging/beta/specs").string(),
       (base / "staging/beta/specs").string() + " is outside the folders ingest_path may read."},
      {(base / "staging").string(), (base / "staging").string() + " is outside the folders ingest_path may read."},
      {"extra/leads-out", (base / "outside").string() + " is outside the folders ingest_path may read."},
      {"extra/../outside", (base / "outside").string() + " is outside the folders ingest_path may read."},
  };
  for (const auto& c : cases) {
    const Json reply = run(c.path);
    EXPECT_EQ(reply["error"], c.error) << c.path;
    // The allowed roots and the hint come with a folder that exists but lies outside; a path that
    // is invalid or no folder gets the error alone.
    if (reply.contains("allowed_roots")) {
      EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"error", "allowed_roots", "hint"}));
      EXPECT_EQ(reply["allowed_roots"], allowed);
      EXPECT_EQ(reply["hint"], hint);
    } else {
      EXPECT_EQ(keys_of(reply), std::vector<std::string>{"error"});
    }
  }
  EXPECT_FALSE(fs::exists(child.string() + ".args"));
}

TEST_F(IngestPathTest, RootsAndConfinementByWholeComponents) {
  auto odd = std::make_shared<config::Settings>(*settings);
  // A leading blank belongs to the folder name and is kept, unlike an entry of nothing but blanks.
  // The empty entry is dropped, the relative one is placed under the working directory, and the
  // tilde becomes the home folder.
  odd->ingest_path_roots = " srv;;~/docs";
  const auto roots = ingest_path_roots(*odd, "bugs");
  EXPECT_EQ(roots, (std::vector<fs::path>{base / "staging/alpha/bugs", base / "bugs-src", base / " srv",
                                          base / "docs"}));
  const std::vector<fs::path> data{"/data/specs"};
  // "/data/specs-old" begins with the characters of the root but differs in its last component, so
  // comparing plain string prefixes would let it in. The parent "/data" is outside as well.
  const std::pair<fs::path, bool> cases[] = {{"/data/specs", true},      {"/data/specs/a/b", true},
                                            {"/data/specs-old", false}, {"/data", false},
                                            {"/data/spec", false},      {"/other/data/specs", false}};
  for (const auto& [path, within] : cases) EXPECT_EQ(is_within(path, data), within) << path;
  // The file system root is an edge case: looking for the root followed by a slash would search
  // for "//" and match nothing.
  EXPECT_TRUE(is_within("/anything", {"/"}));
}

TEST_F(IngestPathTest, RunsTheChildWithItsArgumentVector) {
  const Json reply = run("staging/alpha/specs/src-1");
  // The tail puts standard output before standard error, whatever order they were written in, and
  // drops the final line break.
  EXPECT_EQ(reply.dump(), Json({{"ok", true},
                                {"exit_code", 0},
                                {"axis", "specs"},
                                {"path", (base / "staging/alpha/specs/src-1").string()},
                                {"active_project", "alpha"},
                                {"log_tail", "Ingesting 1 specs document(s)...\nDone."}})
                              .dump());
  // Project and environment are passed on explicitly. There is no --full in this list, since it is
  // added at the end when the call asks for it.
  EXPECT_EQ(child_file(child.string() + ".args"),
            "specs\n--path\n" + (base / "staging/alpha/specs/src-1").string() + "\n--project\nalpha\n--env\ndev\n" +
                "--persist-dir\n" + (base / "store").string() + "\n");

  write_script(child, "printf '%s\\n' \"$@\" > \"$0.args\"\necho 'Refusing a full ingest of 250 files.' >&2\nexit 1\n");
  // The tilde is expanded and the trailing slash removed, so the reply names the plain folder.
  const Json refused = run("~/bugs-src/", "bugs", true);
  // A child that ends with an error is still a normal reply: ok is false, and the exit code and
  // the tail say why.
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["exit_code"], 1);
  EXPECT_EQ(refused["path"], (base / "bugs-src").string());
  EXPECT_EQ(refused["log_tail"], "Refusing a full ingest of 250 files.");
  EXPECT_THAT(child_file(child.string() + ".args"), ::testing::EndsWith("\n--full\n"));
}

// The child is a writer: it holds the credentials its snapshots sign in with, the model tokens
// only where its graph step calls a model, and no API key, grant table or DevOps token. Whatever
// it prints of a credential the server knows reaches the reply masked.
TEST_F(IngestPathTest, TheChildHoldsAWritersCredentialsAndItsTailIsMasked) {
  const tovik::testing::EveryCredentialSet credentials;
  // The environment goes to a file that is read back unmasked, while the credentials are printed
  // on both streams, so what the child holds and what the reply shows are checked separately.
  write_script(child, "env > \"$0.env\"\n" + credentials.print_all() + "\n" + credentials.print_all() + " >&2\n");
  const std::set<std::string> models = {"TOVIK_GHMODELS_TOKEN", "GH_TOKEN", "GITHUB_TOKEN", "TOVIK_AZURE_OPENAI_KEY",
                                        "AZURE_OPENAI_API_KEY"};
  // holds is the exact set expected in the child's environment. The second case names a model but
  // has the graph off, so no model token is handed on.
  const struct {
    const char* run;
    bool graph_enabled;
    std::string graph_model;
    std::optional<std::string> snapshots;
    std::set<std::string> holds;
  } cases[] = {
      {"graph extracted with a model, snapshots off", true, "gpt-5-mini", std::nullopt, models},
      {"graph off, snapshots on", false, "gpt-5-mini", "1", {"TOVIK_SNAPSHOT_CONNECTION_STRING"}},
      {"deterministic graph, snapshots off", true, "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto graph = std::make_shared<config::Settings>(*settings);
    graph->graph_enabled = c.graph_enabled;
    graph->graph_agentic_model = c.graph_model;
    state = started_state(graph, std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>());
    // The state was just replaced, so the local transport has to be switched on again.
    state->set_local_transport(true);
    const util::env::ScopedVar snapshots("TOVIK_SNAPSHOT_ENABLED", c.snapshots);
    const Json reply = run("extra");
    ASSERT_EQ(reply.value("exit_code", -1), 0) << reply.dump();
    // Comparing whole sets makes a credential that is absent fail the test just as one too many
    // does.
    EXPECT_EQ(credentials.held(child_file(child.string() + ".env")), c.holds) << c.run;
    EXPECT_THAT(reply["log_tail"].get<std::string>(), HasSubstr("[REDACTED]")) << c.run;
    EXPECT_EQ(credentials.leaked_in(reply.dump()), "") << c.run;
  }
}

// Only the end of a chatty child's output is kept; where that cut falls inside a token, no part of
// the token reaches the reply, on either stream.
TEST_F(IngestPathTest, ATokenTheKeptOutputWouldCutIsMaskedWhole) {
  const std::string token = "patsecretvalue1234567890";
  const util::env::ScopedVar pat("AZURE_DEVOPS_PAT_ACME", token);
  // Blank lines after the token push the cut five characters into it.
  const std::size_t blank_lines = INGEST_PATH_KEPT_OUTPUT_BYTES + 5 - token.size();
  // The braces group both commands, so the suffix sends the token and the blank lines to the same
  // stream: standard output when empty, standard error otherwise.
  for (const char* stream : {"", " >&2"}) {
    write_script(child, "{ printf 'token %s\\n' '" + token + "'; yes '' | head -n " + std::to_string(blank_lines) +
                            "; }" + stream + "\n");
    const Json reply = run("extra");
    ASSERT_EQ(reply.value("exit_code", -1), 0) << reply.dump();
    const std::string tail = reply["log_tail"];
    // A cut through the token would leave its end behind, so its last eight characters are what is
    // searched for.
    EXPECT_THAT(tail, Not(HasSubstr(token.substr(token.size() - 8)))) << stream;
  }
}

TEST_F(IngestPathTest, TailKeepsTheLastLinesAndCharacters) {
  std::string thirty;
  // Each numbered line is followed by a blank and an empty one. These do not count: the twelve
  // lines kept are 19 to 30.
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n  \n\n";
  std::string expected;
  for (int i = 19; i <= 30; ++i) expected += (i > 19 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(log_tail(thirty, ""), expected);
  // A carriage return with line feed, a vertical tab and U+2028 each end a line. The literal is
  // split after \x0b because the e of "err" would otherwise be read as another hex digit.
  EXPECT_EQ(log_tail("out 1\nout 2", "err 1\r\nerr 2\x0b" "err 3\u2028err 4"), "out 1\nout 2\nerr 1\nerr 2\nerr 3\nerr 4");
  // A byte that is not valid UTF-8 is replaced, so the tail can be put into JSON.
  EXPECT_EQ(log_tail("bad \xff byte", ""), "bad \uFFFD byte");
  const std::string long_line(2000, 'x');
  const std::string cut = log_tail("\u00e9" + long_line, "");
  EXPECT_EQ(cut, std::string(1500, 'x'));
  // Joined, this is 1499 + 1 + 2 = 1502 characters. The limit of 1500 drops two from the front,
  // which leaves 1497 y, and each accented letter counts as one.
  EXPECT_EQ(log_tail(std::string(1499, 'y'), "\u00e9\u00e9"), std::string(1497, 'y') + "\n\u00e9\u00e9");
  EXPECT_EQ(log_tail("", ""), "");
}

// A chatty child: only the end of its output is kept, and the tail is still its last lines.
TEST_F(IngestPathTest, AChildWritingMegabytesKeepsOnlyTheEndOfItsOutput) {
  // The script fills standard output and then standard error while both stay open. Reading one
  // stream to its end before the other would block both sides once a pipe is full, so the two have
  // to be drained together.
  write_script(child,
               "yes 'progress line of a large ingest' | head -n 250000\necho 'done: 1 document(s)'\n"
               "yes 'warning line' | head -n 300000 >&2\necho 'last warning' >&2\n");
  const Json reply = run("extra");
  ASSERT_EQ(reply.value("exit_code", -1), 0) << reply.dump();
  const std::string tail = reply["log_tail"];
  EXPECT_THAT(tail, ::testing::EndsWith("warning line\nlast warning"));
  EXPECT_LE(util::text::cp_length(tail), INGEST_PATH_TAIL_CHARS);
}

TEST_F(IngestPathTest, ATimedOutChildIsKilledWithItsGroup) {
  // $! is the pid of the background sleep, a grandchild of the server. The wait keeps the script
  // alive too, so the timeout strikes while both are running.
  write_script(child, "sleep 60 &\necho $! > \"$0.pid\"\nwait\n");
  // Long enough for a loaded machine to start the script and its grandchild, far below their 60 s.
  options.timeout = std::chrono::seconds(5);
  const Json reply = run("extra");
  // A timeout is answered with the error and the path alone, without exit code or tail.
  EXPECT_EQ(reply.dump(),
            Json({{"error", "ingest timed out after 5s"}, {"path", (base / "extra").string()}}).dump());
  const std::string pid(util::text::strip(child_file(child.string() + ".pid")));
  ASSERT_FALSE(pid.empty());
  // The pid is the grandchild's, so this passes because the kill reaches the whole process group;
  // ending just the script would leave the sleep running.
  EXPECT_TRUE(tovik::testing::wait_until_ended(pid));
}

TEST_F(IngestPathTest, AMissingProgramFailsTheCall) {
  options.program = base / "no-such-ingest";
  // A program that cannot be started makes the call itself fail, with its name in the message,
  // instead of giving a reply with an error key.
  EXPECT_THAT(failure_of([&] { run("extra"); }), HasSubstr("no-such-ingest"));
}

}  // namespace
}  // namespace tovik::server

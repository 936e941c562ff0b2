/*
 * Runs source syncs with small shell scripts as the exporter and the ingest, then checks what each
 * child was started with, what its output became in the log, and which code and reason the caller
 * got. The scripts write their arguments and environment to files in a temporary directory, and
 * the tests read those files once the sync has returned. The SourceRun group calls the child
 * runner directly, apart from one test that syncs with the built ingest program; the SourceSync
 * group goes through whole syncs. A binding must be stored before its sync if its stamp is to be
 * checked, and a code folder must lie under the binding root that is passed in.
 */
#include "tovik/sources/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/cli_home.h"
#include "support/every_credential.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace src = tovik::sources;
namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using tovik::testing::EveryCredentialSet;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;
using tovik::util::log::LogCapture;

namespace {

// Returns the path it was given, so a call can stand inside an argument list. The parent folder is
// made first because the file is written into it, and mode 0755 is needed because the path is
// launched as a program rather than handed to sh.
stdfs::path script(const stdfs::path& path, const std::string& body) {
  stdfs::create_directories(path.parent_path());
  tovik::util::fs::atomic_write(path, "#!/bin/sh\n" + body + "\n", {.new_file_mode = 0755});
  return path;
}

using tovik::util::fs::read_file;

// A temporary store with a fake ingest program that records its arguments and
// the variables the executor sets, and exits with the code in `rc`.
struct SyncFixture {
  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order. It is also destroyed last.
  TempDir dir;
  // Just a path: the fixture itself does not make this folder.
  stdfs::path store = dir / "data";
  // The one binding root; project p binds folders under <roots>/p.
  std::vector<stdfs::path> roots{stdfs::weakly_canonical(dir / "roots")};
  stdfs::path ingest;
  // Reaches a sync through TOVIK_EXPORT_DEVOPS_PATH, which a test has to set; the ingest above is
  // passed to the sync as an argument.
  stdfs::path exporter;

  // The tail is shell code that runs after the recording, so an ingest that fails or sleeps has
  // already left its arguments behind. Tests use it to choose the exit status, a delay or lines on
  // standard error.
  explicit SyncFixture(const std::string& ingest_tail = "exit 0") {
    // printf repeats its format for each argument, giving one argument per line; an expected
    // string is therefore the arguments joined by newlines, with one more at the end.
    ingest = script(dir / "bin" / "tovik-ingest",
                    "printf '%s\\n' \"$@\" > '" + (dir / "ingest.args").string() + "'\n" +
                        "echo \"persist=$TOVIK_PERSIST_DIR graph=$TOVIK_GRAPH_ENABLED io=$PYTHONIOENCODING\" > '" +
                        (dir / "ingest.env").string() + "'\n" + ingest_tail);
    // The variables go to a file and the single word "exported" to standard output, so a test can
    // check the environment and the log relay separately. It writes no mirror folder, which
    // decides the path the ingest is given.
    exporter = script(dir / "bin" / "export_devops",
                      "echo \"project=$TOVIK_PROJECT persist=$TOVIK_PERSIST_DIR mirror=$TOVIK_DEVOPS_MIRROR_DIR "
                      "org=$TOVIK_DEVOPS_ORG ado=$TOVIK_DEVOPS_PROJECT epic=$TOVIK_DEVOPS_EPIC_ID\" > '" +
                          (dir / "export.env").string() + "'\necho exported");
  }
  // Looks for the file the ingest script leaves. The file outlasts a sync, so a test that asks
  // again after an earlier run has to remove it first.
  bool ingest_ran() const { return stdfs::exists(dir / "ingest.args"); }
  // A folder of `project` inside its binding root, as a binding names it (made now).
  std::string folder(const std::string& project, const std::string& name = "src") const {
    stdfs::create_directories(roots.front() / project / name);
    return (roots.front() / project / name).string();
  }
  // The script truncates its file at each start, so this gives the arguments of the latest run.
  std::string ingest_args() const { return read_file(dir / "ingest.args"); }
};

// Builds a binding in memory; the store knows nothing of it until put_binding is called. Without a
// config it carries an empty object, so a missing "path" is a missing key and not a null config.
src::SourceBinding bound_source(const std::string& project, const std::string& kind,
                           nlohmann::json config = nlohmann::json::object()) {
  src::SourceBinding b;
  b.project = project;
  b.kind = kind;
  b.config = std::move(config);
  return b;
}

// Pins how a slug becomes a variable name: letters go to upper case, a run of dashes becomes one
// underscore, and dashes at either end are dropped. So "a--b" gives A_B and "-x1-" gives X1 after
// the prefix.
TEST(SourceConnectors, CredentialVariablesAndRegistry) {
  const auto* devops = src::get_connector("devops");
  ASSERT_NE(devops, nullptr);
  EXPECT_EQ(devops->pat_env("acme-web"), "AZURE_DEVOPS_PAT_ACME_WEB");
  EXPECT_EQ(devops->pat_env("a--b"), "AZURE_DEVOPS_PAT_A_B");
  EXPECT_EQ(devops->pat_env("-x1-"), "AZURE_DEVOPS_PAT_X1");
  // Nothing is left of a slug made of dashes, yet the prefix keeps its last underscore, so the
  // name still differs from the shared AZURE_DEVOPS_PAT.
  EXPECT_EQ(devops->pat_env("--"), "AZURE_DEVOPS_PAT_");
  // A code source signs in with no token, which is told by an empty name.
  EXPECT_EQ(src::get_connector("code")->pat_env("acme"), "");
  EXPECT_THAT(src::known_kinds(), ElementsAre("code", "devops"));
  // An unknown kind gives a null pointer, so a caller has to test the result before using it.
  // Kinds are compared with their case, as the next check shows.
  EXPECT_EQ(src::get_connector("jira"), nullptr);
  EXPECT_EQ(src::get_connector("Devops"), nullptr);
  // Project and environment are both part of the folder, which keeps the exports of two projects,
  // or of dev and prd, apart. The shared folder below has neither in its path.
  EXPECT_EQ(src::DevopsConnector::mirror_folder("/p", "acme", "dev"), stdfs::path("/p/devops_mirror/projects/acme/dev"));
  EXPECT_EQ(src::DevopsConnector::shared_mirror_folder("/p"), stdfs::path("/p/devops_mirror/devops"));
  // The configured path comes back as it was written: a relative one is not joined to the store
  // folder "/p".
  EXPECT_EQ(src::get_connector("code")->ingest_path("/p", bound_source("acme", "code", {{"path", "rel/src"}}), "dev"),
            stdfs::path("rel/src"));
  // Without a "path" there is nothing to ingest, told by an empty optional and not by an empty
  // path.
  EXPECT_EQ(src::get_connector("code")->ingest_path("/p", bound_source("acme", "code"), "dev"), std::nullopt);
}

TEST(SourceRun, RelaysOutputAfterTheLaunchLine) {
  TempDir dir;
  // Covers four shapes of output in one child: a plain line, an empty line, a last line without a
  // newline, and a byte on standard error that cannot occur in UTF-8. The echo of sh has to expand
  // \377 to that byte.
  const auto child = script(dir / "child", "echo one; echo; printf 'two'; echo 'bad \\377' >&2; exit 4");
  LogCapture capture;
  // The child's own status is passed through, so 4 comes back as 4.
  EXPECT_EQ(src::detail::_run({child.string()}, "task", 30), 4);
  // The empty line is kept as a record with nothing after the label, and the bad byte arrives as
  // U+FFFD, whose UTF-8 form is ef bf bd. Standard output is relayed as INFO, standard error
  // without a level as WARNING.
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO tovik.sources: [task] launching (timeout 30s)", "INFO tovik.sources: [task] one",
                          "INFO tovik.sources: [task] ", "INFO tovik.sources: [task] two",
                          "WARNING tovik.sources: [task] bad \xef\xbf\xbd"));
}

// A child's standard error holds its log records: each is relayed at the level it was written
// with, and a line without a level (say its last error message) as a warning.
TEST(SourceRun, ChildRecordsKeepTheirLevel) {
  TempDir dir;
  // The first line shows on standard output the variable the runner gives its child. The others go
  // to standard error as level, logger and message; the leading level word moves to the relaying
  // record and is cut from the text. "tovik-ingest: error: boom" does not begin with a level, so
  // it stays whole and becomes a warning.
  const auto child = script(dir / "child",
                            "echo \"relay=$TOVIK_LOG_RELAY\"\n"
                            "echo 'INFO tovik.ingest: Ingested 3 document(s)' >&2\n"
                            "echo 'WARNING tovik.ingest: skipped a.md' >&2\n"
                            "echo 'ERROR tovik.ingest: cannot read b.md' >&2\n"
                            "echo 'tovik-ingest: error: boom' >&2\n");
  LogCapture capture;
  EXPECT_EQ(src::detail::_run({child.string()}, "code", 30), 0);
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO tovik.sources: [code] launching (timeout 30s)", "INFO tovik.sources: [code] relay=1",
                          "INFO tovik.sources: [code] tovik.ingest: Ingested 3 document(s)",
                          "WARNING tovik.sources: [code] tovik.ingest: skipped a.md",
                          "ERROR tovik.sources: [code] tovik.ingest: cannot read b.md",
                          "WARNING tovik.sources: [code] tovik-ingest: error: boom"));
}

// The real ingest as a scheduled sync runs it: a clean run relays no warning at all.
TEST(SourceRun, TheRealIngestsOrdinaryLinesArriveAtInfo) {
  tovik::testing::CliHome home(tovik::testing::source_dir() / "examples" / "sample-project");
  // Bound where a binding of acme may lie: its own folder under a binding root.
  const std::vector<stdfs::path> roots{stdfs::weakly_canonical(home.work())};
  // The folder carries the project's slug directly under the root, which is where a binding of
  // acme is accepted.
  const stdfs::path code = roots.front() / "acme";
  stdfs::create_directories(code);
  tovik::util::fs::atomic_write(code / "ledger.py", "def settle_ledger_balance(account):\n    return account.balance\n");
  // The store exists already, as it does for every scheduled sync.
  const auto first = home.run_program(tovik::testing::binary_dir() / "apps" / "tovik-ingest",
                                      {"code", "--project", "acme", "--path", code.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  // Added after the first ingest, so the sync below meets a file the store does not hold yet.
  tovik::util::fs::atomic_write(code / "refunds.py", "def issue_partial_refund(order, amount):\n    return amount\n");
  const src::SourceBinding binding{.project = "acme", .kind = "code", .config = {{"path", code.string()}}};
  LogCapture capture(tovik::util::log::Level::Info);
  // The captured log is printed on failure, since the reason for a non-zero code would otherwise
  // stay hidden in the capture.
  ASSERT_EQ(src::sync_binding(binding, home.store(), "dev", roots, 300,
                              tovik::testing::binary_dir() / "apps" / "tovik-ingest"),
            0)
      << ::testing::PrintToString(capture.lines());
  std::size_t relayed = 0;
  for (const auto& record : capture.records()) {
    // rfind with position 0 matches only at the start of the message, so it tests for a prefix
    // without searching the whole line.
    if (record.logger != "tovik.sources" || record.message.rfind("[code] ", 0) != 0) continue;
    ++relayed;
    EXPECT_EQ(record.level, tovik::util::log::Level::Info) << record.message;
  }
  // The runner's own launch line carries the "[code] " prefix and is counted as well. More than
  // one record is therefore needed to show that a line of the child arrived.
  EXPECT_GT(relayed, 1u);
}

TEST(SourceRun, TimeOutKillsTheGroupAndMissingProgramIs127) {
  TempDir dir;
  // The subshell in the background inherits the child's output streams and would hold them open
  // for 30 seconds if the shell alone were killed. Both sleeps are far longer than the limit of
  // one second.
  const auto slow =
      script(dir / "slow", "echo started; (sleep 30; echo late > '" + (dir / "late").string() + "') & sleep 30");
  LogCapture capture;
  EXPECT_EQ(src::detail::_run({slow.string()}, "slow", 1), 124);
  // The list is exact: "started" was printed before the limit, yet the output of a child that
  // timed out is not relayed.
  EXPECT_THAT(capture.messages(), ElementsAre("[slow] launching (timeout 1s)", "[slow] timed out after 1s — killed"));
  capture.clear();
  // A program that cannot be launched is reported by a code, as a shell does it, and not by an
  // exception.
  EXPECT_EQ(src::detail::_run({(dir / "absent").string()}, "gone", 5), 127);
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("[gone] cannot launch (")));
}

TEST(SourceSync, CodeBindingRunsTheIngestWithGraphOffAndStampsOnSuccess) {
  SyncFixture f;
  // The extra "/./" makes the configured text differ from the plain folder name, while the folder
  // it names is still the one made under the root.
  auto b = bound_source("acme", "code", {{"path", f.folder("acme") + "/./"}});
  // The stamp goes to the stored record, so the binding has to be in the store before the sync;
  // the local b is not what is checked afterwards.
  src::put_binding(f.store, b);
  // Seconds since the epoch as a double, the unit last_run is compared in. It is taken before the
  // sync, so a stamp made by this run cannot be smaller.
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(src::sync_binding(b, f.store, "dev", f.roots, 30, f.ingest), 0);
  // The folder as opened at this sync, through its descriptor.
  EXPECT_THAT(f.ingest_args(), MatchesRegex("code\n--path\n/proc/self/fd/[0-9]+\n--project\nacme\n--env\ndev\n"));
  // The test sets none of these three variables; they come from the sync.
  EXPECT_EQ(read_file(f.dir / "ingest.env"), "persist=" + f.store.string() + " graph=0 io=utf-8\n");
  auto stored = src::get_binding(f.store, "acme", "code");
  ASSERT_TRUE(stored && stored->last_run);
  EXPECT_GE(*stored->last_run, before);
}

TEST(SourceSync, DevopsBindingExportsThenIngestsTheMirror) {
  SyncFixture f;
  ScopedVar exporter("TOVIK_EXPORT_DEVOPS_PATH", f.exporter.string());
  ScopedVar org("TOVIK_DEVOPS_ORG", "https://dev.azure.com/fallback");
  ScopedVar ado("TOVIK_DEVOPS_PROJECT", "FallbackProject");
  // "org" present but empty wins over the environment; "project" absent falls back.
  auto b = bound_source("acme", "devops", {{"org", ""}, {"root_id", 42}});
  LogCapture capture;
  EXPECT_EQ(src::sync_binding(b, f.store, "prd", f.roots, 30, f.ingest), 0);
  // "org" is printed empty because the key exists, "ado" comes from the environment because the
  // binding has no "project", and the numeric root_id 42 is turned into text.
  EXPECT_EQ(read_file(f.dir / "export.env"),
            "project=acme persist=" + f.store.string() + " mirror=" + (f.store / "devops_mirror/projects/acme/prd").string() +
                " org= ado=FallbackProject epic=42\n");
  // The exporter wrote nothing into the project's own mirror, so the ingest is pointed at the
  // shared folder. That is accepted here because no other project of this store has a devops
  // binding; the test after this one shows the refusal.
  EXPECT_EQ(f.ingest_args(),
            "devops\n--path\n" + (f.store / "devops_mirror" / "devops").string() + "\n--project\nacme\n--env\nprd\n");
  // Output of the exporter has a label of its own, which tells it apart from the ingest's lines
  // under "[devops]".
  EXPECT_THAT(capture.messages(), Contains("[devops-export] exported"));
  // The binding was never stored, so there is nothing to stamp.
  EXPECT_FALSE(src::get_binding(f.store, "acme", "devops"));
}

// Two projects of one store: each export goes into that project's own folder with that project's
// token only (not the other's, not the shared one), and an exporter that still writes the shared folder is not read for either.
TEST(SourceSync, DevopsExportsOfTwoProjectsStayApart) {
  SyncFixture f;
  const ScopedVar alpha_token("AZURE_DEVOPS_PAT_ALPHA", "alpha-token");
  const ScopedVar beta_token("AZURE_DEVOPS_PAT_BETA", "beta-token");
  const ScopedVar shared_token("AZURE_DEVOPS_PAT", "shared-token");
  // Both bindings are stored before either sync, so each sync finds another devops project in the
  // store.
  for (const char* project : {"alpha", "beta"}) {
    auto devops = bound_source(project, "devops");
    src::put_binding(f.store, devops);
  }
  // Writes one work item naming its project and then lists the token variables it was given. The
  // quoted prefix and "$TOVIK_PROJECT" join into one file name, such as tokens-alpha. With set -e
  // a failed mkdir or write ends the export with an error; sort gives the list a fixed order.
  const auto exporter = script(
      f.dir / "bin" / "export_to_mirror",
      "set -e\nmkdir -p \"$TOVIK_DEVOPS_MIRROR_DIR\"\necho \"# $TOVIK_PROJECT\" > \"$TOVIK_DEVOPS_MIRROR_DIR/WI-1.md\"\n"
      "env | grep '^AZURE_DEVOPS_PAT' | sort > '" + (f.dir / "tokens-").string() + "'\"$TOVIK_PROJECT\"");
  {
    const ScopedVar script_var("TOVIK_EXPORT_DEVOPS_PATH", exporter.string());
    for (const std::string project : {"alpha", "beta"}) {
      ASSERT_EQ(src::sync_binding(bound_source(project, "devops"), f.store, "dev", f.roots, 30, f.ingest), 0) << project;
      const stdfs::path mirror = f.store / "devops_mirror" / "projects" / project / "dev";
      // Here the exporter did fill the project's own mirror, so that folder is passed to the
      // ingest and not the shared one.
      EXPECT_EQ(f.ingest_args(), "devops\n--path\n" + mirror.string() + "\n--project\n" + project + "\n--env\ndev\n");
      EXPECT_EQ(read_file(mirror / "WI-1.md"), "# " + project + "\n");
    }
    // The file must equal this one line, so the other project's token or the shared one would make
    // it fail, although both are set in this process.
    EXPECT_EQ(read_file(f.dir / "tokens-alpha"), "AZURE_DEVOPS_PAT_ALPHA=alpha-token\n");
    EXPECT_EQ(read_file(f.dir / "tokens-beta"), "AZURE_DEVOPS_PAT_BETA=beta-token\n");
  }
  // An exporter that writes the shared folder: with another project bound, its mirror is not read.
  stdfs::remove(f.dir / "ingest.args");
  // Ignores TOVIK_DEVOPS_MIRROR_DIR and writes below the store, where nothing tells whose items
  // they are.
  const auto shared = script(f.dir / "bin" / "export_shared",
                             "mkdir -p \"$TOVIK_PERSIST_DIR/devops_mirror/devops\"\n"
                             "echo '# whose?' > \"$TOVIK_PERSIST_DIR/devops_mirror/devops/WI-2.md\"");
  const ScopedVar script_var("TOVIK_EXPORT_DEVOPS_PATH", shared.string());
  LogCapture capture;
  // Uses "prd" because the loop above filled the dev mirrors. In prd alpha has no mirror of its
  // own, and with beta bound as well the shared folder cannot be assigned to one project.
  EXPECT_EQ(src::sync_binding(bound_source("alpha", "devops"), f.store, "prd", f.roots, 30, f.ingest),
            src::EXIT_BINDING_REFUSED);
  EXPECT_FALSE(f.ingest_ran());
  EXPECT_THAT(capture.messages(),
              Contains("[devops] binding alpha::devops refused: the exporter wrote no mirror into " +
                       (f.store / "devops_mirror/projects/alpha/prd").string() +
                       " (TOVIK_DEVOPS_MIRROR_DIR) and the shared folder " +
                       (f.store / "devops_mirror/devops").string() +
                       " may hold the work items of beta::devops; nothing was ingested. Update the exporter to write "
                       "where TOVIK_DEVOPS_MIRROR_DIR says."));
}

TEST(SourceSync, FailuresReturnTheirCodesAndStampNothing) {
  SyncFixture f;
  auto b = bound_source("acme", "devops");
  src::put_binding(f.store, b);
  {
    ScopedVar exporter("TOVIK_EXPORT_DEVOPS_PATH", (f.dir / "missing.sh").string());
    LogCapture capture;
    // A missing exporter ends with 2 before any child starts: the exact list of messages holds no
    // launch line.
    EXPECT_EQ(src::sync_binding(b, f.store, "dev", f.roots, 30, f.ingest), 2);
    EXPECT_THAT(capture.messages(), ElementsAre("[devops] exporter not found at " + (f.dir / "missing.sh").string(),
                                                "[devops] export failed (rc=2); skipping ingest"));
  }
  {
    ScopedVar exporter("TOVIK_EXPORT_DEVOPS_PATH", script(f.dir / "exit5", "exit 5").string());
    LogCapture capture;
    // The exporter's own status becomes the result of the sync, and the ingest is skipped.
    EXPECT_EQ(src::sync_binding(b, f.store, "dev", f.roots, 30, f.ingest), 5);
    EXPECT_THAT(capture.messages(), Contains("[devops] export failed (rc=5); skipping ingest"));
  }
  {
    LogCapture capture;
    EXPECT_EQ(src::sync_binding(bound_source("acme", "jira"), f.store, "dev", f.roots, 30, f.ingest), 3);
    EXPECT_THAT(capture.messages(), ElementsAre("no connector for kind 'jira'"));
  }
  EXPECT_EQ(src::sync_binding(bound_source("acme", "code"), f.store, "dev", f.roots, 30, f.ingest), 2);  // no "path"
  // Covers every sync above at once, since they share this fixture and nothing has removed its
  // file.
  EXPECT_FALSE(f.ingest_ran());

  SyncFixture failing("exit 7");
  // The folder comes from the new fixture, because the roots passed to the sync are that fixture's
  // as well.
  auto code = bound_source("acme", "code", {{"path", failing.folder("acme")}});
  src::put_binding(failing.store, code);
  EXPECT_EQ(src::sync_binding(code, failing.store, "dev", failing.roots, 30, failing.ingest), 7);
  SyncFixture slow("sleep 30");
  // The same binding is reused, so its path has to move under the roots of the slow fixture; the
  // old folder lies outside them.
  code.config["path"] = slow.folder("acme");
  src::put_binding(slow.store, code);
  EXPECT_EQ(src::sync_binding(code, slow.store, "dev", slow.roots, 1, slow.ingest), 124);
  // Same binding with a program that does not exist: the limit is back at 30 seconds, so 127
  // cannot be confused with the time-out above.
  EXPECT_EQ(src::sync_binding(code, slow.store, "dev", slow.roots, 30, slow.dir / "bin" / "absent"), 127);
  // The binding was stored, so the optional holds a value and can be dereferenced; what must be
  // empty is the stamp inside it.
  EXPECT_FALSE(src::get_binding(failing.store, "acme", "code")->last_run);
  EXPECT_FALSE(src::get_binding(slow.store, "acme", "code")->last_run);
  EXPECT_FALSE(src::get_binding(f.store, "acme", "devops")->last_run);
}

// A failed sync says why in one line: which child, how it ended and the last error it wrote.
TEST(SourceSync, AFailureSaysWhy) {
  // Writes an INFO line before the ERROR line, so the expected reason shows that the error is
  // picked and that its level word is cut off.
  SyncFixture f("echo 'INFO tovik.ingest: reading' >&2\necho 'ERROR tovik.ingest: cannot read b.md' >&2\nexit 7");
  // The exporter's line has no level at all and is taken whole as the reason.
  const ScopedVar exporter("TOVIK_EXPORT_DEVOPS_PATH",
                           script(f.dir / "bin" / "refused", "echo 'board refused the token' >&2\nexit 5").string());
  const auto code = bound_source("acme", "code", {{"path", f.folder("acme")}});
  const struct {
    src::SourceBinding binding;
    int code;
    std::string reason;
  } cases[] = {
      {bound_source("acme", "devops"), 5, "export failed: the exporter exited with status 5: board refused the token"},
      {code, 7, "the ingest exited with status 7: tovik.ingest: cannot read b.md"},
      {bound_source("acme", "jira"), 3, "no connector for kind 'jira'"},
  };
  // The outcome variant returns code and reason together; the binding's key is printed to tell
  // which case failed.
  for (const auto& c : cases) {
    const src::SyncOutcome outcome = src::sync_binding_outcome(c.binding, f.store, "dev", f.roots, 30, f.ingest);
    EXPECT_EQ(outcome.code, c.code) << c.binding.key();
    EXPECT_EQ(outcome.reason, c.reason) << c.binding.key();
  }
  // Here no child wrote anything, so the reason carries the system's error and the path that could
  // not be started.
  EXPECT_EQ(src::sync_binding_outcome(code, f.store, "dev", f.roots, 30, f.dir / "bin" / "absent").reason,
            "the ingest cannot launch ([Errno 2] No such file or directory: '" + (f.dir / "bin" / "absent").string() +
                "')");
  // A sync asked to stop starts no child at all.
  stdfs::remove(f.dir / "ingest.args");
  // The last argument is asked whether to stop and says yes from the start. The ingest's file was
  // removed just above, so its absence afterwards proves that no child ran.
  const src::SyncOutcome stopped =
      src::sync_binding_outcome(code, f.store, "dev", f.roots, 30, f.ingest, [] { return true; });
  EXPECT_EQ(stopped.code, src::EXIT_TIMEOUT);
  EXPECT_EQ(stopped.reason, "stopped: this process is shutting down");
  EXPECT_FALSE(f.ingest_ran());
}

// Each child of a sync holds only the credentials of its job: the exporter its own project's
// token, the ingest (a writer, reading without a model) what its snapshots sign in with. No API
// key, grant table, model token, other project's token or the shared one reaches either.
TEST(SourceSync, EachChildOfASyncHoldsOnlyWhatItsJobSignsInWith) {
  SyncFixture f;
  const EveryCredentialSet credentials;
  // Dumps its whole environment instead of chosen variables, so a credential that nobody thought
  // to name would show up too.
  const ScopedVar exporter("TOVIK_EXPORT_DEVOPS_PATH",
                           script(f.dir / "bin" / "dump", "env > '" + (f.dir / "export.env").string() + "'").string());
  const stdfs::path ingest = script(f.dir / "bin" / "dump-ingest", "env > '" + (f.dir / "ingest.env").string() + "'");
  // Expected when snapshots use an account URL: such a URL holds no secret, so the ingest has to
  // sign in with an Azure identity.
  const std::set<std::string> identity = {"AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE", "IDENTITY_ENDPOINT",
                                          "IDENTITY_HEADER"};
  // An empty optional means the variable is unset. In the first case the connection string is
  // present but snapshots are off, so the ingest must get nothing. The second passes on the string
  // alone, and the third, without a string, the identity variables.
  const struct {
    const char* snapshots;
    std::optional<std::string> enabled, connection_string, account_url;
    std::set<std::string> ingest_holds;
  } cases[] = {
      {"off", std::nullopt, EveryCredentialSet::value_of("TOVIK_SNAPSHOT_CONNECTION_STRING"), std::nullopt, {}},
      {"on, connection string", "1", EveryCredentialSet::value_of("TOVIK_SNAPSHOT_CONNECTION_STRING"), std::nullopt,
       {"TOVIK_SNAPSHOT_CONNECTION_STRING"}},
      {"on, account URL", "1", std::nullopt, "http://127.0.0.1:9/acct", identity},
  };
  for (const auto& c : cases) {
    const ScopedVar enabled("TOVIK_SNAPSHOT_ENABLED", c.enabled);
    const ScopedVar connection("TOVIK_SNAPSHOT_CONNECTION_STRING", c.connection_string);
    const ScopedVar account("TOVIK_SNAPSHOT_ACCOUNT_URL", c.account_url);
    ASSERT_EQ(src::sync_binding(bound_source("acme", "devops"), f.store, "dev", f.roots, 30, ingest), 0) << c.snapshots;
    // The expected set is the same in all three cases: the snapshot settings concern the ingest
    // and do not change what the exporter holds.
    EXPECT_EQ(credentials.held(read_file(f.dir / "export.env")), std::set<std::string>{"AZURE_DEVOPS_PAT_ACME"})
        << c.snapshots;
    EXPECT_EQ(credentials.held(read_file(f.dir / "ingest.env")), c.ingest_holds) << c.snapshots;
  }
}

// Whatever a sync's children print of a credential the server knows (its keys, account keys,
// identity secrets, any project's token) is masked in the log and in the reason of the outcome.
TEST(SourceSync, WhatTheChildrenOfASyncSayIsMasked) {
  SyncFixture f;
  const EveryCredentialSet credentials;
  // Shell text that prints the credentials. The scripts run it on standard output and again on
  // standard error, because the two streams are relayed separately.
  const std::string print_all = credentials.print_all();
  const ScopedVar exporter("TOVIK_EXPORT_DEVOPS_PATH",
                           script(f.dir / "bin" / "talk", print_all + "\n" + print_all + " >&2").string());
  // Ends with 7 so that the sync has to build a reason from what was written to standard error,
  // the second place a credential could appear.
  const stdfs::path ingest = script(f.dir / "bin" / "talk-ingest", print_all + "\n" + print_all + " >&2\nexit 7");
  const stdfs::path failing = script(f.dir / "bin" / "fail", print_all + " >&2\nexit 5");
  // leaked_in gives back an empty string when it finds no credential, so a failure prints what it
  // found together with the place.
  const auto expect_masked = [&](const std::string& text, const std::string& where) {
    EXPECT_EQ(credentials.leaked_in(text), "") << where;
  };
  LogCapture capture;
  const src::SyncOutcome ingested =
      src::sync_binding_outcome(bound_source("acme", "devops"), f.store, "dev", f.roots, 30, ingest);
  EXPECT_EQ(ingested.code, 7);
  EXPECT_THAT(ingested.reason, HasSubstr("the ingest exited with status 7: [REDACTED]"));
  expect_masked(ingested.reason, "the ingest's reason");
  {
    // Replaces the exporter for this block only; the value set above returns at its end.
    const ScopedVar failing_exporter("TOVIK_EXPORT_DEVOPS_PATH", failing.string());
    const src::SyncOutcome exported =
        src::sync_binding_outcome(bound_source("acme", "devops"), f.store, "dev", f.roots, 30, ingest);
    EXPECT_EQ(exported.code, 5);
    EXPECT_THAT(exported.reason, HasSubstr("the exporter exited with status 5: [REDACTED]"));
    expect_masked(exported.reason, "the exporter's reason");
  }
  // Read after both syncs, so one pass covers the lines of the good exporter, the failing exporter
  // and the ingest.
  const auto lines = capture.messages();
  EXPECT_THAT(lines, Contains("[devops-export] [REDACTED]"));
  EXPECT_THAT(lines, Contains("[devops] [REDACTED]"));
  for (const auto& line : lines) expect_masked(line, line);
}

TEST(SourceSync, OneSyncOfABindingAtATime) {
  // The sleep comes after the arguments are written, which leaves about two seconds in which the
  // file exists and the first sync still runs.
  SyncFixture f("sleep 2");
  auto b = bound_source("acme", "code", {{"path", f.folder("acme")}});
  int first = -1;
  std::thread t([&] { first = src::sync_binding(b, f.store, "dev", f.roots, 30, f.ingest); });
  ASSERT_TRUE(tovik::testing::wait_until([&] { return f.ingest_ran(); }, std::chrono::minutes(1)))
      << "the first sync never reached its ingest";
  // Started after the first sync has launched its ingest, so that launch line is not among the
  // messages compared below.
  LogCapture capture;
  EXPECT_EQ(src::sync_binding(b, f.store, "dev", f.roots, 30, f.ingest), src::EXIT_SYNC_BUSY);
  EXPECT_THAT(capture.messages(), ElementsAre("[code] a sync of acme::code is already running; skipping"));
  // The join comes before first is read, because the other thread writes it without a lock.
  t.join();
  EXPECT_EQ(first, 0);
  // Another binding is not held up.
  EXPECT_EQ(src::sync_binding(bound_source("beta", "code", {{"path", f.folder("beta")}}), f.store, "dev", f.roots, 30,
                              script(f.dir / "quick", "exit 0")),
            0);
}

}  // namespace

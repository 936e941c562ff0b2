// A store its user may not write: the ingest command and the server fail naming the file they
// could not open, not with SQLite's bare words.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/admin/admin_home.h"
#include "support/operator_run.h"

namespace admin_e2e {
namespace {

// Set-up failures of the child below, told apart from the program's own statuses.
constexpr int kCannotArrange = 99;

// Runs `program` with `args` in the home's working folder, `input` on its standard input, while
// `folder` (in the store) is read-only to it; nullopt when this machine cannot arrange that. Root
// writes any file, so for root the folder is mounted read-only in a mount namespace of the
// child's own (gone with it); another user has the folder's write permissions taken away for the
// run.
std::optional<CliRun> run_with_read_only(const AdminHome& h, const stdfs::path& folder, const stdfs::path& program,
                                         const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  if (::geteuid() != 0) {
    // Write permissions off for the run, and on again whatever happens, so the home can go.
    struct ReadOnlyForTheRun {
      explicit ReadOnlyForTheRun(stdfs::path folder) : folder(std::move(folder)) { set(false); }
      ~ReadOnlyForTheRun() { set(true); }
      void set(bool writable) const {
        std::error_code ignored;
        for (const auto& entry : stdfs::recursive_directory_iterator(folder, ignored)) {
          const int mode = entry.is_directory(ignored) ? (writable ? 0755 : 0555) : (writable ? 0644 : 0444);
          stdfs::permissions(entry.path(), stdfs::perms(mode), ignored);
        }
        stdfs::permissions(folder, stdfs::perms(writable ? 0755 : 0555), ignored);
      }
      stdfs::path folder;
    } read_only(folder);
    tovik::util::process::RunOptions options;
    options.cwd = h.work();
    options.timeout = std::chrono::minutes(5);
    options.stdin_data = input;
    const auto r = tovik::testing::operator_run(words, options);
    return CliRun{r.status, r.out, r.err};
  }
  const stdfs::path in = h.root() / "read-only.in";
  const stdfs::path out = h.root() / "read-only.out";
  const stdfs::path err = h.root() / "read-only.err";
  tovik::util::fs::write_file(in, input);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string target = folder.string();
  const std::string work = h.work().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int from_in = ::open(in.c_str(), O_RDONLY);
    const int to_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int to_err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (from_in < 0 || to_out < 0 || to_err < 0 || ::dup2(from_in, 0) < 0 || ::dup2(to_out, 1) < 0 ||
        ::dup2(to_err, 2) < 0) {
      ::_exit(kCannotArrange);
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(target.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
        ::chdir(work.c_str()) != 0) {
      ::_exit(kCannotArrange);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == kCannotArrange) return std::nullopt;
  return CliRun{code, tovik::util::fs::read_file(out), tovik::util::fs::read_file(err)};
}

TEST(ReadOnlyStore, TheIngestCommandAndTheServerNameTheFileTheyCouldNotOpen) {
  AdminHome h;
  h.ingest("specs");
  const std::string vectors = "cannot open " + (h.store() / "vectors.db").string() + ": ";
  const std::vector<std::string> ingest = {"specs", "--path", (h.sample() / "specs").string(), "--project", "larkspur"};
  const std::vector<std::string> serve = {"--project", "larkspur", "--force-stdio"};
  const struct {
    const char* label;
    stdfs::path read_only;
    stdfs::path program;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string CliRun::*stream;
    std::string named;
  } cases[] = {
      {"ingest", h.store(), kIngest, ingest, "", 1, &CliRun::err, "tovik-ingest specs: error: " + vectors},
      {"server start", h.store(), kServer, serve, "", 1, &CliRun::err, "tovik-server: error: " + vectors},
      // The graph is opened at its first use: the tool's failed call names it.
      {"graph tool", h.store() / "graph", kServer, serve,
       AdminHome::tool_call_lines("graph_stats", nlohmann::json::object()), 0, &CliRun::out,
       "\"text\":\"cannot open graph database " + (h.store() / "graph" / "001" / "graph.db").string() + ": "},
  };
  for (const auto& c : cases) {
    const std::optional<CliRun> r = run_with_read_only(h, c.read_only, c.program, c.args, c.input);
    if (!r) GTEST_SKIP() << "this machine cannot make a folder read-only for a child (no mount namespace)";
    EXPECT_EQ(r->status, c.status) << c.label << ": " << r->err;
    EXPECT_THAT((*r).*c.stream, HasSubstr(c.named)) << c.label;
  }
  // Writable again, the store is as it was.
  const CliRun again = h.run_program(kIngest, ingest);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("Specs up to date"));
}

}  // namespace
}  // namespace admin_e2e

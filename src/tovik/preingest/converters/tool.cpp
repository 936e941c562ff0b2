/*
 * Runs converter programs as child processes within a file's budget and turns each way they can
 * end into returned output or an exception. A ToolInput supplies the path argument and must stay
 * alive until run_tool returns, since it may own the descriptor that path names. ScratchDir and
 * remove_dead_scratch share a naming scheme: the first writes the process id into the folder name,
 * the second reads it back to find what ended processes left.
 */
#include "tovik/preingest/converters/tool.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tovik/preingest/convert.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace tovik::preingest::converters {
namespace {

namespace stdfs = std::filesystem;

// Both the creation and the sweep of scratch folders rely on this prefix; after a change, folders
// left under the old one are no longer found.
constexpr std::string_view kScratchPrefix = "tovik-convert-";

// The first line of a child's standard error that says something, shortened.
std::string first_line(const std::string& err) {
  // Held here: the lines are views into it, and a temporary would be gone before the loop reads them.
  const std::string decoded = util::text::decode_replace(err);
  for (const auto& line : util::text::splitlines(decoded)) {
    const auto stripped = util::text::strip(line);
    if (!stripped.empty()) return std::string(util::text::truncate_cp(stripped, 200));
  }
  return "";
}

// A guess from the wording, used only to add a note to the error message; the kind of exception
// does not depend on it.
bool sounds_like_memory(std::string_view err) {
  const std::string lower = util::text::ascii_lower(err);
  for (std::string_view word : {"memory", "alloc", "heap"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

stdfs::path require_tool(std::string_view tool, std::string_view package, std::string_view suffix) {
  if (auto found = util::process::which(tool)) return *found;
  throw ConverterMissingError("The '" + std::string(tool) + "' converter is required to convert '" +
                              std::string(suffix) + "' files.\nInstall it with:  sudo apt-get install " +
                              std::string(package) + " (or run scripts/setup)");
}

ToolInput::ToolInput(const stdfs::path& file) {
  // fd_ stays -1 on this path, so the destructor has nothing to close.
  if (!util::fs::through_held(file)) {
    arg_ = stdfs::absolute(file).string();
    return;
  }
  // Without O_NONBLOCK, opening a named pipe that has no writer would block here.
  fd_ = util::fs::open_to_read(file, O_NONBLOCK);
  if (fd_ < 0) {
    throw ConversionError("cannot read " + util::fs::shown_path(file).string() + ": " +
                          std::generic_category().message(errno));
  }
  // The process id is spelled out because "/proc/self" would mean the child once the tool resolves
  // it.
  arg_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

ToolInput::~ToolInput() {
  if (fd_ >= 0) ::close(fd_);
}

std::string run_tool(const std::vector<std::string>& argv, FileBudget& budget) {
  // at() throws on an empty `argv` instead of reading past its end.
  const std::string name = stdfs::path(argv.at(0)).filename().string();
  util::process::RunOptions options;
  options.timeout = budget.time_left();
  options.max_output_bytes = budget.limits().max_markdown_bytes;
  options.memory_limit_bytes = budget.limits().child_memory_bytes;
  options.owner_exit_signal = SIGKILL;
  options.cancelled = [&budget] { return budget.stopped(); };
  options.kill_grace = std::chrono::milliseconds(500);
  // Files are converted in parallel already; one thread per OCR keeps the cores shared fairly.
  // A parser of untrusted files signs in nowhere: it gets back none of the credentials withheld.
  options.env = {{"OMP_THREAD_LIMIT", "1"}};
  const util::process::RunResult r = util::process::run(argv, options);
  // The causes known to the runner are tested before signal and status: a child stopped for time
  // or output may also report a signal, and would then be described as a crash.
  if (r.launch_failed) throw ConversionError("cannot run " + name + ": " + r.error);
  if (r.cancelled) throw BudgetExceeded("conversion interrupted");
  if (r.timed_out) throw BudgetExceeded(budget.time_spent_message(name));
  if (r.output_exceeded) {
    // Shifting by 20 turns bytes into whole MiB, rounded down: 8388608 becomes 8.
    throw ConversionError(name + " printed more than " + std::to_string(budget.limits().max_markdown_bytes >> 20) +
                          " MiB");
  }
  const std::string reason = first_line(r.err);
  // Only the one line quoted as the reason is searched, not the whole error output.
  const std::string memory_note =
      sounds_like_memory(reason)
          ? " (it may use " + std::to_string(budget.limits().child_memory_bytes >> 20) + " MiB of memory)"
          : "";
  if (r.signal != 0) {
    throw ConversionError(name + " crashed (signal " + std::to_string(r.signal) + ")" +
                          (reason.empty() ? "" : ": " + reason) + memory_note);
  }
  if (r.status != 0) {
    throw ConversionError(name + " failed (exit " + std::to_string(r.status) + ")" +
                          (reason.empty() ? "" : ": " + reason) + memory_note);
  }
  return r.out;
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
  // afterwards it holds the real folder name.
  std::string pattern =
      (stdfs::temp_directory_path() / (std::string(kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw ConversionError("cannot create a scratch folder: " + std::generic_category().message(errno));
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of a destructor. What remains can
  // be swept once this process has ended.
  stdfs::remove_all(path_, ec);
}

void remove_dead_scratch() {
  std::error_code ec;
  const stdfs::path temp = stdfs::temp_directory_path(ec);
  if (ec) return;
  for (stdfs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kScratchPrefix.size());
    const auto dash = rest.find('-');
    // From "1234-ab12CD" the dash is at 4 and the id is 1234. Names without a dash or a positive
    // id are left alone, as are this process's own folders, which may be in use.
    const auto pid = util::text::parse_int(rest.substr(0, dash));
    if (dash == std::string_view::npos || !pid || *pid <= 0 || *pid == ::getpid()) continue;
    struct stat st {};
    // Only real folders of this user: never a link, never another user's work.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // If the id now belongs to another process, the leftover looks live and waits for a later
    // sweep.
    if (!util::process::has_ended(*pid)) continue;
    // A separate error code, because the loop ends when `ec` is set and one folder that cannot be
    // removed should not stop the rest.
    std::error_code remove_ec;
    stdfs::remove_all(it->path(), remove_ec);
  }
}

}  // namespace tovik::preingest::converters

#include "tovik/util/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "tovik/util/credentials.h"
#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::util::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int code, const std::string& name) {
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + text::py_repr(name);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> child_environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.inherit_env) {
    for (auto& [name, value] : env::snapshot()) {
      if (!credentials::is_withheld(name, value)) vars.emplace(std::move(name), std::move(value));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars.insert_or_assign(name, *value);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::optional<std::string> path_of(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Drops the head of `held` down to its last `keep` bytes. What it holds is masked already, so a
// cut can fall inside a mark but never inside a secret.
void keep_tail(std::string& held, std::size_t keep) {
  if (held.size() > keep) held.erase(0, held.size() - keep);
}

// One captured or passed-on stream, cut into lines as its bytes arrive. Each line is masked
// before it is kept, relayed or passed on, so that nothing that later cuts what is kept can start
// or end inside a secret.
class StreamLines {
 public:
  StreamLines(Stream stream, const RunOptions& options, const credentials::Mask& mask, std::string& held)
      : stream_(stream),
        options_(options),
        mask_(mask),
        held_(held),
        keeps_((stream == Stream::Stdout ? options.stdout_mode : options.stderr_mode) == Output::Capture),
        passes_on_((stream == Stream::Stdout ? options.stdout_mode : options.stderr_mode) == Output::PassOn) {}

  void feed(std::string_view data) {
    pending_.append(data);
    std::size_t start = 0;
    for (std::size_t i = scanned_; i < pending_.size(); ++i) {
      const char c = pending_[i];
      if (c != '\n' && c != '\r') continue;
      if (c == '\r' && i + 1 == pending_.size()) break;  // may be the first half of \r\n
      const std::size_t end = i;
      if (c == '\r' && pending_[i + 1] == '\n') ++i;
      take(std::string_view(pending_).substr(start, end - start), std::string_view(pending_).substr(end, i + 1 - end));
      start = i + 1;
    }
    pending_.erase(0, start);
    bound_pending();
    scanned_ = !pending_.empty() && pending_.back() == '\r' ? pending_.size() - 1 : pending_.size();
  }

  // `cut_short`: the stream was not read to its end, and its last line may stop inside a secret.
  void finish(bool cut_short) {
    if (!cut_short && !pending_.empty()) {
      const bool carriage_return = pending_.back() == '\r';
      const std::string_view line(pending_.data(), pending_.size() - (carriage_return ? 1 : 0));
      take(line, carriage_return ? "\r" : "");
    }
    pending_.clear();
    if (options_.keep_tail_bytes) keep_tail(held_, *options_.keep_tail_bytes);
  }

 private:
  void take(std::string_view line, std::string_view line_break) {
    const std::string masked = mask_.text(line);
    if (keeps_) {
      held_.append(masked).append(line_break);
      // Dropping the head only now and then keeps the copying linear.
      const auto keep = options_.keep_tail_bytes;
      if (keep && held_.size() > 2 * *keep + kSlack) keep_tail(held_, *keep);
    }
    if (!options_.on_line && !passes_on_) return;
    const std::string text = text::decode_replace(masked);
    if (options_.on_line) options_.on_line(stream_, text);
    if (passes_on_) (stream_ == Stream::Stdout ? std::cout : std::cerr) << text << '\n' << std::flush;
  }

  // A line without a break, of which only the end is kept, held to a bound: masked, then cut to
  // its last bytes. A secret it holds whole is masked; one it ends inside of lies in the bytes kept.
  void bound_pending() {
    const auto keep = options_.keep_tail_bytes;
    if (!keep || options_.on_line || passes_on_) return;
    const std::size_t bound = *keep + mask_.longest();
    if (pending_.size() <= 2 * bound + kSlack) return;
    const std::string masked = mask_.text(pending_);
    pending_ = masked.substr(masked.size() > bound ? masked.size() - bound : 0);
  }

  static constexpr std::size_t kSlack = 65536;

  Stream stream_;
  const RunOptions& options_;
  const credentials::Mask& mask_;
  std::string& held_;
  const bool keeps_;
  const bool passes_on_;
  std::string pending_;
  std::size_t scanned_ = 0;  // where the search for a line break goes on in pending_
};

// Blocks SIGPIPE on this thread while stdin is written, so a child that stops
// reading gives EPIPE instead of ending this process; a SIGPIPE raised
// meanwhile is consumed afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &previous_);
  }
  ~SigpipeGuard() {
    if (!sigismember(&previous_, SIGPIPE)) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const struct timespec zero {};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
      pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
  }

 private:
  sigset_t previous_;
};

void decode_wait_status(int wait_status, RunResult& result) {
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
    result.status = -result.signal;
  }
}


constexpr int kInherit = -1;
constexpr int kDevNull = -2;

// What the child's standard streams, folder and program are; built before the
// child exists, so that nothing between fork and exec allocates.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdin_fd;   // a descriptor to dup2, kInherit or kDevNull
  int stdout_fd;
  int stderr_fd;
  const char* cwd;  // nullptr: this process's folder
  const std::vector<int>* keep_fds;  // open in the child under the same numbers
};

int target_of(Output mode, const Pipe& pipe) { return mode == Output::Discard ? kDevNull : pipe.write.get(); }

// Descriptors from 3 up that the child may not keep: every one below the highest kept one that is
// not kept itself. Everything above is closed as a range.
struct Closings {
  std::vector<int> single;
  int range_from = STDERR_FILENO + 1;
};

Closings closings_around(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  Closings closings;
  for (const int fd : keep) {
    if (fd < closings.range_from) continue;
    for (int other = closings.range_from; other < fd; ++other) closings.single.push_back(other);
    closings.range_from = fd + 1;
  }
  return closings;
}

// As Python does: an empty signal mask, SIGPIPE and SIGXFSZ back to default,
// the child leading a new process group. Returns 0 or the errno of the failure.
int posix_spawn_exec(const ChildPlan& plan, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](int fd, int target, int flags) {
    if (fd == kDevNull) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    } else if (fd != kInherit) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  };
  route(plan.stdin_fd, STDIN_FILENO, O_RDONLY);
  route(plan.stdout_fd, STDOUT_FILENO, O_WRONLY);
  route(plan.stderr_fd, STDERR_FILENO, O_WRONLY);
  // A descriptor duplicated onto itself loses its close-on-exec flag in the child only.
  for (const int fd : *plan.keep_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  // The child gets what it is given and nothing else, close-on-exec or not: a descriptor a library
  // opened without the flag, or one another thread opened a moment ago, stays in this process.
  const Closings closings = closings_around(*plan.keep_fds);
  for (const int fd : closings.single) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, closings.range_from);
  if (plan.cwd) posix_spawn_file_actions_addchdir_np(&actions, plan.cwd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, restored;
  sigemptyset(&no_signals);
  sigemptyset(&restored);
  sigaddset(&restored, SIGPIPE);
  sigaddset(&restored, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &restored);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int error = ::posix_spawn(&pid, plan.program, &actions, &attr, plan.argv, plan.envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return error;
}

// Marks every descriptor from `lowest` up close-on-exec. Async-signal-safe: it runs between fork
// and exec.
void close_on_exec_from(int lowest) {
  if (::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: the descriptors /proc lists, read without allocating.
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    alignas(struct dirent64) char buffer[4096];
    ssize_t n;
    while ((n = ::getdents64(folder, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        int fd = 0;
        const char* digit = entry->d_name;
        if (*digit == '\0' || *digit == '.') continue;
        for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
        if (fd >= lowest && fd != folder) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::close(folder);
    return;
  }
  // Without /proc: every number below the descriptor limit.
  rlimit limit{};
  const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                         : 1 << 16;
  for (rlim_t fd = static_cast<rlim_t>(lowest); fd < end; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The same child as posix_spawn_exec, started by fork so that the limits
// posix_spawn cannot set are set in the child before exec. Between fork and
// exec only async-signal-safe calls: another thread may hold any lock.
int fork_exec(const ChildPlan& plan, const RunOptions& options, pid_t& pid) {
  rlimit memory{};
  if (options.memory_limit_bytes) {
    if (::getrlimit(RLIMIT_DATA, &memory) != 0) return errno;
    const rlim_t wanted = static_cast<rlim_t>(*options.memory_limit_bytes);
    memory.rlim_cur = memory.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, memory.rlim_max);
    memory.rlim_max = memory.rlim_cur;
  }
  Pipe report = make_pipe();  // carries errno when the child cannot exec
  const pid_t owner = ::getpid();
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    auto fail = [&](int error) {
      [[maybe_unused]] const ssize_t n = ::write(report.write.get(), &error, sizeof error);
      ::_exit(kLaunchFailureStatus);
    };
    ::setpgid(0, 0);
    if (options.owner_exit_signal != 0) {
      ::prctl(PR_SET_PDEATHSIG, options.owner_exit_signal);
      if (::getppid() != owner) ::_exit(kLaunchFailureStatus);  // the owner is already gone
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::sigaction(SIGXFSZ, &default_action, nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    auto route = [&](int fd, int target, int flags) {
      if (fd == kInherit) return;
      const bool opened = fd == kDevNull;
      if (opened && (fd = ::open("/dev/null", flags)) < 0) fail(errno);
      if (fd != target && ::dup2(fd, target) < 0) fail(errno);
      if (opened && fd != target) ::close(fd);
    };
    route(plan.stdin_fd, STDIN_FILENO, O_RDONLY);
    route(plan.stdout_fd, STDOUT_FILENO, O_WRONLY);
    route(plan.stderr_fd, STDERR_FILENO, O_WRONLY);
    // As posix_spawn_exec: only the descriptors given reach the program (the report pipe stays
    // open until the exec succeeds).
    close_on_exec_from(STDERR_FILENO + 1);
    for (const int fd : *plan.keep_fds) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
    if (options.memory_limit_bytes && ::setrlimit(RLIMIT_DATA, &memory) != 0) fail(errno);
    ::execve(plan.program, plan.argv, plan.envp);
    fail(errno);
  }
  report.write.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof error)) return 0;  // closed by a successful exec
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  pid = -1;
  return error;
}

}  // namespace

std::optional<std::filesystem::path> which(std::string_view name, std::optional<std::string> path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(std::filesystem::path(name))) return std::filesystem::path(name);
    return std::nullopt;
  }
  if (!path) path = env::get("PATH");
  if (!path) path = "/bin:/usr/bin";
  for (std::string_view dir : text::split(*path, ":")) {
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty() || argv[0].empty()) throw ProcessError("cannot run an empty command");
  RunResult result;

  const std::vector<std::string> environment = child_environment(options);
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = which(program, path_of(environment).value_or("/bin:/usr/bin"));
    if (!found) {
      result.status = kLaunchFailureStatus;
      result.launch_failed = true;
      result.error = errno_text(ENOENT, program);
      result.launch_errno = ENOENT;
      return result;
    }
    program = found->string();
  }

  const bool feed_stdin = options.stdin_data.has_value();
  Pipe in_pipe, out_pipe, err_pipe;
  if (feed_stdin) in_pipe = make_pipe();
  if (options.stdout_mode != Output::Discard) out_pipe = make_pipe();
  if (options.stderr_mode != Output::Discard) err_pipe = make_pipe();

  std::vector<char*> child_argv;
  for (const auto& arg : argv) child_argv.push_back(const_cast<char*>(arg.c_str()));
  child_argv.push_back(nullptr);
  std::vector<char*> child_envp;
  for (const auto& entry : environment) child_envp.push_back(const_cast<char*>(entry.c_str()));
  child_envp.push_back(nullptr);
  const ChildPlan plan{.program = program.c_str(),
                       .argv = child_argv.data(),
                       .envp = child_envp.data(),
                       .stdin_fd = feed_stdin ? in_pipe.read.get() : (options.inherit_stdin ? kInherit : kDevNull),
                       .stdout_fd = target_of(options.stdout_mode, out_pipe),
                       .stderr_fd = target_of(options.stderr_mode, err_pipe),
                       .cwd = options.cwd ? options.cwd->c_str() : nullptr,
                       .keep_fds = &options.keep_fds};

  pid_t pid = -1;
  const bool limited = options.memory_limit_bytes || options.owner_exit_signal != 0;
  const int spawn_error = limited ? fork_exec(plan, options, pid) : posix_spawn_exec(plan, pid);
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  if (spawn_error != 0) {
    result.status = kLaunchFailureStatus;
    result.launch_failed = true;
    result.launch_errno = spawn_error;
    result.error = errno_text(spawn_error, options.cwd && spawn_error == ENOENT && !std::filesystem::exists(*options.cwd)
                                               ? options.cwd->string()
                                               : argv[0]);
    return result;
  }

  SigpipeGuard sigpipe_guard;
  if (feed_stdin) ::fcntl(in_pipe.write.get(), F_SETFL, O_NONBLOCK);
  std::string_view to_write = feed_stdin ? std::string_view(*options.stdin_data) : std::string_view();
  if (feed_stdin && to_write.empty()) in_pipe.write.reset();

  const credentials::Mask mask;
  StreamLines out_lines(Stream::Stdout, options, mask, result.out);
  StreamLines err_lines(Stream::Stderr, options, mask, result.err);
  std::size_t received = 0;  // bytes of both streams
  const bool has_deadline = options.timeout.has_value();
  const Clock::time_point deadline = has_deadline ? Clock::now() + *options.timeout : Clock::time_point::max();
  bool reaped = false;
  int wait_status = 0;
  char buffer[65536];

  while (true) {
    if (!reaped) {
      const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
      if (done == pid) reaped = true;
    }
    const bool streams_open = out_pipe.read.open() || err_pipe.read.open();
    if (reaped && !streams_open) break;
    if (has_deadline && Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    if (!reaped && options.cancelled && options.cancelled()) {
      result.cancelled = true;
      break;
    }
    if (result.output_exceeded) break;
    std::vector<pollfd> fds;
    if (out_pipe.read.open()) fds.push_back({out_pipe.read.get(), POLLIN, 0});
    if (err_pipe.read.open()) fds.push_back({err_pipe.read.get(), POLLIN, 0});
    if (in_pipe.write.open()) fds.push_back({in_pipe.write.get(), POLLOUT, 0});
    // Until the child is reaped, wake up now and then to check on it.
    auto wait = reaped ? std::chrono::milliseconds(-1) : std::chrono::milliseconds(50);
    if (has_deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = wait.count() < 0 ? left : std::min(wait, left);
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_pipe.write.get()) {
        const ssize_t n = ::write(p.fd, to_write.data(), to_write.size());
        if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_pipe.write.reset();
        continue;
      }
      const bool is_out = p.fd == out_pipe.read.get();
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        if (options.max_output_bytes) {
          const std::size_t room = received < *options.max_output_bytes ? *options.max_output_bytes - received : 0;
          if (chunk.size() > room) {
            chunk = chunk.substr(0, room);
            result.output_exceeded = true;
          }
        }
        received += chunk.size();
        (is_out ? out_lines : err_lines).feed(chunk);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        (is_out ? out_pipe : err_pipe).read.reset();
      }
    }
  }

  in_pipe.write.reset();
  if (result.timed_out || result.cancelled || result.output_exceeded) {
    // End the whole group: grandchildren may hold our pipes or keep working.
    ::kill(-pid, SIGTERM);
    const auto grace_end = Clock::now() + options.kill_grace;
    while (!reaped && Clock::now() < grace_end) {
      if (::waitpid(pid, &wait_status, WNOHANG) == pid) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::kill(-pid, SIGKILL);
    if (!reaped) ::waitpid(pid, &wait_status, 0);
    decode_wait_status(wait_status, result);
    if (result.timed_out || result.cancelled) result.status = kTimeoutStatus;
  } else {
    decode_wait_status(wait_status, result);
  }
  const bool cut_short = result.timed_out || result.cancelled || result.output_exceeded;
  out_lines.finish(cut_short);
  err_lines.finish(cut_short);
  return result;
}

std::filesystem::path self_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

bool has_ended(long long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tovik::util::process

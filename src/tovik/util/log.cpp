/*
 * Carries a message from a named logger to stderr, or to the live captures instead while there are
 * any. Logger::emit builds the text, lets RepeatedWarnings hold back a warning that has come too
 * often, and passes the rest to Sinks. Loggers form a tree by dotted name, and one without a level
 * of its own takes that of its nearest ancestor with one. RepeatLimiter stands apart: it counts
 * and decides per time window but writes nothing itself.
 */
#include "tovik/util/log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "tovik/util/env.h"

namespace tovik::util::log {

// The sink list: stderr, or the live captures while there are any.
class Sinks {
 public:
  static Sinks& instance() {
    static Sinks* sinks = new Sinks();  // never destroyed: threads may log during exit
    return *sinks;
  }

  void set_format(Format format) { format_.store(format); }

  void add(LogCapture* capture) {
    std::lock_guard lock(mutex_);
    captures_.push_back(capture);
  }
  // Once this returns, no write can still be adding to the capture, as write holds the same lock;
  // the capture may then be destroyed.
  void remove(LogCapture* capture) {
    std::lock_guard lock(mutex_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
  }

  // Runs fn under the lock that write holds while it adds records, so a capture can read or clear
  // its own. fn must not log, as the mutex is not recursive.
  template <class Fn>
  auto with_lock(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return fn();
  }

  void write(Level level, const std::string& logger, std::string message) {
    std::lock_guard lock(mutex_);
    if (!captures_.empty()) {
      for (LogCapture* capture : captures_) capture->records_.push_back({level, logger, message});
      return;
    }
    std::string line;
    const Format format = format_.load();
    // With Leveled a line reads "WARNING a.b: text", the shape parse_leveled takes apart;
    // LevelName gives "WARNING:a.b:text". Bare matches no branch and adds no prefix.
    if (format == Format::Timestamped) {
      line = asctime() + " " + std::string(level_name(level)) + " " + logger + ": ";
    } else if (format == Format::Leveled) {
      line = std::string(level_name(level)) + " " + logger + ": ";
    } else if (format == Format::LevelMessage) {
      line = std::string(level_name(level)) + " ";
    } else if (format == Format::LevelName) {
      line = std::string(level_name(level)) + ":" + (logger.empty() ? "root" : logger) + ":";
    }
    line += message;
    line.push_back('\n');
    write_all(line);
  }

 private:
  static std::string asctime() {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    struct tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char buf[64];
    // strftime has no fraction of a second, so the milliseconds are added where it stopped: 45678
    // microseconds give ",045".
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(now.tv_usec / 1000));
    return buf;
  }

  static void write_all(std::string_view data) {
    // One write may take only part of the data, so the loop goes on with the rest, and tries again
    // after a signal.
    while (!data.empty()) {
      ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  mutable std::mutex mutex_;
  std::atomic<Format> format_{Format::Bare};
  std::vector<LogCapture*> captures_;
};

namespace {

// The warnings held back by limit_repeated_warnings, per (logger, format).
class RepeatedWarnings {
 public:
  static RepeatedWarnings& instance() {
    static RepeatedWarnings* repeats = new RepeatedWarnings();  // never destroyed, like the sinks
    return *repeats;
  }

  void set_limit(std::size_t shown) {
    // A new limit drops all counts, so held-back warnings that are still to be reported need a
    // flush first.
    std::lock_guard lock(mutex_);
    shown_ = shown;
    kinds_.clear();
  }

  // False when the warning is to be held back; counts it either way.
  bool admit(const std::string& logger, std::string_view fmt, const std::string& message) {
    std::lock_guard lock(mutex_);
    if (shown_ == 0) return true;
    // The key holds the format, not the finished text, so warnings that differ only in their
    // arguments count together. With a limit of 3 the first three pass and the fourth is held
    // back; a limit of 0 has already admitted everything uncounted.
    Kind& kind = kinds_[{logger, std::string(fmt)}];
    if (kind.first.empty()) kind.first = message;
    return ++kind.seen <= shown_;
  }

  void flush() {
    // The counts are taken out under the lock and written after its release, so other warnings are
    // not held up meanwhile and counting starts afresh.
    std::map<std::pair<std::string, std::string>, Kind> kinds;
    {
      std::lock_guard lock(mutex_);
      kinds.swap(kinds_);
    }
    for (const auto& [key, kind] : kinds) {
      if (kind.seen <= shown_) continue;
      // Goes straight to Sinks, as emit would count this line as a warning too. With 3 shown and
      // 10 seen it reports 7.
      Sinks::instance().write(Level::Warning, key.first,
                              text::py_format("%d more warning(s) like \"%s\" not shown.", kind.seen - shown_,
                                              std::string(text::truncate_cp(kind.first, kFirstChars))));
    }
  }

 private:
  static constexpr std::size_t kFirstChars = 300;
  struct Kind {
    std::size_t seen = 0;
    std::string first{};
  };
  std::mutex mutex_;
  std::size_t shown_ = 0;
  std::map<std::pair<std::string, std::string>, Kind> kinds_;
};

struct Registry {
  std::mutex mutex;
  // Nothing here erases an entry, so the references get_logger returns and the parent pointers
  // stay valid. std::less<> allows lookup by string_view.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger* root = nullptr;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed, like the loggers it holds
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "NOTSET";
}

std::optional<Level> parse_level(std::string_view name) {
  const std::string upper = text::ascii_upper(text::strip(name));
  for (Level level : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical}) {
    if (upper == level_name(level)) return level;
  }
  if (upper == "WARN") return Level::Warning;
  return std::nullopt;
}

Logger::Logger(std::string name, Logger* parent, int level)
    : name_(std::move(name)), parent_(parent), level_(level) {}

// 0 stands for no level of its own, so no Level may have that value.
void Logger::set_level(std::optional<Level> level) { level_.store(level ? static_cast<int>(*level) : 0); }

Level Logger::effective_level() const {
  // With a at Info and a.b unset, a.b gets Info. Warning is the answer only when the walk passes
  // the root without finding a level.
  for (const Logger* logger = this; logger != nullptr; logger = logger->parent_) {
    if (int level = logger->level_.load(); level != 0) return static_cast<Level>(level);
  }
  return Level::Warning;
}

void Logger::emit(Level level, std::string_view fmt, std::span<const text::FormatArg> args) const {
  std::string message;
  // Without arguments the text is taken as it is, so a percent sign in it needs no doubling.
  if (args.empty()) {
    message = std::string(fmt);
  } else {
    try {
      message = text::py_format_args(fmt, args);
    } catch (const text::FormatError& e) {
      message = std::string(fmt) + " [log format error: " + e.what() + "]";
    }
  }
  if (level == Level::Warning && !RepeatedWarnings::instance().admit(name_, fmt, message)) return;
  Sinks::instance().write(level, name_, std::move(message));
}

Logger& get_logger(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.root == nullptr) {
    auto root = std::unique_ptr<Logger>(new Logger("root", nullptr, static_cast<int>(Level::Warning)));
    reg.root = root.get();
    reg.loggers.emplace("root", std::move(root));
  }
  if (name.empty() || name == "root") return *reg.root;
  if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return *it->second;
  // Create the missing ancestors too, so every parent link is fixed at birth.
  Logger* parent = reg.root;
  std::size_t pos = 0;
  while (true) {
    // For a.b.c the rounds look up a, a.b and a.b.c, each created with the one before as its
    // parent. When no dot is left, substr gives the whole name, which is the logger asked for.
    const std::size_t dot = name.find('.', pos);
    const std::string_view prefix = name.substr(0, dot);
    auto it = reg.loggers.find(prefix);
    if (it == reg.loggers.end()) {
      auto logger = std::unique_ptr<Logger>(new Logger(std::string(prefix), parent, 0));
      it = reg.loggers.emplace(std::string(prefix), std::move(logger)).first;
    }
    parent = it->second.get();
    if (dot == std::string_view::npos) return *parent;
    pos = dot + 1;
  }
}

void configure(Level level, Format format) {
  get_logger("").set_level(level);
  // With the relay variable set, the wanted format gives way to Leveled, whose lines parse_leveled
  // can read back.
  const bool relayed = env::get(LOG_RELAY_VARIABLE).has_value();
  Sinks::instance().set_format(relayed ? Format::Leveled : format);
}

std::optional<LeveledLine> parse_leveled(std::string_view line) {
  // "ERROR app: full" gives Error and "app: full". The word must match a level name exactly,
  // capitals included.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view word = line.substr(0, blank);
  for (Level level : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical}) {
    if (word == level_name(level)) return LeveledLine{level, line.substr(blank + 1)};
  }
  return std::nullopt;
}

RepeatLimiter::RepeatLimiter(std::size_t shown, std::chrono::steady_clock::duration window, Clock clock)
    : shown_(shown), window_(window), clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {}

RepeatLimiter::Decision RepeatLimiter::decide() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  Decision decision;
  // A window starts with the first call after the last one ran out, not at fixed times. That call
  // also carries the old window's held-back count, so without a later call the count goes
  // unreported.
  if (!window_start_ || now - *window_start_ >= window_) {
    if (seen_ > shown_) {
      decision.held_back = seen_ - shown_;
      decision.first_held = std::string(text::truncate_cp(first_held_, 300));
    }
    window_start_ = now;
    seen_ = 0;
    first_held_.clear();
  }
  ++seen_;
  // With shown_ = 2, calls 1 and 2 write, call 3 is the first held back, and later ones get
  // neither flag.
  decision.write = seen_ <= shown_;
  decision.first_of_window = seen_ == shown_ + 1;
  return decision;
}

void RepeatLimiter::keep_first_held(std::string message) {
  std::lock_guard lock(mutex_);
  if (first_held_.empty()) first_held_ = std::move(message);
}

void limit_repeated_warnings(std::size_t shown) { RepeatedWarnings::instance().set_limit(shown); }

void flush_repeated_warnings() { RepeatedWarnings::instance().flush(); }

LogCapture::LogCapture(Level level) : previous_root_level_(get_logger("").effective_level()) {
  // The old level was read in the initializer, before this overwrites it. Loggers with a level of
  // their own are not affected.
  get_logger("").set_level(level);
  Sinks::instance().add(this);
}

LogCapture::~LogCapture() {
  // Captures that overlap must end in reverse order of creation, or the root is left with the
  // level of one already gone.
  Sinks::instance().remove(this);
  get_logger("").set_level(previous_root_level_);
}

std::vector<LogCapture::Record> LogCapture::records() const {
  // The copy is made under the lock, so the caller can go through it while other threads log.
  return Sinks::instance().with_lock([&] { return records_; });
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const Record& r : records()) out.push_back(std::string(level_name(r.level)) + " " + r.logger + ": " + r.message);
  return out;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const Record& r : records()) out.push_back(r.message);
  return out;
}

void LogCapture::clear() {
  Sinks::instance().with_lock([&] { records_.clear(); });
}

}  // namespace tovik::util::log

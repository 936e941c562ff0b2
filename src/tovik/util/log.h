#pragma once

// Named, hierarchical loggers with Python logging's behaviour: a logger named
// "tovik.graph.store" inherits its level from "tovik.graph", "tovik" and the
// root; messages are printf-style ("%s", "%r", "%d", "%.2f") and are formatted
// only when the level is enabled; records go to stderr in one of two layouts.
// Thread-safe.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/util/text.h"

namespace tovik::util::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

// The level named `name` (any case; "WARN" too), or nullopt.
std::optional<Level> parse_level(std::string_view name);

enum class Format {
  Bare,        // "%(message)s"
  Timestamped,  // "%(asctime)s %(levelname)s %(name)s: %(message)s", local time
  Leveled,      // "%(levelname)s %(name)s: %(message)s"
  LevelMessage,  // "%(levelname)s %(message)s"
  LevelName     // "%(levelname)s:%(name)s:%(message)s"
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }

  // Sets this logger's own level; nullopt makes it inherit from its parent.
  void set_level(std::optional<Level> level);
  // The first level set on this logger or an ancestor (the root always has one).
  Level effective_level() const;
  bool is_enabled_for(Level level) const { return static_cast<int>(level) >= static_cast<int>(effective_level()); }

  // Python's logger.<level>(fmt, *args): with no arguments the text is taken
  // as it is ("%" included); otherwise it is %-formatted (text::py_format).
  // A format that does not fit its arguments is logged unformatted with a note.
  template <class... Args>
  void debug(std::string_view fmt, const Args&... args) { log(Level::Debug, fmt, args...); }
  template <class... Args>
  void info(std::string_view fmt, const Args&... args) { log(Level::Info, fmt, args...); }
  template <class... Args>
  void warning(std::string_view fmt, const Args&... args) { log(Level::Warning, fmt, args...); }
  template <class... Args>
  void error(std::string_view fmt, const Args&... args) { log(Level::Error, fmt, args...); }
  template <class... Args>
  void critical(std::string_view fmt, const Args&... args) { log(Level::Critical, fmt, args...); }

  template <class... Args>
  void log(Level level, std::string_view fmt, const Args&... args) {
    if (!is_enabled_for(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      emit(level, fmt, {});
    } else {
      const text::FormatArg list[] = {text::FormatArg(args)...};
      emit(level, fmt, list);
    }
  }

 private:
  friend Logger& get_logger(std::string_view name);
  Logger(std::string name, Logger* parent, int level);
  void emit(Level level, std::string_view fmt, std::span<const text::FormatArg> args) const;

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_;  // 0: inherit
};

// The logger named `name` (dotted path such as "tovik.factory"); "" and "root"
// give the root logger. The reference stays valid for the whole process.
Logger& get_logger(std::string_view name);

// Python's logging.basicConfig(level, format): sets the root level and the
// layout of stderr output. Before any call: root level WARNING, Bare layout.
// A process whose parent relays its log lines (LOG_RELAY_VARIABLE set) writes
// the Leveled layout whatever `format` says, so each line keeps its level.
void configure(Level level, Format format);

// Set by a process for a child whose standard error it reads back as log lines.
inline constexpr const char* LOG_RELAY_VARIABLE = "TOVIK_LOG_RELAY";

// A line in the Leveled layout ("WARNING tovik.ingest: text"): its level and
// the rest of the line ("tovik.ingest: text"). None for any other line.
struct LeveledLine {
  Level level;
  std::string_view rest;
};
std::optional<LeveledLine> parse_leveled(std::string_view line);

// Repeated warnings: once `shown` warnings of one kind (same logger, same
// message format) were written, the rest of that kind are only counted, and
// flush_repeated_warnings() writes one warning per kind with the count. 0,
// the default, writes every warning.
void limit_repeated_warnings(std::size_t shown);
// Writes the count line of every kind that had warnings held back, and starts
// counting afresh.
void flush_repeated_warnings();

// Holds back the repeats of one kind of record (one call site, say) that callers outside the
// process can make at will: in each window the first `shown` records are written and the rest
// only counted; the first record written in a later window is preceded by one record, at its own
// level, giving their count and the first of them. Records of a level not enabled are not counted.
// Thread-safe.
class RepeatLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock is the steady clock.
  explicit RepeatLimiter(std::size_t shown = 3, std::chrono::steady_clock::duration window = std::chrono::minutes(1),
                         Clock clock = {});

  template <class... Args>
  void log(Logger& logger, Level level, std::string_view fmt, const Args&... args) {
    if (!logger.is_enabled_for(level)) return;
    Decision decision = decide();
    if (decision.held_back > 0) logger.log(level, "%d more like \"%s\" not shown.", decision.held_back, decision.first_held);
    if (decision.write) {
      logger.log(level, fmt, args...);
    } else if (decision.first_of_window) {
      try {
        keep_first_held(text::py_format(fmt, args...));
      } catch (const text::FormatError&) {
        keep_first_held(std::string(fmt));
      }
    }
  }

 private:
  struct Decision {
    bool write = false;
    // This record is the first one held back in its window.
    bool first_of_window = false;
    // Records held back in the window that just ended, and the first of them.
    std::size_t held_back = 0;
    std::string first_held{};
  };
  Decision decide();
  void keep_first_held(std::string message);

  const std::size_t shown_;
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> window_start_{};
  std::size_t seen_ = 0;
  std::string first_held_{};
};

// Collects the records emitted while it lives, instead of writing them to
// stderr. It lowers the root level to `level` for its lifetime (like pytest's
// caplog.set_level); loggers with their own level keep it. Meant for tests.
class LogCapture {
 public:
  struct Record {
    Level level;
    std::string logger;
    std::string message;
  };

  explicit LogCapture(Level level = Level::Debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  // Each record as "LEVEL logger.name: message".
  std::vector<std::string> lines() const;
  // Each record's message alone.
  std::vector<std::string> messages() const;
  void clear();

 private:
  friend class Sinks;
  Level previous_root_level_;
  std::vector<Record> records_;  // guarded by the sink lock
};

}  // namespace tovik::util::log

/*
 * Checks the tlog logger from outside: which calls yield a line, how the line reads and where it
 * ends up. A LogCapture collects what is logged and hands it back as lines, bare messages or
 * records, while the stderr test redirects the file descriptor itself through stderr_of. Loggers
 * are looked up by name and outlive a single test, and the warning limit and the output format are
 * set through free functions, so a test that changes one of these sets it again before it ends.
 * The limiter test moves its own clock by hand and therefore never sleeps.
 */
#include "tovik/util/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tlog = tovik::util::log;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// Runs `fn` with file descriptor 2 sent to a file and returns what it wrote.
template <class Fn>
std::string stderr_of(Fn&& fn) {
  // The process id keeps two test processes that run side by side from writing to the same file.
  const std::string path = ::testing::TempDir() + "tovik_log_stderr_" + std::to_string(::getpid());
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The duplicate keeps the real stderr reachable while descriptor 2 points at the file; without
  // it nothing could be put back after the call.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  return text.str();
}

TEST(Log, CaptureSeesExactLinesWithPythonFormatting) {
  // Without a level the capture takes debug lines too, as the fourth expected line shows.
  tlog::LogCapture cap;
  auto& lifecycle = tlog::get_logger("tovik.lifecycle");
  // %r puts a string in quotes as Python's repr does, and %s leaves it bare, so the same kind of
  // argument reads 'Done' in one place and unquoted in the other.
  lifecycle.warning("Non-canonical lifecycle value %r; accepted: %s", "Done", "proposed, in-progress");
  tlog::get_logger("tovik.factory").info("Registered project %r as id=%s (env=%s)", "demo", "001", "dev");
  tlog::get_logger("tovik.pipelines").info("ingest: batch %d \xe2\x80\x94 %d chunk(s) written", 1, 512);
  tlog::get_logger("tovik").debug("50%% done");  // no arguments: the text is taken as it is
  // With arguments the text is formatted: %.2f turns 12.5 into 12.50, %% becomes a single percent
  // sign, and a vector prints like a Python list. The debug call above has no arguments and keeps
  // both percent signs.
  tlog::get_logger("tovik").error("%.2f%% of %s", 12.5, std::vector<std::string>{"a"});
  EXPECT_THAT(cap.lines(),
              ElementsAre("WARNING tovik.lifecycle: Non-canonical lifecycle value 'Done'; accepted: proposed, in-progress",
                          "INFO tovik.factory: Registered project 'demo' as id=001 (env=dev)",
                          "INFO tovik.pipelines: ingest: batch 1 \xe2\x80\x94 512 chunk(s) written",
                          "DEBUG tovik: 50%% done", "ERROR tovik: 12.50% of ['a']"));
  // Stops the test here on a wrong count, because the next checks index into the records.
  ASSERT_EQ(cap.records().size(), 5u);
  EXPECT_EQ(cap.records()[0].level, tlog::Level::Warning);
  EXPECT_EQ(cap.records()[0].logger, "tovik.lifecycle");
  cap.clear();
  EXPECT_THAT(cap.messages(), IsEmpty());
}

TEST(Log, RepeatedWarningsAreCountedAfterTheFirstFew) {
  tlog::LogCapture cap;
  // Warnings are grouped by more than their final text: the "skipping" lines name a different file
  // each time and still count as repeats of one another.
  tlog::limit_repeated_warnings(2);
  auto& lifecycle = tlog::get_logger("tovik.lifecycle");
  auto& cli = tlog::get_logger("tovik");
  for (int i = 0; i < 5; ++i) {
    lifecycle.warning("Non-canonical lifecycle value %r", "Done");
    cli.warning("skipping %s: %s", "bug-" + std::to_string(i) + ".json", "invalid JSON");
    cli.info("file %d", i);  // other levels are never held back
  }
  // Writes one count line per group with held-back warnings and resets the counts, which is why
  // the next warning shows although its group had used up its two.
  tlog::flush_repeated_warnings();
  lifecycle.warning("Non-canonical lifecycle value %r", "Done");  // counting starts afresh
  tlog::limit_repeated_warnings(0);
  // Adds no line: the single warning since the last flush was shown, so nothing is waiting to be
  // counted.
  tlog::flush_repeated_warnings();
  // Rounds 0 and 1 give three messages each, at indices 0 to 5. Rounds 2 to 4 give just their info
  // line, at 6 to 8. The two count lines follow at 9 and 10, and the fresh warning at 11.
  const auto messages = cap.messages();
  EXPECT_THAT(std::vector<std::string>(messages.begin(), messages.begin() + 6),
              ElementsAre("Non-canonical lifecycle value 'Done'", "skipping bug-0.json: invalid JSON", "file 0",
                          "Non-canonical lifecycle value 'Done'", "skipping bug-1.json: invalid JSON", "file 1"));
  EXPECT_THAT(std::vector<std::string>(messages.begin() + 9, messages.end()),
              ElementsAre("3 more warning(s) like \"skipping bug-0.json: invalid JSON\" not shown.",
                          "3 more warning(s) like \"Non-canonical lifecycle value 'Done'\" not shown.",
                          "Non-canonical lifecycle value 'Done'"));
  // A count line is logged under the logger whose warnings were held back, not under a general
  // one.
  EXPECT_EQ(cap.records()[10].logger, "tovik.lifecycle");
  EXPECT_EQ(cap.records()[10].level, tlog::Level::Warning);
}

// Repeats that outside callers can cause: a few lines per window, then one count line before the
// next window's first line. The window is read from an injected clock.
TEST(Log, RepeatLimiterWritesAFewLinesPerWindowThenTheirCount) {
  using Clock = std::chrono::steady_clock;
  // Shared between the test and the lambda held by the limiter, so that changing *now here moves
  // the limiter's clock.
  auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
  tlog::RepeatLimiter limiter(2, std::chrono::seconds(60), [now] { return *now; });
  auto& logger = tlog::get_logger("tovik.limited");
  tlog::LogCapture cap(tlog::Level::Info);
  // The first two are written and 3, 4 and 5 are held back.
  for (int i = 1; i <= 5; ++i) limiter.log(logger, tlog::Level::Info, "rejected %d", i);
  *now += std::chrono::seconds(59);
  // At 59 s the window is still open, so this becomes the fourth one held back.
  limiter.log(logger, tlog::Level::Info, "rejected %d", 6);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"rejected 1", "rejected 2"}));
  *now += std::chrono::seconds(1);
  // At exactly 60 s a new window opens. The count line comes first, quotes the first message held
  // back, and takes the level of this call, not that of the info messages it counts.
  limiter.log(logger, tlog::Level::Warning, "rejected %d", 7);
  *now += std::chrono::minutes(5);
  // Nothing was held back in the window before, so no count line precedes this one.
  limiter.log(logger, tlog::Level::Info, "rejected %d", 8);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"INFO tovik.limited: rejected 1", "INFO tovik.limited: rejected 2",
                                                   "WARNING tovik.limited: 4 more like \"rejected 3\" not shown.",
                                                   "WARNING tovik.limited: rejected 7",
                                                   "INFO tovik.limited: rejected 8"}));
  // A level not enabled is not even counted.
  cap.clear();
  // Had these five been counted, three would have been held back and a count line would stand
  // before "loud".
  for (int i = 0; i < 5; ++i) limiter.log(logger, tlog::Level::Debug, "quiet");
  *now += std::chrono::minutes(5);
  limiter.log(logger, tlog::Level::Info, "loud");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"loud"}));
}

TEST(Log, LevelsAreInheritedAlongTheDottedName) {
  tlog::LogCapture cap(tlog::Level::Info);
  auto& parent = tlog::get_logger("tovik.levels");
  auto& child = tlog::get_logger("tovik.levels.deep.child");
  EXPECT_EQ(&child, &tlog::get_logger("tovik.levels.deep.child"));  // one logger per name

  child.debug("hidden: below the root level the capture set");
  // The child has no level of its own, and neither has "tovik.levels.deep", so the search goes up
  // to this one.
  parent.set_level(tlog::Level::Error);
  child.warning("hidden: the parent wants errors only");
  child.error("shown %d", 1);
  tlog::get_logger("tovik.levels.deep").set_level(tlog::Level::Debug);
  child.debug("shown %d", 2);  // the nearer ancestor wins
  // An empty level makes the logger inherit again. Once both are cleared, the child falls back to
  // the Info level of the capture. Loggers live on under their names, so a level left here would
  // affect later users.
  tlog::get_logger("tovik.levels.deep").set_level(std::nullopt);
  parent.set_level(std::nullopt);
  child.info("shown %d", 3);
  EXPECT_THAT(cap.messages(), ElementsAre("shown 1", "shown 2", "shown 3"));
}

TEST(Log, MismatchedArgumentsStillLogOneLine) {
  tlog::LogCapture cap;
  // Two placeholders and one argument: the call does not throw but logs the raw format text with
  // the error appended.
  tlog::get_logger("tovik.x").warning("value %s and %s", "only-one");
  EXPECT_THAT(cap.messages(),
              ElementsAre("value %s and %s [log format error: not enough arguments for format string]"));
}

TEST(Log, StderrLayoutsFollowTheTwoFormats) {
  const std::string bare = stderr_of([] {
    tlog::configure(tlog::Level::Info, tlog::Format::Bare);
    tlog::get_logger("tovik.cli").info("ingested %d doc(s)", 3);
    tlog::get_logger("tovik.cli").debug("not shown");
  });
  EXPECT_EQ(bare, "ingested 3 doc(s)\n");

  const std::string stamped = stderr_of([] {
    tlog::configure(tlog::Level::Info, tlog::Format::Timestamped);
    tlog::get_logger("tovik.mcp_server").warning("Tovik server scope: project=%s", "p");
  });
  // MatchesRegex must match the whole text, so this also rules out a second line.
  EXPECT_THAT(stamped, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} "
                                    "WARNING tovik.mcp_server: Tovik server scope: project=p\n"));
  // The settings made inside the lambdas outlast them, so the tests that follow get a quieter,
  // bare setup.
  tlog::configure(tlog::Level::Warning, tlog::Format::Bare);
}

TEST(Log, ParseLevel) {
  EXPECT_EQ(tlog::parse_level("debug"), tlog::Level::Debug);
  // Surrounding blanks and letter case do not matter, and "warn" is accepted as a short form. An
  // unknown word gives no level rather than a default.
  EXPECT_EQ(tlog::parse_level(" INFO "), tlog::Level::Info);
  EXPECT_EQ(tlog::parse_level("Warn"), tlog::Level::Warning);
  EXPECT_EQ(tlog::parse_level("WARNING"), tlog::Level::Warning);
  EXPECT_EQ(tlog::parse_level("critical"), tlog::Level::Critical);
  EXPECT_EQ(tlog::parse_level("verbose"), std::nullopt);
  EXPECT_EQ(tlog::level_name(tlog::Level::Error), "ERROR");
}

TEST(Log, ConcurrentLoggersLoseNoRecord) {
  tlog::LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Eight threads share three names, for instance threads 0, 3 and 6, so both the lookup of a
      // logger and the logging through it happen concurrently.
      auto& logger = tlog::get_logger("tovik.thread" + std::to_string(t % 3) + ".worker");
      for (int i = 0; i < 500; ++i) logger.info("thread %d item %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(cap.records().size(), 8u * 500u);
}

}  // namespace

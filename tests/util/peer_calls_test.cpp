// The one rule by which calls to a peer are tried again: which failures, how often, after what
// pause, and what ends the tries early.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "tovik/util/peer_calls.h"

namespace tovik::util::peer {
namespace {

using http::ErrorKind;
using Outcome = std::variant<int, ErrorKind>;  // a status answered, or a failure without an answer

std::string text_of(const Outcome& outcome) {
  if (const int* status = std::get_if<int>(&outcome)) return "HTTP " + std::to_string(*status);
  switch (std::get<ErrorKind>(outcome)) {
    case ErrorKind::Timeout: return "time-out";
    case ErrorKind::Unreachable: return "unreachable";
    case ErrorKind::RefusedInsecure: return "refused as insecure";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::Cancelled: return "stopped";
    case ErrorKind::Cut: return "cut off";
    case ErrorKind::Other: return "other";
  }
  return "?";
}

struct Case {
  const char* name;
  std::vector<Outcome> tries;  // what each try meets, in turn
  int sent;                    // tries made
  Outcome ends_with;
};

TEST(PeerCalls, ATryIsSentAgainOnlyAfterATimeOutACutOffAnswerOrABusyService) {
  const std::vector<Case> cases = {
      {"an answer at once", {200}, 1, 200},
      {"busy, then served", {503, 500, 200}, 3, 200},
      {"throttled and timed out to the last try", {429, ErrorKind::Timeout, 408, 503}, 4, 503},
      {"a time-out every time", {ErrorKind::Timeout, ErrorKind::Timeout, ErrorKind::Timeout, ErrorKind::Timeout},
       4, ErrorKind::Timeout},
      {"cut off on the way, then served", {ErrorKind::Cut, 200}, 2, 200},
      {"not found is an answer", {404}, 1, 404},
      {"refused is an answer", {403}, 1, 403},
      {"a service that cannot be reached", {ErrorKind::Unreachable}, 1, ErrorKind::Unreachable},
      {"an answer over its bound", {ErrorKind::TooLarge}, 1, ErrorKind::TooLarge},
      {"stopped", {ErrorKind::Cancelled}, 1, ErrorKind::Cancelled},
  };
  for (const Case& c : cases) {
    int sent = 0;
    std::vector<std::chrono::milliseconds> pauses;
    const Tries tries{.on_retry = [&](const std::string&, std::chrono::milliseconds, int next) {
                        EXPECT_EQ(next, sent + 1) << c.name;
                      },
                      .wait = [&](std::chrono::milliseconds pause) {
                        pauses.push_back(pause);
                        return true;
                      }};
    Outcome ended;
    try {
      const auto answer = tried(
          [&](int attempt) -> http::Response {
            EXPECT_EQ(attempt, sent + 1) << c.name;
            const Outcome& meets = c.tries.at(static_cast<std::size_t>(sent++));
            if (const int* status = std::get_if<int>(&meets)) return {.status = *status};
            throw http::HttpError(std::get<ErrorKind>(meets), text_of(meets));
          },
          tries);
      ended = answer.status;
    } catch (const http::HttpError& e) {
      ended = e.kind();
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(text_of(ended), text_of(c.ends_with)) << c.name;
    // 0.5 s before the second try, doubled before each further one.
    for (std::size_t i = 0; i < pauses.size(); ++i) {
      EXPECT_EQ(pauses[i], FIRST_RETRY_PAUSE * (1 << i)) << c.name;
    }
  }
}

// A download that handed part of itself on, a stop, or the deadline of the work the call is part of
// leaves the last failure standing.
TEST(PeerCalls, NoFurtherTryOnceRepeatingCannotHelpOrTheCallerMustEnd) {
  std::stop_source stopped;
  stopped.request_stop();
  struct Ending {
    const char* name;
    Tries tries;
  };
  const std::vector<Ending> endings = {
      {"part handed on", {.may_repeat = [] { return false; }}},
      {"stopping", {.stop = stopped.get_token()}},
      {"its deadline passed", {.deadline = std::chrono::steady_clock::now()}},
      {"one try allowed", {.attempts = 1}},
      {"a wait that ends the tries", {.wait = [](std::chrono::milliseconds) { return false; }}},
  };
  for (const Ending& e : endings) {
    int sent = 0;
    EXPECT_EQ(tried([&](int) { return http::Response{.status = 503 + 0 * ++sent}; }, e.tries).status, 503) << e.name;
    EXPECT_EQ(sent, 1) << e.name;
    sent = 0;
    EXPECT_THROW(tried([&](int) -> http::Response {
                   ++sent;
                   throw http::HttpError(ErrorKind::Timeout, "no answer");
                 },
                         e.tries),
                 http::HttpError)
        << e.name;
    EXPECT_EQ(sent, 1) << e.name;
  }
  // An error that is not the peer's passes out at once.
  int sent = 0;
  EXPECT_THROW(tried([&](int) -> http::Response {
                 ++sent;
                 throw std::runtime_error("not a transport failure");
               },
                     {}),
               std::runtime_error);
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace tovik::util::peer

#pragma once
// The one rule by which callers make way for one another when what they all share runs short:
// calls waiting for a worker, request bodies in flight, sessions, connections and reply bytes
// waiting to be written. A newcomer that would hold `after` with what it asks gets room from the
// holder that holds the most, and only while that holder, without what it already gives up, still
// holds more than `after`: no one makes way for a caller that would end up holding as much as it,
// so nothing goes back and forth between two callers, and a caller holding nothing finds room
// unless every piece is held by a caller holding no more than one. Of the holder chosen, its piece
// that goes first (newest, least recently used: the resource says) makes way.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik::http_server {

// What the rule is told of the holders of one resource.
class Holdings {
 public:
  virtual ~Holdings() = default;
  // Calls `visit` with each holder and what it holds, what already makes way left out.
  virtual void each(const std::function<void(const std::string& holder, std::size_t holds)>& visit) const = 0;
  // What the `nth` piece `holder` would give up frees (0: the first to go); none when it has no
  // more that may go.
  virtual std::optional<std::size_t> piece(const std::string& holder, std::size_t nth) const = 0;
};

// A piece chosen to make way: the `nth` of `holder`'s, in the order it gives them up.
struct MakingWay {
  std::string holder;
  std::size_t nth = 0;
};

// Chooses what makes way for `newcomer`, who would hold `after` with what it asks, so that at least
// `needed` is freed; none, and nothing chosen, when not enough may go by the rule.
std::optional<std::vector<MakingWay>> choose_who_makes_way(const Holdings& holdings, const std::string& newcomer,
                                                           std::size_t after, std::size_t needed);

}  // namespace tovik::http_server

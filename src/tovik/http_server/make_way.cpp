/*
 * Picks pieces greedily, one a round, from whichever holder currently keeps the most, until enough
 * is freed. It works on its own tally and takes nothing from anyone: the result is only a list of
 * choices.
 */
#include "tovik/http_server/make_way.h"

#include <algorithm>

namespace tovik::http_server {

std::optional<std::vector<MakingWay>> choose_who_makes_way(const Holdings& holdings, const std::string& newcomer,
                                                           std::size_t after, std::size_t needed) {
  struct Standing {
    std::string holder;
    std::size_t keeps = 0;  // what it holds without what is chosen of it
    std::size_t chosen = 0;
    bool spent = false;  // no more pieces that may go
  };
  std::vector<Standing> standings;
  holdings.each([&](const std::string& holder, std::size_t holds) {
    if (holder != newcomer && holds > after) standings.push_back({.holder = holder, .keeps = holds});
  });
  std::vector<MakingWay> chosen;
  for (std::size_t freed = 0; freed < needed;) {
    Standing* most = nullptr;
    std::size_t frees = 0;
    // With after = 1, needed = 2 and one-unit pieces, A (visited first) holding 4 and B 3: A gives
    // piece 0 and keeps 3, then wins the tie with B and gives piece 1.
    for (Standing& standing : standings) {
      if (standing.spent || standing.keeps <= after || (most != nullptr && standing.keeps <= most->keeps)) continue;
      const auto piece = holdings.piece(standing.holder, standing.chosen);
      if (!piece) {
        standing.spent = true;
        continue;
      }
      most = &standing;
      frees = *piece;
    }
    if (most == nullptr) return std::nullopt;
    chosen.push_back({.holder = most->holder, .nth = most->chosen});
    ++most->chosen;
    // Clamped because the count is unsigned: a piece larger than the remaining tally would wrap it
    // to a huge number.
    most->keeps -= std::min(frees, most->keeps);
    freed += frees;
  }
  return chosen;
}

}  // namespace tovik::http_server

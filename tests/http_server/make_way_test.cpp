/*
 * Checks how choose_who_makes_way picks the pieces to give up when a newcomer needs room. Each
 * case builds a Table, an in-memory Holdings, and passes it with the newcomer's name, the amount
 * it would then hold and the amount to free. The answer is a list of holder and piece index in the
 * order chosen, or nothing when the room cannot be found.
 */
#include "tovik/http_server/make_way.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tovik::http_server {
namespace {

// Holders with what they hold in all and the pieces that may go, in the order they go.
struct Held {
  std::size_t holds = 0;
  // Sizes of single pieces; their sum may be less than what is held, as with a holder of 10 that
  // has no piece to give.
  std::vector<std::size_t> pieces;
};

class Table final : public Holdings {
 public:
  explicit Table(std::map<std::string, Held> held) : held_(std::move(held)) {}
  void each(const std::function<void(const std::string&, std::size_t)>& visit) const override {
    for (const auto& [holder, of] : held_) visit(holder, of.holds);
  }
  // Answering nullopt past the last piece is how the chooser learns that a holder has no more to
  // give. The holder must exist, since at() throws for an unknown name.
  std::optional<std::size_t> piece(const std::string& holder, std::size_t nth) const override {
    const auto& pieces = held_.at(holder).pieces;
    if (nth >= pieces.size()) return std::nullopt;
    return pieces[nth];
  }

 private:
  std::map<std::string, Held> held_;
};

Held units(std::size_t count) { return {.holds = count, .pieces = std::vector<std::size_t>(count, 1)}; }

TEST(MakeWay, TheHolderHoldingTheMostMakesWayOnlyForOneThatWouldHoldLess) {
  const struct {
    const char* what;
    std::map<std::string, Held> held;
    std::string newcomer;
    // In the bytes case 12 are needed: "a" gives 5 and 5 and is down to 5, so "b" with 8 now holds
    // the most and gives 4, which makes 14.
    std::size_t after, needed;
    std::optional<std::vector<std::pair<std::string, std::size_t>>> chosen;
  } cases[] = {
      {"a newcomer holding none gets room from the holder holding the most",
       {{"a", units(3)}, {"b", units(2)}}, "c", 1, 1, {{{"a", 0}}}},
      {"no one makes way for a newcomer that would hold as much as it",
       {{"a", units(2)}, {"b", units(2)}}, "c", 2, 1, std::nullopt},
      {"the newcomer never makes way for itself", {{"c", units(4)}}, "c", 1, 1, std::nullopt},
      {"a holder whose pieces may not go is passed over",
       {{"a", {.holds = 10, .pieces = {}}}, {"b", units(3)}}, "c", 1, 1, {{{"b", 0}}}},
      {"bytes come from whoever holds the most without what it gives already",
       {{"a", {.holds = 15, .pieces = {5, 5, 5}}}, {"b", {.holds = 8, .pieces = {4, 4}}}}, "c", 3, 12,
       {{{"a", 0}, {"a", 1}, {"b", 0}}}},
      {"nothing is chosen when not enough may go",
       {{"a", {.holds = 15, .pieces = {5, 5, 5}}}}, "c", 6, 12, std::nullopt},
      {"pieces go back and forth never: one holding one more than the newcomer would gives none",
       {{"a", units(3)}}, "b", 3, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_who_makes_way(Table(c.held), c.newcomer, c.after, c.needed);
    // Stops the test on a mismatch, so the dereference of c.chosen below is reached only when both
    // hold a value.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.what;
    if (!chosen) continue;
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const MakingWay& one : *chosen) got.emplace_back(one.holder, one.nth);
    EXPECT_EQ(got, *c.chosen) << c.what;
  }
}

}  // namespace
}  // namespace tovik::http_server

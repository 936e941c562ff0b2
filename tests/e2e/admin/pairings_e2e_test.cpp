// Two replicas write one project at the same moment, in every pairing of an
// ingest, a rename, a drop, a promotion and the server's ingest_document,
// round after round (real processes started together). One writer holds the
// project at a time, so the two writes take effect one after the other: no
// write that exited 0 is lost, a write refused says so, and a replica started
// beside them, as the writers' own next starts, serves what they published.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/admin/replica_homes.h"

namespace replicas_e2e {
namespace {

enum class Write { Ingest, Rename, Drop, Promote, Server };

const char* name_of(Write write) {
  switch (write) {
    case Write::Ingest: return "ingest";
    case Write::Rename: return "rename";
    case Write::Drop: return "drop";
    case Write::Promote: return "promote";
    case Write::Server: return "server";
  }
  return "?";
}

constexpr int kRounds = 2;


// One write of one round by one home: what it does to project `project` of the round.
struct Writer {
  Write write;
  std::string home;     // "a" or "b"
  std::string project;  // the round's project
  std::string doc() const { return std::string(1, static_cast<char>(std::toupper(name_of(write)[0]))) + "-" + home + "-" + project; }
  std::string renamed() const { return project + "-" + home; }  // a rename's new slug
};

// What a write did: whether it took effect (exited 0, or a call that stored its document).
struct Outcome {
  bool done = false;
  std::string said;
};

// The projects and their specs once `order` took effect, each write that took
// effect applied to what the ones before it left, from `start`; none when a
// write's outcome does not fit that order (one that took effect on a project
// gone, or one refused that nothing kept from taking effect).
std::optional<Specs> model(Specs state, const std::vector<std::pair<Writer, Outcome>>& order) {
  for (const auto& [writer, outcome] : order) {
    const bool there = state.contains(writer.project);
    if (writer.write == Write::Drop && !there) continue;  // dropped already: either answer fits
    if (outcome.done != there) return std::nullopt;
    if (!there) continue;
    switch (writer.write) {
      case Write::Rename:
        state[writer.renamed()] = state[writer.project];
        state.erase(writer.project);
        break;
      case Write::Drop:
        state.erase(writer.project);
        break;
      default:
        state[writer.project].insert(writer.doc());
    }
  }
  return state;
}

// What a home serves of the round's projects.
Specs of_round(const Specs& held, const std::string& project) {
  Specs round;
  for (const auto& [slug, ids] : held) {
    if (slug == project || slug.starts_with(project + "-")) round[slug] = ids;
  }
  return round;
}

class Pairings : public ::testing::TestWithParam<std::pair<Write, Write>> {};

// The two writes of one round, started together; what each did.
std::vector<Outcome> write_at_once(const Replicas& r, const std::vector<Writer>& writers) {
  std::vector<Outcome> outcomes(writers.size());
  std::vector<std::jthread> running;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    running.emplace_back([&r, &w = writers[i], &outcome = outcomes[i]] {
      RunResult done{};
      switch (w.write) {
        case Write::Ingest:
          done = r.ingest(w.home, w.project, r.specs_folder(w.doc(), {w.doc()}));
          break;
        case Write::Rename:
          done = r.admin(w.home, {"rename-project", w.project, w.renamed()});
          break;
        case Write::Drop:
          done = r.admin(w.home, {"drop-project", w.project});
          break;
        case Write::Promote:
          done = r.admin(w.home, {"promote-memory"}, {{"TOVIK_PROJECT", w.project}});
          break;
        case Write::Server: {
          const auto result = r.server_ingest(w.home, w.project, w.doc());
          outcome = {result.contains("ingested") && result.value("snapshot", false), result.dump()};
          return;
        }
      }
      // A promotion that found nothing of its project to promote did not take effect.
      const bool promoted = w.write != Write::Promote || done.out.find("Promoted 1 pending") != std::string::npos;
      outcome = {done.status == 0 && promoted, done.err};
    });
  }
  running.clear();
  return outcomes;
}

TEST_P(Pairings, TwoReplicasWritingOneProjectLoseNoWrite) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  Replicas r;
  const auto [first, second] = GetParam();
  // Each round's project, published by a and restored by b.
  const auto project_of = [](int round) { return "p" + std::to_string(round); };
  for (int round = 1; round <= kRounds; ++round) r.ingested("a", project_of(round), {"BASE-" + project_of(round)});
  r.booted("b", "p1");

  // Round after round, a and b write the round's project at the same moment;
  // the two writes leave what one order of them leaves.
  std::vector<std::vector<std::optional<Specs>>> fits(kRounds);
  std::vector<std::string> said(kRounds);
  for (int round = 1; round <= kRounds; ++round) {
    const std::string project = project_of(round);
    const std::vector<Writer> writers = {{first, "a", project}, {second, "b", project}};
    for (const auto& writer : writers) {
      if (writer.write == Write::Promote) r.stage_proposal(writer.home, project, writer.doc());
    }
    const auto outcomes = write_at_once(r, writers);
    const Specs start = {{project, {"BASE-" + project}}};
    fits[round - 1] = {model(start, {{writers[0], outcomes[0]}, {writers[1], outcomes[1]}}),
                       model(start, {{writers[1], outcomes[1]}, {writers[0], outcomes[0]}})};
    for (std::size_t i = 0; i < writers.size(); ++i) {
      said[round - 1] += std::string(name_of(writers[i].write)) + " on " + writers[i].home + " (" +
                         (outcomes[i].done ? "done" : "not done") + "):\n" + outcomes[i].said + "\n";
    }
  }

  // A replica started beside them serves what they published, and so do their own next starts
  // where a project went away under its name (each start restores every project, so it is where
  // a rename or a drop would come undone).
  std::vector<std::string> homes = {"c"};
  for (const Write write : {first, second}) {
    if ((write == Write::Rename || write == Write::Drop) && homes.size() == 1) homes = {"c", "a", "b"};
  }
  for (const auto& home : homes) r.booted(home, "p1");
  for (const auto& home : homes) {
    const Specs held = r.specs(home);
    for (int round = 1; round <= kRounds; ++round) {
      const Specs served = of_round(held, project_of(round));
      const auto& fit = fits[round - 1];
      EXPECT_TRUE(served == fit[0] || served == fit[1])
          << home << " serves " << text_of(served) << " after round " << round << "\n" << said[round - 1];
    }
  }
}

std::vector<std::pair<Write, Write>> every_pairing() {
  const std::vector<Write> writes = {Write::Ingest, Write::Rename, Write::Drop, Write::Promote, Write::Server};
  std::vector<std::pair<Write, Write>> pairings;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    for (std::size_t j = i; j < writes.size(); ++j) pairings.emplace_back(writes[i], writes[j]);
  }
  return pairings;
}

INSTANTIATE_TEST_SUITE_P(Replicas, Pairings, ::testing::ValuesIn(every_pairing()),
                         [](const auto& info) {
                           return std::string(name_of(info.param.first)) + "_" + name_of(info.param.second);
                         });

}  // namespace
}  // namespace replicas_e2e

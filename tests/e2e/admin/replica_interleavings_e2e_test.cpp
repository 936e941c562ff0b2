// Replicas acting between another process's reads: a server session that outlives its project's
// drop and registration anew, and a registry copy left behind by a publish killed half-way.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <utility>

#include "e2e/admin/replica_homes.h"
#include "support/storage_relay.h"

namespace replicas_e2e {
namespace {

using Relayed = tovik::testing::StorageRelay;

#define SKIP_WITHOUT_AZURITE() \
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)"

bool is_writers_blob_of(const Relayed::Request& request, const std::string& project) {
  const std::string writers = "/_project-writers/" + project;
  const auto at = request.target.find(writers);
  return at != std::string::npos && request.target.find(writers + "-") == std::string::npos &&
         (at + writers.size() == request.target.size() || request.target[at + writers.size()] == '?');
}

// Replica a serves p2 (id 002) in a long session. Between two of its calls replica b drops p2,
// and a's own commands take that drop, make p3 (which takes the free id 002) and p2 anew. The session's
// next write of p2 goes to p2 as the registry now lists it, or is refused: never to p3; the one
// after it goes to p2.
// Without p3, p2 made anew takes its old id again, over tables made anew.
class ServerSession : public ::testing::TestWithParam<bool> {};

TEST_P(ServerSession, WritesItsProjectAsRegisteredNowNotTheOneDroppedUnderIt) {
  SKIP_WITHOUT_AZURITE();
  const bool id_given_to_p3 = GetParam();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "p1", {"P1-1"});
  r.ingested("a", "p2", {"OLD-1"});
  r.booted("b", "p2");

  bool released = false, acted = false;
  std::string between;
  relay.set_rule([&](const Relayed::Request& request) {
    if (is_writers_blob_of(request, "p2") && request.lease_action == "release") released = true;
    if (!acted && released && is_writers_blob_of(request, "p2") && request.lease_action == "acquire") {
      acted = true;
      const auto dropped = r.admin("b", {"drop-project", "p2"});
      between += "b drop-project p2: " + std::to_string(dropped.status) + "\n" + dropped.err;
      // a takes the drop (refused), gives the free id to p3, then registers p2 anew.
      for (const auto& [project, id] : {std::pair{"p2", "NEW-1"}, {"p3", "P3-1"}, {"p2", "NEW-1"}}) {
        if (!id_given_to_p3 && std::string(project) == "p3") continue;
        const auto run = r.ingest("a", project, r.specs_folder(std::string("a-") + project, {id}));
        between += std::string("a ingest ") + project + ": " + std::to_string(run.status) + "\n" + run.err;
      }
    }
    return Relayed::Action::Relay;
  });
  auto argv = Replicas::server_argv("p2");
  const auto served = r.run("a", argv, {{"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}},
                            tovik::testing::stdio_session_input({Replicas::ingest_document("D-1"),
                                                                 Replicas::ingest_document("D-2"),
                                                                 Replicas::ingest_document("D-3")}));
  relay.set_rule({});
  ASSERT_TRUE(acted) << served.err;
  ASSERT_EQ(served.status, 0) << served.err;
  const auto replies = tovik::testing::stdio_session_results(served.out, 3);
  ASSERT_FALSE(replies[0].contains("error")) << replies[0].dump();
  // The next call opens p2 as it is registered now.
  ASSERT_FALSE(replies[2].contains("error")) << replies[2].dump();

  const auto registry = tovik::config::open_registry(r.store("a"));
  ASSERT_TRUE(registry.get("p2") && (!id_given_to_p3 || registry.get("p3"))) << between;
  const auto here = r.specs("a");
  if (id_given_to_p3) {
    EXPECT_FALSE(here.at("p3").contains("D-2")) << "p2's write landed in p3: " << replies[1].dump() << "\n" << between;
  }
  r.booted("fresh", "p1");
  const auto fresh = r.specs("fresh");
  if (id_given_to_p3) {
    EXPECT_FALSE(fresh.at("p3").contains("D-2")) << between;
  }
  EXPECT_TRUE(fresh.at("p2").contains("D-3")) << replies[2].dump() << "\n" << between;
  for (const auto& [slug, ids] : fresh) {
    if (slug != "p2") {
      EXPECT_FALSE(ids.contains("D-3")) << slug;
    }
  }
  if (!replies[1].contains("error")) {
    EXPECT_TRUE(fresh.at("p2").contains("D-2")) << "a write of p2 that succeeded is not served: " << replies[1].dump()
                                                 << "\n" << between << served.err;
  }
}

INSTANTIATE_TEST_SUITE_P(ReplicaInterleavings, ServerSession, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IdGivenToAnotherProject" : "IdTakenAgain"; });

// Replica a's registration of p1/qa is killed after the pair's own registry copy went out and
// before p1/dev's did. b starts from p1/qa's copy, then writes p1/qa and p1/dev: each write that
// exits 0 is served, and b takes no drop of qa that nobody made.
TEST(ReplicaInterleavings, ARegistryCopyLeftBehindByAKilledPublishIsNoDrop) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "p1", {"S-1"});
  relay.set_rule([](const Relayed::Request& request) {
    return request.method == "PUT" && request.target.find("/p1/dev/zones/meta/") != std::string::npos
               ? Relayed::Action::Hold
               : Relayed::Action::Relay;
  });
  const bool killed = r.killed_at_hold(
      relay, "a",
      {Replicas::program("tovik-ingest"), "specs", "--path", r.specs_folder("a-qa", {"S-2"}), "--project", "p1", "--env",
       "qa"});
  relay.set_rule({});
  ASSERT_TRUE(killed);
  r.leases_run_out();
  r.booted("b", "p1", {{"TOVIK_ENVIRONMENT", "qa"}});
  const auto qa = r.ingest("b", "p1", r.specs_folder("b-qa", {"S-3"}), {}, {"--env", "qa"});
  ASSERT_EQ(qa.status, 0) << qa.err;
  const auto dev = r.ingest("b", "p1", r.specs_folder("b-dev", {"S-4"}), {}, {"--env", "dev"});
  ASSERT_EQ(dev.status, 0) << dev.err;
  EXPECT_EQ(dev.err.find("was dropped by another replica"), std::string::npos) << dev.err;
  r.booted("fresh", "p1");
  const auto record = tovik::config::open_registry(r.store("fresh")).get("p1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->lists_environment("qa"));
  tovik::stores::LanceStore table(r.store("fresh"), record->id + "_qa_specs", tovik::stores::open_only);
  const auto ids = table.doc_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "S-3"), ids.end());
}

}  // namespace
}  // namespace replicas_e2e

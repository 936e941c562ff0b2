#include "tovik/config/project_holds.h"

#include "support/temp_dir.h"
#include "support/time_bounds.h"
#include "tovik/config/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace config = tovik::config;
using tovik::testing::TempDir;

namespace project_holds_test {
namespace {

using namespace std::chrono_literals;

config::ProjectRecord registered(const TempDir& dir, const std::string& slug) {
  auto registry = config::open_registry(dir.path());
  registry.ensure(slug);
  registry.save();
  return registry.get(slug).value();
}

void drop(const TempDir& dir, const std::string& slug) {
  auto registry = config::open_registry(dir.path());
  registry.drop(slug);
  registry.save();
}

template <class F>
std::string refusal(F&& action) {
  try {
    action();
  } catch (const config::RegistryError& error) {
    return error.what();
  }
  return "";
}

// A write acts on the project it was decided for: renamed it is the same project; dropped, or its
// id given to the next project registered, it is gone.
TEST(ProjectHolds, AWriteFindsTheIdentityItWasDecidedForOrNothingIsWritten) {
  struct Case {
    const char* name;
    void (*change)(const TempDir&);
    bool gone;
  };
  const Case cases[] = {
      {"unchanged", [](const TempDir&) {}, false},
      {"renamed", [](const TempDir& dir) {
         auto registry = config::open_registry(dir.path());
         registry.rename("p1", "p4");
         registry.save();
       }, false},
      {"dropped", [](const TempDir& dir) { drop(dir, "p1"); }, true},
      {"dropped, its id taken", [](const TempDir& dir) {
         drop(dir, "p1");
         EXPECT_EQ(registered(dir, "p3").id, "001");
       }, true},
      {"dropped and made anew under its name", [](const TempDir& dir) {
         drop(dir, "p1");
         registered(dir, "p1");
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto decided = registered(dir, "p1");
    c.change(dir);
    std::shared_ptr<void> held;
    const std::string refused = refusal([&] { held = config::hold_for_write(dir.path(), decided); });
    if (c.gone) {
      EXPECT_EQ(refused, "project 'p1' (id 001) is no longer registered: it was dropped while this write was under "
                         "way; nothing was written");
    } else {
      EXPECT_EQ(refused, "");
      EXPECT_NE(held, nullptr);
    }
  }
}

// Writes of a project share it; a drop waits for them, and writes for a drop, each a bounded time.
TEST(ProjectHolds, ADropAndTheWritesOfItsProjectWaitForEachOtherBoundedly) {
  const TempDir dir;
  const auto p1 = registered(dir, "p1");
  const auto p2 = registered(dir, "p2");
  {
    const auto first = config::hold_for_write(dir.path(), p1);
    const auto second = config::hold_for_write(dir.path(), p1, 0ms);
    EXPECT_EQ(refusal([&] { config::hold_for_drop(dir.path(), p1, 20ms); }),
              "a write of project 'p1' did not end within 20 ms; nothing was dropped \u2014 run it again");
    // Another project is not held back.
    EXPECT_EQ(refusal([&] { config::hold_for_drop(dir.path(), p2, 0ms); }), "");
  }
  const auto dropping = config::hold_for_drop(dir.path(), p1, 0ms);
  EXPECT_EQ(refusal([&] { config::hold_for_write(dir.path(), p1, 20ms); }),
            "project 'p1' is being dropped by another command (20 ms waited); nothing was written");
  EXPECT_EQ(refusal([&] { config::hold_for_drop(dir.path(), p1, 20ms); }),
            "another drop of project 'p1' did not end within 20 ms; nothing was dropped \u2014 run it again");
}

// Writes that overlap without a gap (each ends only once the next one has begun) hold their project
// for as long as they keep coming; a drop still gets in within its bound, as the writes that come
// while it waits wait for it.
TEST(ProjectHolds, ADropGetsInWhileOverlappingWritesKeepComing) {
  using tovik::testing::scaled;
  using tovik::testing::wait_until;
  const TempDir dir;
  const auto p1 = registered(dir, "p1");
  std::atomic<int> begun{0};
  std::atomic<bool> dropped{false};
  const auto write_after_write = [&] {
    while (!dropped) {
      const auto held = config::hold_for_write(dir.path(), p1, scaled(60s));
      const int mine = ++begun;
      // One that cannot begin (a drop holds it back) ends this one after a while.
      wait_until([&] { return begun > mine || dropped; }, 500ms, 1ms);
    }
  };
  std::thread first(write_after_write);
  std::thread second(write_after_write);
  EXPECT_TRUE(wait_until([&] { return begun >= 4; }, 10s)) << "the writes did not overlap";
  const std::string refused = refusal([&] { config::hold_for_drop(dir.path(), p1, scaled(10s)); });
  dropped = true;
  first.join();
  second.join();
  EXPECT_EQ(refused, "") << "a drop was kept out by writes that kept coming";
}

}  // namespace
}  // namespace project_holds_test

#include "tovik/config/project_holds.h"

#include <algorithm>
#include <optional>

#include "tovik/config/registry_merge.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"

namespace tovik::config {
namespace {

// The lock of the writes of the project holding `id` here: one per id, as an id is what a drop frees.
std::filesystem::path project_lock(const std::filesystem::path& persist_dir, const std::string& id) {
  return persist_dir / ("project-" + id + ".writes");
}

// The turn of a drop of the project holding `id`: a write passes it on its way to the writes' lock.
std::filesystem::path drop_turn(const std::filesystem::path& persist_dir, const std::string& id) {
  return persist_dir / ("project-" + id + ".drop");
}

// The time left before `deadline` (none once it passed).
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
}

std::string seconds_of(std::chrono::milliseconds patience) {
  if (patience < std::chrono::seconds(1)) return std::to_string(patience.count()) + " ms";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) + " s";
}

}  // namespace

ProjectGone::ProjectGone(const ProjectRecord& decided)
    : RegistryError("project " + util::text::py_repr(decided.slug) + " (id " + decided.id +
                    ") is no longer registered: it was dropped while this write was under way; nothing was written"),
      slug_(decided.slug) {}

std::shared_ptr<void> hold_for_write(const std::filesystem::path& persist_dir, const ProjectRecord& decided,
                                     std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::shared_ptr<util::fs::FileLock> held;
  try {
    // Passed, not kept: a drop holds it while it waits for the writes under way.
    const util::fs::FileLock turn(drop_turn(persist_dir, decided.id), patience, util::fs::LockMode::Shared);
    // The test seam of a write holding a drop's turn shared (util/test_pause.h).
    util::pause_at("TOVIK_TEST_WRITE_PAUSE", "write turn of " + decided.slug);
    held = std::make_shared<util::fs::FileLock>(project_lock(persist_dir, decided.id), left_until(deadline),
                                                util::fs::LockMode::Shared);
  } catch (const util::fs::LockTimeout&) {
    throw RegistryError("project " + util::text::py_repr(decided.slug) + " is being dropped by another command (" +
                        seconds_of(patience) + " waited); nothing was written");
  }
  const auto listed = open_registry(persist_dir).projects();
  if (std::none_of(listed.begin(), listed.end(),
                   [&](const ProjectRecord& now) { return same_in_history(decided, now); })) {
    throw ProjectGone(decided);
  }
  // The test seam of a write holding its project (util/test_pause.h).
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "write of " + decided.slug + " held");
  return held;
}

util::WriteGate write_gate(const std::filesystem::path& persist_dir, const ProjectRecord& decided) {
  return [persist_dir, decided] { return hold_for_write(persist_dir, decided); };
}

DropHold hold_for_drop(const std::filesystem::path& persist_dir, const ProjectRecord& record,
                       std::chrono::milliseconds patience) {
  // The test seam of a drop decided and not yet holding its project (util/test_pause.h).
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "drop of " + record.slug);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::optional<util::fs::FileLock> turn;
  try {
    // Its turn first, so that no write begins while it waits for those under way.
    turn.emplace(drop_turn(persist_dir, record.id), patience);
  } catch (const util::fs::LockTimeout&) {
    throw RegistryError("another drop of project " + util::text::py_repr(record.slug) + " did not end within " +
                        seconds_of(patience) + "; nothing was dropped \u2014 run it again");
  }
  // The test seams of a drop holding its turn exclusive, and of one waiting for a write under way.
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "drop turn of " + record.slug);
  std::optional<util::fs::FileLock> writes = util::fs::FileLock::try_lock(project_lock(persist_dir, record.id));
  try {
    if (!writes) {
      util::pause_at("TOVIK_TEST_WRITE_PAUSE", "drop of " + record.slug + " waits for a write");
      writes.emplace(project_lock(persist_dir, record.id), left_until(deadline));
    }
  } catch (const util::fs::LockTimeout&) {
    throw RegistryError("a write of project " + util::text::py_repr(record.slug) + " did not end within " +
                        seconds_of(patience) + "; nothing was dropped \u2014 run it again");
  }
  return DropHold{std::move(*turn), std::move(*writes)};
}

void require_registered_for_drop(const std::filesystem::path& persist_dir, const ProjectRecord& decided) {
  const auto now = open_registry(persist_dir).get(decided.slug);
  if (now && same_in_history(decided, *now)) return;
  throw RegistryError("project " + util::text::py_repr(decided.slug) + " (id " + decided.id +
                      ") was dropped, renamed or registered anew by another command while this drop waited for it; "
                      "nothing was dropped");
}

}  // namespace tovik::config

#include "tovik/config/project_holds.h"

#include <algorithm>

#include "tovik/config/registry_merge.h"
#include "tovik/util/text.h"

namespace tovik::config {
namespace {

// The lock of the writes of the project holding `id` here: one per id, as an id is what a drop frees.
std::filesystem::path project_lock(const std::filesystem::path& persist_dir, const std::string& id) {
  return persist_dir / ("project-" + id + ".writes");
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
  std::shared_ptr<util::fs::FileLock> held;
  try {
    held = std::make_shared<util::fs::FileLock>(project_lock(persist_dir, decided.id), patience,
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
  return held;
}

std::function<std::shared_ptr<void>()> write_gate(const std::filesystem::path& persist_dir,
                                                  const ProjectRecord& decided) {
  return [persist_dir, decided] { return hold_for_write(persist_dir, decided); };
}

util::fs::FileLock hold_for_drop(const std::filesystem::path& persist_dir, const ProjectRecord& record,
                                 std::chrono::milliseconds patience) {
  try {
    return util::fs::FileLock(project_lock(persist_dir, record.id), patience);
  } catch (const util::fs::LockTimeout&) {
    throw RegistryError("a write of project " + util::text::py_repr(record.slug) + " did not end within " +
                        seconds_of(patience) + "; nothing was dropped \u2014 run it again");
  }
}

}  // namespace tovik::config

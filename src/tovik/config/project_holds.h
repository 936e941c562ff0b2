#pragma once
// What keeps a project, by its identity, from going while a write of it runs, in this process or
// another. Tables are named by the project's id, and a dropped project's id goes to the next
// project registered: so each write of a project's store holds the project's lock shared and,
// under it, finds the identity it was decided for still registered (a rename keeps it), and a drop
// holds the lock exclusive from the removal of the project's tables to the registry's save. A
// drop thus never frees an id a write is writing under, and a write decided before a drop writes
// nothing, rather than into the project that took the id. Every wait is bounded.
//
// A drop waiting for the writes under way keeps new ones from beginning: before its lock a write
// passes a second one, the drop's turn, which a drop holds exclusive while it waits and drops, so
// writes that keep coming and overlapping cannot keep a drop out. A write therefore never asks for
// its project's hold while it holds it already: a drop waiting in between would keep it out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tovik/config/registry.h"
#include "tovik/util/fs.h"
#include "tovik/util/write_gate.h"

namespace tovik::config {

// A write's project is no longer registered as the project the write was decided for (dropped, its
// id free or another project's now); nothing of the write was done.
class ProjectGone : public RegistryError {
 public:
  explicit ProjectGone(const ProjectRecord& decided);
  // The slug the write was decided for.
  const std::string& slug() const { return slug_; }

 private:
  std::string slug_;
};

// How long a write waits for a drop of its project under way, and a drop for the writes under way.
inline constexpr std::chrono::seconds PROJECT_HOLD_PATIENCE{120};

// Held while one write of `decided`'s store runs. Throws ProjectGone when the registry no longer
// lists that identity, and RegistryError when a drop kept the project past `patience`.
std::shared_ptr<void> hold_for_write(const std::filesystem::path& persist_dir, const ProjectRecord& decided,
                                     std::chrono::milliseconds patience = PROJECT_HOLD_PATIENCE);

// What a store of `decided`'s (its tables, its graph) asks before each write: hold_for_write.
util::WriteGate write_gate(const std::filesystem::path& persist_dir, const ProjectRecord& decided);

// A drop's hold of its project: its turn, then the writes' lock, both exclusive.
struct DropHold {
  util::fs::FileLock turn;
  util::fs::FileLock writes;
};

// Held by a drop of `record` (or of one of its environments) from the removal of its tables to the
// registry's save. Throws RegistryError, saying nothing was dropped, when writes kept it past `patience`.
// Throws RegistryError, saying nothing was dropped, when the registry no longer lists `decided` under
// its slug as the project it is: dropped, renamed or made anew by another command while a drop of it
// waited for its hold, what its id names now is not the drop's to remove. Asked under the hold.
void require_registered_for_drop(const std::filesystem::path& persist_dir, const ProjectRecord& decided);

DropHold hold_for_drop(const std::filesystem::path& persist_dir, const ProjectRecord& record,
                                 std::chrono::milliseconds patience = PROJECT_HOLD_PATIENCE);

}  // namespace tovik::config

#pragma once
// The check that keeps a mistyped or emptied source folder from wiping an
// axis: a run that would remove every document of the axis, more than
// FULL_WARN_THRESHOLD of them, or any read from another folder than the run's,
// removes nothing unless --yes confirms it. Every document the run would remove
// counts, whether its file is gone, gives another id or gives nothing now.

#include <cstddef>
#include <filesystem>
#include <string>

namespace tovik::cli {

struct PlannedRemoval {
  std::string label{};             // "specs", "bugs", "devops", "code"
  std::filesystem::path folder{};  // the source folder the run read
  std::string setting{};           // the variable that names the default folder
  std::size_t files_found = 0;     // ingestable files in the folder now
  std::size_t removing = 0;        // documents the run would remove, whatever the reason
  bool every_document = false;     // they are every document the axis holds
  // Of them, those whose files are still there but give another id or no document now; the files
  // of the others are gone.
  std::size_t files_there = 0;
  // Whether a file's id comes from its content, so a file still there may give another one now
  // (not code, whose ids are its files' paths).
  bool ids_from_content = true;
  // The folder the axis's documents were read from, when it is another one than `folder`: the run
  // reads a new source, and removing what the old one gave needs --yes whatever the count.
  std::filesystem::path ingested_from{};
  bool yes = false;
  bool yes_accepted = true;  // false under `all`, which has no --yes
};

// True when the run may remove what it planned. Otherwise logs one error that
// names the folder, the count and how to confirm, and returns false; the
// caller then ends with unconfirmed_status() before anything is deleted.
bool removal_confirmed(const PlannedRemoval& removal);

// The status of a run that stopped for a --yes it did not get: 1, or in the
// child of a sync (sources::UNATTENDED_VARIABLE set) EXIT_AWAITS_CONFIRMATION,
// so that the sync tells it from a failure that trying again may mend.
int unconfirmed_status();

}  // namespace tovik::cli

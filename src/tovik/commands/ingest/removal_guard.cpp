/*
 * Decides whether a planned removal of documents may go ahead without a person's consent.
 * removal_confirmed only judges and logs; it deletes nothing. Its checks run from the most
 * specific cause to the plain size limit, and the first match words the refusal, so their order
 * matters. After a refusal, unconfirmed_status gives the exit status that suits an attended or
 * unattended run.
 */
#include "tovik/commands/ingest/removal_guard.h"

#include <algorithm>
#include <string>

#include "tovik/commands/ingest/scope.h"
#include "tovik/sources/sync.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace tovik::cli {

bool removal_confirmed(const PlannedRemoval& removal) {
  // --yes overrides every check below. A removal of nothing passes too, even when the folder holds
  // no ingestable file.
  if (removal.yes || removal.removing == 0) return true;
  const auto limit = static_cast<std::size_t>(FULL_WARN_THRESHOLD);
  // A sync's child reads its folder through a descriptor; the person needs its name.
  const std::filesystem::path folder = util::fs::shown_path(removal.folder);
  // Where the running command takes no --yes itself, the advice names the single-axis command that
  // does.
  const std::string confirm = removal.yes_accepted
                                  ? std::string("re-run with --yes")
                                  : "run `tovik-ingest " + removal.label + "` with the same options and --yes";
  // Refused whatever the number, even for one document: an empty or wrong folder looks just like a
  // folder whose files were all deleted.
  if (removal.files_found == 0) {
    logger().error(
        "Refusing to remove all %d %s document(s): no ingestable file under %s. Nothing was removed. Check the folder "
        "(--path, or %s); if the documents really are gone, %s to remove them.",
        removal.removing, removal.label, folder, removal.setting, confirm);
    return false;
  }
  // Also independent of the limit, so a small axis of, say, three documents cannot be emptied
  // unnoticed.
  if (removal.every_document) {
    logger().error(
        "Refusing to remove all %d %s document(s) the axis holds: under %s each one's file is gone, now gives "
        "another id (a front matter that no longer parses gives its file's path for an id) or gives no document. "
        "Nothing was removed. Check the files (--path, or %s); if the documents really are to go, %s to remove "
        "them.",
        removal.removing, removal.label, folder, removal.setting, confirm);
    return false;
  }
  // Compares the paths as written, not the identity of the folders. Equal paths therefore mean
  // that another folder now stands at the pinned place.
  if (!removal.ingested_from.empty() && removal.ingested_from == folder) {
    // The pinned path named anew (made again, replaced, mounted over): what the folder pinned there
    // before gave and the one there now does not give goes only once confirmed.
    logger().error(
        "Refusing to remove %d %s document(s) of files that the folder pinned at %s before held and the folder "
        "there now does not: nothing was removed, and the run does not pin the folder there now until it is "
        "confirmed. If the %s axis is to follow the folder as it is now, %s to remove them.",
        removal.removing, removal.label, folder, removal.label, confirm);
    return false;
  }
  // Only a differing path gets this far, so the documents came from another folder; again one
  // document is enough to refuse.
  if (!removal.ingested_from.empty()) {
    const std::string other = removal.ingested_from.string();
    logger().error(
        "Refusing to remove %d %s document(s) ingested from %s: this run reads another folder, %s. Nothing was "
        "removed. If the %s axis is to follow the new folder, %s to remove them.",
        removal.removing, removal.label, other, folder, removal.label, confirm);
    return false;
  }
  // The comparison is strict: removing exactly FULL_WARN_THRESHOLD documents passes.
  if (removal.removing > limit && removal.files_there == 0) {
    logger().error(
        "Refusing to remove %d %s document(s) (more than %d) whose files are gone from %s. Nothing was removed. "
        "Check the folder (--path, or %s); if the documents really are gone, %s to remove them.",
        removal.removing, removal.label, limit, folder, removal.setting, confirm);
    return false;
  }
  if (removal.removing > limit) {
    // The min keeps the unsigned subtraction from wrapping. Removing 120 with 30 files there gives
    // 90 gone; with 130 there it gives 0, which selects the wording that all files are present.
    const std::size_t gone = removal.removing - std::min(removal.files_there, removal.removing);
    const std::string give = removal.ids_from_content ? "give another id (a front matter that no longer parses "
                                                        "gives its file's path for an id) or no document"
                                                      : "give no document";
    const std::string why = gone == 0 ? "their files are all there but " + give + " now"
                                      : "the files of " + std::to_string(gone) + " are gone, those of the other " +
                                            std::to_string(removal.files_there) + " are there but " + give + " now";
    logger().error(
        "Refusing to remove %d %s document(s) (more than %d) read from %s: %s. Nothing was removed. Check the files "
        "(--path, or %s); if the documents really are to go, %s to remove them.",
        removal.removing, removal.label, limit, folder, why, removal.setting, confirm);
    return false;
  }
  // What remains is a removal within the limit that leaves the axis some documents and has no
  // earlier folder to report.
  return true;
}

// The separate status lets whatever started an unattended run tell a wait for confirmation from an
// ordinary failure.
int unconfirmed_status() {
  return util::env::get(sources::UNATTENDED_VARIABLE) ? sources::EXIT_AWAITS_CONFIRMATION : 1;
}

}  // namespace tovik::cli

/*
 * Takes the blob lease that keeps two writers from working on the same project, or the same
 * whole-mode environment, at once. A caller gets its client from writers_blob() and hands it to
 * lease_project(), which makes the lease blob if needed and returns the held lease for the caller
 * to own. Storage errors caught on the way become WriteRefused, with separate wording for a busy
 * writer and for storage that failed.
 */
#include "tovik/snapshot/project_lease.h"

#include <exception>

#include "tovik/azure/errors.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/util/text.h"

namespace tovik::snapshot::detail {
namespace {

std::string who(const SnapshotConfig& cfg, std::string_view slug) {
  if (cfg.mode == "whole") return "the store archive of environment " + util::text::py_repr(cfg.env);
  return "project " + util::text::py_repr(std::string(slug));
}

[[noreturn]] void refuse_unreachable(const SnapshotConfig& cfg, std::string_view slug, const std::string& why) {
  throw WriteRefused("cannot take the write lease of " + who(cfg, slug) + " in blob storage (" + why +
                     "); nothing was written here, as no other replica could be kept from writing it meanwhile");
}

}  // namespace

Blob writers_blob(const SnapshotConfig& cfg, std::string_view slug) {
  try {
    return Blob(cfg);
  } catch (const std::exception& e) {
    refuse_unreachable(cfg, slug, e.what());
  }
}

std::string project_lease_blob(const SnapshotConfig& cfg, std::string_view slug) {
  if (cfg.mode == "whole") return "_whole-writers/" + cfg.env;
  // With fixed prefix "team", slug "acme" gives "team/_project-writers/acme"; with a prefix per
  // pair it gives "_project-writers/acme", so acme's environments meet on one blob.
  const std::string root = prefix_per_pair() || cfg.prefix.empty() ? std::string() : cfg.prefix + "/";
  return root + "_project-writers/" + std::string(slug);
}

std::unique_ptr<azure::HeldLease> lease_project(const Blob& blob, const SnapshotConfig& cfg, std::string_view slug,
                                                bool wait) {
  const std::string name = project_lease_blob(cfg, slug);
  azure::LeaseTiming timing = blob.lease_timing();
  // Zero patience also shows in the refusal below, which then says "within 0 s".
  if (!wait) timing.patience = std::chrono::seconds(0);
  try {
    if (!blob.properties(name)) {
      try {
        // The condition lets one of several racing creators succeed; the losers fall through and
        // compete for the lease itself.
        blob.put(name, "", {}, azure::WriteCondition::absent());
      } catch (const azure::BlobConditionFailed&) {
        // Another writer made it first.
      } catch (const azure::BlobLeaseRefused&) {
        // And holds it already.
      }
    }
    // The callback refers to this call's locals, so it must not run after the function returns.
    return std::make_unique<azure::HeldLease>(blob.container(), name, timing, [&] {
      logger().info("snapshot: %s is being written by another writer (a run in this or another replica) \u2014 "
                    "waiting for it (up to %d s).",
                    who(cfg, slug), timing.patience.count());
    });
  } catch (const azure::BlobLeaseRefused&) {
    throw WriteRefused(who(cfg, slug) + " is being written by another writer (a run in this or another replica), "
                       "which did not let it go within " + std::to_string(timing.patience.count()) +
                       " s; nothing was written here \u2014 run it again once that writer is done");
  } catch (const std::exception& e) {
    // Also reached when looking up or creating the blob failed, before any lease was tried.
    refuse_unreachable(cfg, slug, e.what());
  }
}

}  // namespace tovik::snapshot::detail

#pragma once
// The lease that makes one writer at a time the writer of a project, in this
// process, another process or another replica (internal to the snapshot
// layer; project_write.h holds it for the writers). In zone mode it is the
// lease of "_project-writers/<slug>", beside the id reservations (at the root
// of the container when every pair has a prefix of its own, under the fixed
// prefix otherwise); all environments of a project share it. In whole mode
// every project of an environment lies in one archive, so its writers share
// the lease of "_whole-writers/<env>". The blob is empty and made when missing.

#include <memory>
#include <string>
#include <string_view>

#include "tovik/azure/blob_lease.h"
#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/config.h"

namespace tovik::snapshot::detail {

// The blob leased for the writers of `slug` (of every project in whole mode).
std::string project_lease_blob(const SnapshotConfig& cfg, std::string_view slug);

// The blob client a writer of `slug` takes its lease with. Throws
// WriteRefused, saying nothing was written, when it cannot be made.
Blob writers_blob(const SnapshotConfig& cfg, std::string_view slug);

// Takes the lease for `slug`: while another writer holds it, says so once and
// waits for it, cfg.lease_patience at most (not at all unless `wait`).
// Throws WriteRefused when the other writer kept it, or when blob storage
// cannot be reached.
std::unique_ptr<azure::HeldLease> lease_project(const Blob& blob, const SnapshotConfig& cfg, std::string_view slug,
                                                bool wait = true);

}  // namespace tovik::snapshot::detail

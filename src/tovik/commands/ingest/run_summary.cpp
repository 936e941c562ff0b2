/*
 * Measures a run by difference: the pipeline's totals are read at construction and again when the
 * closing line is logged, and the line gives the second reading minus the first. The object must
 * therefore be built before the run writes anything. Tallies noted in between add a clause to the
 * line only when they are not zero.
 */
#include "tovik/commands/ingest/run_summary.h"

#include "tovik/commands/ingest/scope.h"
#include "tovik/core/protocols.h"

namespace tovik::cli {
namespace {

core::IngestTotals totals_of(core::RagPipeline& pipeline) {
  // A pipeline without this interface gives the same default totals at both readings, so the line
  // reports 0 documents and 0 chunks instead of failing.
  if (const auto* p = dynamic_cast<const core::SupportsIngestTotals*>(&pipeline)) return p->ingest_totals();
  return {};
}

}  // namespace

RunSummary::RunSummary(std::string label, core::RagPipeline& pipeline, Clock::time_point started)
    : label_(std::move(label)), pipeline_(pipeline), started_(started) {
  const auto totals = totals_of(pipeline_);
  documents_at_start_ = totals.documents;
  chunks_at_start_ = totals.chunks;
}

void RunSummary::log() const {
  // Flushed first so that what is held back about repeated warnings comes out before the closing
  // line.
  util::log::flush_repeated_warnings();
  const auto totals = totals_of(pipeline_);
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  std::string skipped =
      skipped_files_ == 0 ? std::string() : "; " + std::to_string(skipped_files_) + " file(s) skipped";
  if (not_stored_files_ != 0) {
    skipped += "; " + std::to_string(not_stored_files_) + " file(s) not stored (id given by another file)";
  }
  if (unread_files_ != 0) skipped += "; " + std::to_string(unread_files_) + " file(s) unread (earlier documents kept)";
  if (unlisted_folders_ != 0) {
    skipped += "; " + std::to_string(unlisted_folders_) + " folder(s) unlisted (earlier documents kept)";
  }
  if (not_converted_files_ != 0) {
    skipped += "; " + std::to_string(not_converted_files_) + " file(s) not converted (earlier documents kept)";
  }
  logger().info("Summary (%s): %d document(s), %d chunk(s) written in %.1fs%s", label_,
                totals.documents - documents_at_start_, totals.chunks - chunks_at_start_, seconds, skipped);
}

}  // namespace tovik::cli

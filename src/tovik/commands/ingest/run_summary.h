#pragma once
// The closing line of an axis run: documents and chunks written and the time
// the run took.

#include <chrono>
#include <string>

#include "tovik/core/protocols.h"

namespace tovik::cli {

class RunSummary {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts what `pipeline` writes from now on; the time from `started`.
  RunSummary(std::string label, core::RagPipeline& pipeline, Clock::time_point started = Clock::now());

  // Files the run left out (their ids cannot be stored), for the closing line.
  void note_skipped(std::size_t files) { skipped_files_ += files; }
  // Files the run did not store because an earlier file gives the same document id.
  void note_not_stored(std::size_t files) { not_stored_files_ += files; }
  // Files the run could not read or parse, which kept their earlier documents.
  void note_unread(std::size_t files) { unread_files_ += files; }
  // Folders it could not list, whose files kept their earlier documents.
  void note_unlisted(std::size_t folders) { unlisted_folders_ += folders; }
  // Files whose conversion failed, which kept their earlier staged copies and documents.
  void note_not_converted(std::size_t files) { not_converted_files_ += files; }

  // "Summary (<label>): <n> document(s), <m> chunk(s) written in <s>s", then
  // "; <k> file(s) skipped" when the run left files out, then "; <d> file(s) not
  // stored (id given by another file)" when some lost their id to another file, then "; <u>
  // file(s) unread (earlier documents kept)" when some could not be read or parsed, and "; <f>
  // folder(s) unlisted (earlier documents kept)" when some could not be listed, and "; <c>
  // file(s) not converted (earlier documents kept)" when some failed to convert.
  void log() const;

 private:
  std::string label_;
  core::RagPipeline& pipeline_;
  Clock::time_point started_;
  long long documents_at_start_ = 0;
  long long chunks_at_start_ = 0;
  std::size_t skipped_files_ = 0;
  std::size_t not_stored_files_ = 0;
  std::size_t unread_files_ = 0;
  std::size_t unlisted_folders_ = 0;
  std::size_t not_converted_files_ = 0;
};

}  // namespace tovik::cli

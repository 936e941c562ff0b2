#pragma once
// The line that names the files an axis run passed over, so that a folder of
// the wrong file types is never ingested in silence.

#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/ingestion/source_files.h"
#include "tovik/preingest/unread_sources.h"

namespace tovik::cli {

// ".docx 1, .pdf 2, (no suffix) 1": the files by lower-cased suffix, in suffix order.
std::string count_by_suffix(const std::vector<std::filesystem::path>& files);

// Logs "Skipped <n> file(s) the <label> axis does not read (it reads
// <reads>): <suffix> <count>, ..." when `skipped` is not empty, and each file
// (relative to `source`) at debug level.
void report_skipped(const std::string& label, const std::string& reads, const std::filesystem::path& source,
                    const std::vector<std::filesystem::path>& skipped);

// The warning "skipping <name>: <error>" for a file that could not be read or parsed.
void warn_unread(const std::filesystem::path& file, const std::exception& error);

// The files of a run that could not be read or parsed. Each is skipped with the warning "skipping
// <name>: <error>" and keeps what it had: the run removes none of its earlier documents and leaves
// its manifest entry as it was, so the next run reads it again. So do the files of folders the
// run could not list, and the files and folders that the conversion before it could not read or
// convert.
class UnreadFiles {
 public:
  explicit UnreadFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // Warns and records `file` (below the run's folder) as unread.
  void skip(const std::filesystem::path& file, const std::exception& error);
  // The folders of the run's walk that could not be listed: one warning naming them. Those below
  // which the manifest recorded files (`kept`, relative paths) count as unread.
  void unlisted(const std::string& label, const ingestion::UnlistedFolders& folders,
                const std::vector<std::string>& kept);
  // What the conversion of the folder `source` into the staged subtree `key` could not read or
  // convert (its record): one warning for each kind. Each file or folder it could not read counts
  // as unread; each file whose conversion failed counts as not converted, which, like the
  // conversion's own failures, is no failure of the run.
  void unconverted(const std::string& label, const std::filesystem::path& source, const std::string& key,
                   const preingest::UnreadSources& unread);
  // Whether the staged file `relative` (to the run's folder) is kept for a source that the
  // conversion could not read: it stands for documents that stay as they are.
  bool kept_by_conversion(std::string_view relative) const { return kept_staged_.contains(relative); }
  // Nothing at all went unread.
  bool empty() const { return relative_.empty() && other_files_ == 0 && folders_ == 0; }
  // Files that went unread, here or in the conversion.
  std::size_t size() const { return relative_.size() + other_files_; }
  // Folders whose files kept their documents because they could not be listed.
  std::size_t folders() const { return folders_; }
  // Files whose conversion failed and whose earlier staged copies and documents stay.
  std::size_t not_converted() const { return not_converted_; }
  // The files' paths relative to the run's folder, with "/".
  const std::set<std::string, std::less<>>& relative() const { return relative_; }
  bool contains(std::string_view relative) const { return relative_.contains(relative); }

  // The status of a run that wrote no document while files went unread: 1, after an error line
  // saying that their earlier documents stay and that the next run reads them again.
  int nothing_ingested(const std::string& label) const;

 private:
  std::filesystem::path root_;
  std::set<std::string, std::less<>> relative_{};
  std::size_t other_files_ = 0;  // files the conversion could not read
  std::size_t not_converted_ = 0;
  std::set<std::string, std::less<>> kept_staged_{};
  std::size_t folders_ = 0;
};

}  // namespace tovik::cli

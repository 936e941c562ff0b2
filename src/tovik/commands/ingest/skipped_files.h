#pragma once
// The line that names the files an axis run passed over, so that a folder of
// the wrong file types is never ingested in silence.

#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
// its manifest entry as it was, so the next run reads it again.
class UnreadFiles {
 public:
  explicit UnreadFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // Warns and records `file` (below the run's folder) as unread.
  void skip(const std::filesystem::path& file, const std::exception& error);
  bool empty() const { return relative_.empty(); }
  std::size_t size() const { return relative_.size(); }
  // The files' paths relative to the run's folder, with "/".
  const std::set<std::string, std::less<>>& relative() const { return relative_; }
  bool contains(std::string_view relative) const { return relative_.contains(relative); }

  // The status of a run that wrote no document while files went unread: 1, after an error line
  // saying that their earlier documents stay and that the next run reads them again.
  int nothing_ingested(const std::string& label) const;

 private:
  std::filesystem::path root_;
  std::set<std::string, std::less<>> relative_{};
};

}  // namespace tovik::cli

#pragma once
// The result model of one conversion run and the Markdown report made of it.
// Derived values are computed from the fields at each call.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik::preingest {

struct FileResult {
  // Paths as text: a run over a large tree reports every file, and path objects, which parse
  // their text into components, would cost more than checking that the files are unchanged.
  std::string src;
  std::string dest;
  bool ok = false;
  double confidence = 0.0;
  std::vector<std::string> warnings{};

  // Needs review: not ok, or a confidence strictly below the review threshold.
  bool flagged() const;
};

struct ReviewResult {
  FileResult file_result;
  std::string revised_md;
  bool repaired = false;
  double new_confidence = 0.0;
  std::optional<std::string> error{};
};

// A path the conversion passed over, and why.
struct SkippedFile {
  std::filesystem::path path;
  std::string reason;

  bool operator==(const SkippedFile&) const = default;
};

// A source file or folder that is there but could not be read, or a file whose conversion now
// fails: nothing was converted from it, and the files it had staged before (`kept`, relative to
// the staged tree, "/" between components) stay in the tree.
struct UnreadSource {
  std::filesystem::path path;
  bool folder = false;
  std::string reason;
  std::vector<std::string> kept{};
  // Read, but its converter failed (recorded only where an earlier staged copy is kept).
  bool conversion_failed = false;

  bool operator==(const UnreadSource&) const = default;
};

struct StagingReport {
  std::filesystem::path source_dir;
  std::filesystem::path staging_dir;
  std::vector<FileResult> results{};
  std::vector<SkippedFile> skipped{};
  std::vector<std::pair<std::filesystem::path, std::string>> errors{};
  // Also in `errors`.
  std::vector<UnreadSource> unread{};
  std::vector<ReviewResult> review_results{};

  std::size_t total() const { return results.size(); }
  std::size_t passed() const;
  std::size_t flagged() const;
  std::size_t repaired() const;
  // Flagged results never reviewed plus reviews that did not repair.
  std::size_t still_flagged() const;
  // Files whose conversion failed while their earlier staged copies stay (in `errors`, not in
  // `results`): flagged files all the same where a threshold counts them.
  std::size_t not_converted() const;
  bool has_issues() const;
  // The report as Markdown lines joined by "\n", no final line feed.
  std::string render() const;
};

// A confidence with two decimals, rounded on the exact binary value, ties to even.
std::string format_confidence(double value);

}  // namespace tovik::preingest

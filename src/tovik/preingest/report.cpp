/*
 * Counts and renders the outcome of a conversion run from two lists: the results of converting
 * and, when a review took place, the results of reviewing. Both lists are joined by the source
 * path as text, so a reviewed file is judged by its review and no longer by its first result. An
 * empty review list means that no review happened, and the first results then decide alone. The
 * totals, the listed files and the closing verdict follow this same split and have to be changed
 * together.
 */
#include "tovik/preingest/report.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "tovik/preingest/convert.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

std::string name_of(const std::filesystem::path& p) { return p.filename().string(); }

std::set<std::string> reviewed_sources(const StagingReport& report) {
  std::set<std::string> reviewed;
  for (const auto& r : report.review_results) reviewed.insert(r.file_result.src);
  return reviewed;
}

std::string review_line(const ReviewResult& r) {
  return "  - " + name_of(r.file_result.src) + "  (confidence " + format_confidence(r.file_result.confidence) +
         " → " + format_confidence(r.new_confidence) + ")";
}

}  // namespace

std::string format_confidence(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

bool FileResult::flagged() const { return !ok || confidence < REVIEW_THRESHOLD; }

// A result that is not ok is flagged as well, so passed() and flagged() add up to total().
std::size_t StagingReport::passed() const {
  std::size_t n = 0;
  for (const auto& r : results) n += r.ok && !r.flagged();
  return n;
}

std::size_t StagingReport::flagged() const {
  std::size_t n = 0;
  for (const auto& r : results) n += r.flagged();
  return n;
}

std::size_t StagingReport::repaired() const {
  std::size_t n = 0;
  for (const auto& r : review_results) n += r.repaired;
  return n;
}

// With three flagged results, two of them reviewed and one of those repaired, the first loop adds
// 1 for the unreviewed file and the second adds 1 for the failed review, giving 2.
std::size_t StagingReport::still_flagged() const {
  const auto reviewed = reviewed_sources(*this);
  std::size_t n = 0;
  for (const auto& r : results) n += r.flagged() && !reviewed.count(r.src);
  for (const auto& r : review_results) n += !r.repaired;
  return n;
}

std::size_t StagingReport::not_converted() const {
  return static_cast<std::size_t>(
      std::count_if(unread.begin(), unread.end(), [](const UnreadSource& u) { return u.conversion_failed; }));
}

// An error is enough by itself, even when each converted file passed. After a review, flagged
// results that were repaired no longer count.
bool StagingReport::has_issues() const {
  if (!errors.empty()) return true;
  return review_results.empty() ? flagged() > 0 : still_flagged() > 0;
}

std::string StagingReport::render() const {
  const bool reviewed = !review_results.empty();
  const std::size_t f = reviewed ? still_flagged() : flagged();
  const std::size_t r = reviewed ? repaired() : 0;
  std::vector<std::string> lines;
  lines.push_back("## Pre-ingest conversion report");
  lines.push_back("- Source : " + source_dir.string());
  lines.push_back("- Staging: " + staging_dir.string());
  // "OK" stays the count from before the review. Ten results with three flagged, all three
  // reviewed and two repaired, read as OK 7, Repaired 2, Flagged 1.
  std::string totals = "- Total  : " + std::to_string(total()) + " file(s)  |  OK: " + std::to_string(passed());
  if (reviewed) totals += "  |  Repaired: " + std::to_string(r);
  totals += "  |  Flagged: " + std::to_string(f) + "  |  Skipped: " + std::to_string(skipped.size()) +
            "  |  Errors: " + std::to_string(errors.size());
  lines.push_back(totals);

  if (reviewed && r != 0) {
    // The leading line feed, together with the join at the end, puts a blank line before the
    // heading.
    lines.push_back("\n### Repaired by LLM review gate");
    for (const auto& rr : review_results) {
      if (rr.repaired) lines.push_back(review_line(rr));
    }
  }
  if (f != 0) {
    lines.push_back("\n### Still flagged (review before ingest)");
    const auto sources = reviewed_sources(*this);
    // These two loops list the same files that still_flagged() counts: flagged results without a
    // review first, then reviews that did not repair. Without any review the set is empty and all
    // flagged results are listed here.
    for (const auto& fr : results) {
      if (!fr.flagged() || sources.count(fr.src)) continue;
      lines.push_back("  - " + name_of(fr.src) + "  (confidence=" + format_confidence(fr.confidence) + ")  " +
                      (fr.warnings.empty() ? std::string("low confidence") : util::text::join(fr.warnings, ", ")));
    }
    for (const auto& rr : review_results) {
      if (rr.repaired) continue;
      std::string line = review_line(rr);
      // No error is set when an answer was scored but fell short; the two confidences then tell
      // the story.
      if (rr.error && !rr.error->empty()) line += " — " + *rr.error;
      lines.push_back(line);
    }
  }
  if (!errors.empty()) {
    lines.push_back("\n### Errors (could not convert)");
    for (const auto& [path, message] : errors) lines.push_back("  - " + name_of(path) + ": " + message);
  }
  if (!skipped.empty()) {
    lines.push_back("\n### Skipped (" + std::to_string(skipped.size()) + " file(s))");
    for (const auto& s : skipped) lines.push_back("  - " + name_of(s.path) + " — " + s.reason);
  }
  lines.push_back(std::string("\n**") + (has_issues() ? "⚠️  Review required before ingest" : "✅ Ready to ingest") +
                  "**");
  return util::text::join(lines, "\n");
}

}  // namespace tovik::preingest

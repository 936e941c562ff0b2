/*
 * Sends each flagged result of a conversion to a language model and scores the answer to decide
 * whether the file counts as repaired. For one file the path is: read the staged text, build a
 * prompt from the instructions, warnings and text, run it, score the answer against the source,
 * and replace the staged file if allowed. Most failures along the way become a result that keeps
 * the old confidence, so the remaining files are still reviewed. The report itself is not changed;
 * the reviews are returned to the caller.
 */
#include "tovik/preingest/review.h"

#include "tovik/config/resources.h"
#include "tovik/preingest/convert.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;

util::log::Logger& review_logger() { return util::log::get_logger("tovik"); }

std::string name_of(const stdfs::path& p) { return p.filename().string(); }

// Gives a result with the staged text as it was, the old confidence and `repaired` false, so the
// file stays flagged in the report.
ReviewResult kept(const FileResult& fr, std::string staged, std::string error) {
  return {fr, std::move(staged), false, fr.confidence, std::move(error)};
}

}  // namespace

const std::string& review_system_prompt() {
  // Read on the first call and held until the program ends, so the returned reference stays valid.
  static const std::string prompt = config::resources::read_text("tovik.preingest.prompts", "review_gate.md");
  return prompt;
}

namespace detail {

std::string build_prompt(const FileResult& fr, const std::string& md_text) {
  std::vector<std::string> lines;
  for (const auto& w : fr.warnings) lines.push_back("- " + w);
  const std::string block = lines.empty() ? "- general low confidence" : util::text::join(lines, "\n");
  return review_system_prompt() + "FILE: " + name_of(fr.src) + "\nCONVERSION WARNINGS:\n" + block + "\n\nCONTENT:\n" +
         md_text;
}

ReviewResult review_one(const FileResult& fr, core::LlmRunner& runner, bool overwrite) {
  std::string staged;
  try {
    staged = util::fs::read_file(fr.dest);
  } catch (const util::fs::FsError& e) {
    return {fr, "", false, fr.confidence, std::string("could not read staging file: ") + e.what()};
  }
  // Unlike a failed read or a failed run, this leaves as an exception, which review_flagged does
  // not catch.
  if (!util::text::is_valid_utf8(staged)) {
    throw std::runtime_error("staged file is not UTF-8: " + fr.dest);
  }
  std::string answer;
  try {
    answer = runner.run(build_prompt(fr, staged));
  } catch (const std::exception& e) {
    review_logger().warning("review gate failed for %s: %s — keeping original", name_of(fr.src), e.what());
    return kept(fr, std::move(staged), e.what());
  }
  if (util::text::strip(answer).empty()) {
    review_logger().warning("review gate returned empty output for %s — keeping original", name_of(fr.src));
    return kept(fr, std::move(staged), "LLM returned empty output");
  }
  ConvertResult rescored{fr.src, answer};
  std::error_code ec;
  const auto size = stdfs::file_size(fr.src, ec);
  // Where the source's size cannot be read, the staged text's length in code points stands in for
  // it.
  detail::score_inplace(rescored, ec ? util::text::cp_length(staged) : size);
  // Being repaired and being written are separate tests: an answer that rises from 0.40 to 0.55
  // under a threshold of 0.70 replaces the staged text when `overwrite` is set, yet the file stays
  // flagged.
  const bool repaired = rescored.ok && rescored.confidence >= REVIEW_THRESHOLD;
  if (repaired) {
    review_logger().info("review gate repaired %s: confidence %.2f → %.2f", name_of(fr.src), fr.confidence,
                  rescored.confidence);
  } else {
    review_logger().warning("review gate did not improve %s: confidence %.2f → %.2f (still flagged)", name_of(fr.src),
                     fr.confidence, rescored.confidence);
  }
  // An answer that scores worse than the staged text would replace good content with bad.
  if (overwrite && (repaired || rescored.confidence >= fr.confidence)) {
    try {
      util::fs::atomic_write(fr.dest, answer);
    } catch (const util::fs::FsError& e) {
      review_logger().error("could not write revised staging file %s: %s", fr.dest, e.what());
    }
  }
  // An absent error means that an answer was scored, whether or not it repaired the file.
  return {fr, answer, repaired, rescored.confidence, std::nullopt};
}

}  // namespace detail

std::vector<ReviewResult> review_flagged(const StagingReport& report, core::LlmRunner& runner,
                                         bool overwrite) {
  std::vector<ReviewResult> out;
  // Files are reviewed one after another in the order of the results; if none is flagged, the
  // runner is not called and the list is empty.
  for (const auto& fr : report.results) {
    if (fr.flagged()) out.push_back(detail::review_one(fr, runner, overwrite));
  }
  return out;
}

}  // namespace tovik::preingest

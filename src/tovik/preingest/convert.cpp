/*
 * Routes a file by its lower-cased suffix, gets Markdown out of it and scores the result. Text
 * suffixes are read and decoded directly, names without a suffix are first sniffed for binary
 * content, and the other supported formats go through a document converter under a budget. Both
 * routes end in score_inplace, which starts from full confidence and subtracts for signs of a poor
 * conversion. Problems with a single file become a failed record, while a missing converter or an
 * unsupported suffix is thrown.
 */
#include "tovik/preingest/convert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tovik/preingest/converters/document.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kSniffBytes = 8192;

// Compares exactly, so callers pass suffixes already lower-cased and with their dot.
template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view value) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

ConvertResult failed(const stdfs::path& path, std::string warning) {
  ConvertResult r{path, ""};
  r.confidence = 0.0;
  r.ok = false;
  r.warnings = {std::move(warning)};
  return r;
}

// Python's round(x, n) on the exact binary value: printf rounds it exactly, ties to even.
double round_to(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

std::string percent_1(double ratio) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%%", ratio * 100.0);
  return buf;
}

// Matches the inside of rows such as "---|:---:", and also a row whose cells are all blank.
// Neither takes part in the cell statistics.
bool is_separator_row(std::string_view row) {
  return !row.empty() && row.find_first_not_of("-: |") == std::string_view::npos;
}

}  // namespace

const std::vector<std::string>& all_supported_exts() {
  static const std::vector<std::string> exts = [] {
    std::vector<std::string> all;
    for (auto e : PASSTHROUGH_EXTS) all.emplace_back(e);
    for (auto e : CONVERTER_EXTS) all.emplace_back(e);
    for (auto e : VISIO_EXTS) all.emplace_back(e);
    // is_supported runs a binary search on this list, which depends on the sorting.
    std::sort(all.begin(), all.end());
    return all;
  }();
  return exts;
}

std::string file_suffix(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

bool is_passthrough_ext(std::string_view lower_suffix) { return contains(PASSTHROUGH_EXTS, lower_suffix); }

bool is_converter_ext(std::string_view lower_suffix) {
  return contains(CONVERTER_EXTS, lower_suffix) || contains(VISIO_EXTS, lower_suffix);
}

bool is_supported(const stdfs::path& path) {
  const std::string ext = util::text::ascii_lower(file_suffix(path));
  if (ext.empty()) return true;
  const auto& all = all_supported_exts();
  return std::binary_search(all.begin(), all.end(), ext);
}

// Tries the strictest reading first and ends with Latin-1, which cannot fail because every byte
// maps to a code point. Text is therefore always returned, if perhaps with wrong characters.
std::string decode_text(std::string_view bytes) {
  try {
    if (const auto utf16 = util::text::decode_utf16_with_bom(bytes)) return util::text::universal_newlines(*utf16);
  } catch (const util::text::Utf16Error&) {
    // Not the UTF-16 its mark claims: read as the bytes it is, below.
  }
  if (util::text::is_valid_utf8(bytes)) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return util::text::universal_newlines(bytes);
  }
  std::string latin1;
  latin1.reserve(bytes.size() + bytes.size() / 8);
  // Each byte is its own code point: 0xE9 becomes U+00E9, written as the two bytes C3 A9.
  for (unsigned char c : bytes) util::text::append_utf8(latin1, c);
  return util::text::universal_newlines(latin1);
}

namespace detail {

ConvertResult passthrough(const stdfs::path& path) {
  std::string bytes;
  try {
    bytes = util::fs::read_file(path);
  } catch (const util::fs::FsError& e) {
    return failed(path, std::string("read error: ") + e.what());
  }
  ConvertResult r{path, decode_text(bytes)};
  score_inplace(r, bytes.size());
  return r;
}

void score_inplace(ConvertResult& result, std::uintmax_t original_size) {
  const std::string& text = result.md_text;
  if (util::text::strip(text).empty()) {
    result.confidence = 0.0;
    result.warnings = {"conversion produced empty output"};
    result.ok = false;
    return;
  }
  double score = 1.0;
  std::vector<std::string> warnings;

  if (!is_passthrough_ext(util::text::ascii_lower(file_suffix(result.path)))) {
    // A 10,000-byte source giving 150 bytes of Markdown has a ratio of 0.015; the score drops to
    // 0.55, which alone puts it below REVIEW_THRESHOLD. The floor of 1 avoids dividing by zero
    // when the size is unknown or zero.
    const double ratio =
        static_cast<double>(text.size()) / static_cast<double>(std::max<std::uintmax_t>(original_size, 1));
    if (ratio < 0.02) {
      score -= 0.45;
      warnings.push_back("very sparse extraction (output is " + percent_1(ratio) + " of source size)");
    }
  }

  // Lines that begin and end with "|" in their first and last column; only \n ends a line.
  std::vector<std::size_t> cell_counts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.size() >= 3 && line.front() == '|' && line.back() == '|') {
      const std::string_view row = line.substr(1, line.size() - 2);
      // The outer bars are already cut off, so cells are the inner bars plus one: "|a|b|" leaves
      // "a|b" and counts 2.
      if (!is_separator_row(row)) cell_counts.push_back(static_cast<std::size_t>(std::count(row.begin(), row.end(), '|')) + 1);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  // Fewer than four rows are too few to judge. The rows of all tables in the text are pooled and
  // measured against one most frequent count.
  if (cell_counts.size() >= 4) {
    std::map<std::size_t, std::size_t> frequency;
    for (auto c : cell_counts) ++frequency[c];
    std::size_t mode = 0, best = 0;
    for (const auto& [count, times] : frequency) {  // ascending: ties keep the smallest count
      if (times > best) {
        best = times;
        mode = count;
      }
    }
    std::size_t broken = 0;
    for (auto c : cell_counts) {
      // A difference of one cell is tolerated. Counts of 3, 3, 3 and 5 give mode 3 and one broken
      // row in four; 0.25 is over the limit and costs 0.7 * 0.25 = 0.175.
      if ((c > mode ? c - mode : mode - c) > 1) ++broken;
    }
    const double broken_ratio = static_cast<double>(broken) / static_cast<double>(cell_counts.size());
    if (broken_ratio > 0.2) {
      score -= std::min(0.35, 0.7 * broken_ratio);
      warnings.push_back("likely broken table layout (" + std::to_string(broken) + "/" +
                         std::to_string(cell_counts.size()) + " rows have irregular cell count)");
    }
  }

  std::size_t empty_imgs = 0;
  for (std::size_t pos = text.find("![]("); pos != std::string::npos; pos = text.find("![](", pos + 4)) ++empty_imgs;
  if (empty_imgs >= 3) {
    // Three such images cost 0.12, and from five on the deduction stays at 0.2.
    score -= std::min(0.2, 0.04 * static_cast<double>(empty_imgs));
    warnings.push_back(std::to_string(empty_imgs) + " image(s) have no alt text / description");
  }

  result.confidence = std::max(0.0, std::min(1.0, round_to(score, 3)));
  result.warnings = std::move(warnings);
}

}  // namespace detail

ConvertResult convert_file(const stdfs::path& path, const converters::Limits& limits, const std::atomic<bool>* stop) {
  const std::string ext = util::text::ascii_lower(file_suffix(path));
  if (is_passthrough_ext(ext)) return detail::passthrough(path);
  if (ext.empty()) {
    std::string head;
    try {
      head = util::fs::read_file_prefix(path, kSniffBytes);
    } catch (const util::fs::FsError& e) {
      return failed(path, std::string("read error: ") + e.what());
    }
    // UTF-16 text is full of zero bytes, so a byte-order mark exempts the file. Otherwise one zero
    // byte in the sniffed prefix marks it as binary.
    if (!util::text::has_utf16_bom(head) && head.find('\0') != std::string::npos) {
      return failed(path, "binary file — skipping");
    }
    return detail::passthrough(path);
  }
  if (is_converter_ext(ext)) {
    std::string text;
    try {
      // The file's deadline starts running here, when the budget is constructed.
      converters::FileBudget budget(limits, stop);
      text = converters::convert_document(path, budget);
    } catch (const ConverterMissingError&) {
      // Caught ahead of std::exception, which would otherwise turn it into a failed record; a
      // missing tool concerns the installation, not this file.
      throw;
    } catch (const std::exception& e) {
      return failed(path, std::string("converter error: ") + e.what());
    }
    ConvertResult r{path, std::move(text)};
    const auto status = util::fs::file_status(path);
    // If the status cannot be read the size counts as 0, and the sparse-output check then never
    // lowers the score.
    detail::score_inplace(r, status ? static_cast<std::uintmax_t>(status->st_size) : 0);
    return r;
  }
  throw UnsupportedExtensionError("Unsupported extension '" + ext + "' — supported: " +
                                  util::text::join(all_supported_exts(), ", "));
}

}  // namespace tovik::preingest

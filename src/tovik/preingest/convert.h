#pragma once
// One source file to Markdown, with a cheap estimate of how faithful the
// Markdown is. Markdown and text files are read as they are; every other
// supported format goes to a document converter (converters/), which runs the
// Debian tools behind it as child processes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/preingest/converters/budget.h"

namespace tovik::preingest {

// The outcome of converting one file. Failures are values: ok false,
// confidence 0.0, empty text and one warning.
struct ConvertResult {
  std::filesystem::path path;
  std::string md_text;
  double confidence = 1.0;
  std::vector<std::string> warnings{};
  bool ok = true;
};

// The converter that a suffix needs is not installed. The message names the
// converter and the Debian package that brings it.
class ConverterMissingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A non-empty suffix outside ALL_SUPPORTED_EXTS.
class UnsupportedExtensionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view PASSTHROUGH_EXTS[] = {".markdown", ".md", ".rst", ".txt"};
inline constexpr std::string_view CONVERTER_EXTS[] = {
    ".bmp", ".csv",  ".docx", ".eml", ".gif",  ".htm",  ".html", ".jpeg", ".jpg", ".json", ".jsonl", ".msg",
    ".pdf", ".png",  ".ppt",  ".pptx", ".tif", ".tiff", ".webp", ".xls",  ".xlsx", ".xml", ".zip"};
inline constexpr std::string_view VISIO_EXTS[] = {".vsd", ".vsdx"};

// The 29 supported suffixes in ascending code-point order.
const std::vector<std::string>& all_supported_exts();

// Review threshold: a conversion below it needs a human or a model.
inline constexpr double REVIEW_THRESHOLD = 0.6;

// The suffix of the path's final component: from its last dot, unless that
// dot is the name's first or last character ("" then). ".gitignore",
// "Makefile" and "notes." have none; "a.tar.gz" has ".gz".
std::string file_suffix(const std::filesystem::path& path);

bool is_passthrough_ext(std::string_view lower_suffix);
bool is_converter_ext(std::string_view lower_suffix);

// True for a supported suffix and for a name without suffix; never touches the file.
bool is_supported(const std::filesystem::path& path);

// Converts one file within `limits` (converters/budget.h: one deadline for
// all its work, capped Markdown and inflated bytes, a memory cap for its
// children); a set `stop` ends the work early. Throws ConverterMissingError
// when the converter for its suffix is not installed, UnsupportedExtensionError
// for an unsupported suffix; every per-file problem, a file over its budget
// included, comes back as a record with ok false.
ConvertResult convert_file(const std::filesystem::path& path,
                           const converters::Limits& limits = converters::default_limits(),
                           const std::atomic<bool>* stop = nullptr);

// Text of a file read as UTF-16 behind a UTF-16 byte-order mark, else as UTF-8 (a leading
// byte-order mark dropped), else as Latin-1 when it is not UTF-8, with every CR LF and lone CR
// read as LF.
std::string decode_text(std::string_view bytes);

namespace detail {

// Pass-through reading of a text file (scored).
ConvertResult passthrough(const std::filesystem::path& path);

// Scores `result.md_text`, writing confidence, warnings and ok.
void score_inplace(ConvertResult& result, std::uintmax_t original_size);

}  // namespace detail

}  // namespace tovik::preingest

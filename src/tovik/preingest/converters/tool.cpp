#include "tovik/preingest/converters/tool.h"

#include <stdlib.h>

#include <system_error>

#include "tovik/preingest/convert.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace tovik::preingest::converters {

namespace stdfs = std::filesystem;

std::chrono::seconds tool_timeout() {
  if (const auto value = util::env::get("TOVIK_CONVERT_TIMEOUT")) {
    const auto seconds = util::text::parse_int(*value);
    if (seconds && *seconds > 0) return std::chrono::seconds(*seconds);
  }
  return std::chrono::seconds(120);
}

stdfs::path require_tool(std::string_view tool, std::string_view package, std::string_view suffix) {
  if (auto found = util::process::which(tool)) return *found;
  throw ConverterMissingError("The '" + std::string(tool) + "' converter is required to convert '" +
                              std::string(suffix) + "' files.\nInstall it with:  sudo apt-get install " +
                              std::string(package) + " (or run scripts/setup)");
}

std::string run_tool(const std::vector<std::string>& argv) {
  util::process::RunOptions options;
  options.timeout = tool_timeout();
  options.max_output_bytes = MAX_TOOL_OUTPUT;
  options.kill_grace = std::chrono::milliseconds(500);
  // Files are converted in parallel already; one thread per OCR keeps the cores shared fairly.
  options.env = {{"OMP_THREAD_LIMIT", "1"}};
  const std::string name = stdfs::path(argv.at(0)).filename().string();
  const util::process::RunResult r = util::process::run(argv, options);
  if (r.launch_failed) throw ConversionError("cannot run " + name + ": " + r.error);
  if (r.timed_out) {
    throw ConversionError(name + " timed out after " + std::to_string(tool_timeout().count()) + " s");
  }
  if (r.output_exceeded) {
    throw ConversionError(name + " printed more than " + std::to_string(MAX_TOOL_OUTPUT >> 20) + " MiB");
  }
  if (r.signal != 0) throw ConversionError(name + " crashed (signal " + std::to_string(r.signal) + ")");
  if (r.status != 0) {
    const std::string err = util::text::decode_replace(r.err);
    const auto lines = util::text::splitlines(err);
    std::string reason;
    for (const auto& line : lines) {
      if (!util::text::strip(line).empty()) {
        reason = std::string(util::text::truncate_cp(util::text::strip(line), 200));
        break;
      }
    }
    throw ConversionError(name + " failed (exit " + std::to_string(r.status) + ")" +
                          (reason.empty() ? "" : ": " + reason));
  }
  return r.out;
}

ScratchDir::ScratchDir() {
  std::string pattern = (stdfs::temp_directory_path() / "tovik-convert-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw ConversionError("cannot create a scratch folder: " + std::generic_category().message(errno));
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

}  // namespace tovik::preingest::converters

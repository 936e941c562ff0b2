#pragma once
// The Debian programs behind the document converter, run as children from an
// argument vector (never a shell) with a time-out and bounded output.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::preingest::converters {

// One file could not be converted; the message says why in one line.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Most bytes a converter may print before it is stopped.
inline constexpr std::size_t MAX_TOOL_OUTPUT = 64u << 20;

// TOVIK_CONVERT_TIMEOUT (whole seconds, > 0), else 120 s.
std::chrono::seconds tool_timeout();

// The program `tool` found on PATH; throws ConverterMissingError naming it,
// the Debian `package` that brings it and the `suffix` (as written) it is needed for.
std::filesystem::path require_tool(std::string_view tool, std::string_view package, std::string_view suffix);

// Runs `argv` (argv[0] a path from require_tool) and returns its standard
// output. Throws ConversionError when it cannot start, crashes, times out,
// prints more than MAX_TOOL_OUTPUT or ends with a non-zero status.
std::string run_tool(const std::vector<std::string>& argv);

// A private folder for a converter's files, removed with its content.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tovik::preingest::converters

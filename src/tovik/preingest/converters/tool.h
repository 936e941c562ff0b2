#pragma once
// The Debian programs behind the document converter, run as children from an
// argument vector (never a shell) within the file's budget, and the scratch
// folders they work in.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/preingest/converters/budget.h"

namespace tovik::preingest::converters {

// The program `tool` found on PATH; throws ConverterMissingError naming it,
// the Debian `package` that brings it and the `suffix` (as written) it is needed for.
std::filesystem::path require_tool(std::string_view tool, std::string_view package, std::string_view suffix);

// Runs `argv` (argv[0] a path from require_tool) and returns its standard
// output. The child gets the time the file has left, at most
// child_memory_bytes of memory and MAX_MARKDOWN_BYTES of output, and ends
// with a stopped run or a killed owner. Throws BudgetExceeded when it runs
// out of time, ConversionError when it cannot start, runs out of memory,
// crashes, prints too much or ends with a non-zero status.
std::string run_tool(const std::vector<std::string>& argv, FileBudget& budget);

// A private folder for a converter's files, removed with its content. Its
// name carries this process's id, so that what a killed run leaves can be told apart.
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

// Removes the scratch folders of this user's runs that no longer run.
void remove_dead_scratch();

}  // namespace tovik::preingest::converters

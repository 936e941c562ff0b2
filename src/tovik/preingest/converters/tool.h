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

// The file a tool is to read, as its argument: an absolute path, so that a file named "-x" never
// reads as an option. A path through a held folder (util::fs::through_held) is opened here,
// beneath that folder, and handed as this process's open descriptor of it (/proc/<pid>/fd/<n>),
// held while the object lives: the tool reads the very file opened, never a name resolved again.
// Throws ConversionError when it cannot be opened.
class ToolInput {
 public:
  explicit ToolInput(const std::filesystem::path& file);
  ~ToolInput();
  ToolInput(const ToolInput&) = delete;
  ToolInput& operator=(const ToolInput&) = delete;
  const std::string& arg() const { return arg_; }

 private:
  int fd_ = -1;
  std::string arg_;
};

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

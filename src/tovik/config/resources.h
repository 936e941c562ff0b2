#pragma once

// Package data: text files shipped with Tovik that are data, not code (spec
// templates, prompts, the user guide). They are installed under
// "<prefix>/share/tovik/" and found relative to the running executable; a
// program run from the build tree falls back to the source tree's "data/".
// A resource package is named by its dotted name ("tovik.graph.prompts"),
// which maps to a folder below the data root ("graph/prompts").

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovik::config::resources {

// A package or file name that cannot name package data (a path separator,
// "..", a name outside "tovik."), or a data file that is not UTF-8 text.
class ResourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder holding the package data: "../share/tovik" beside the
// executable when it exists, else the source tree's data folder.
std::filesystem::path data_root();

// The folder of resource package `package` ("tovik.templates" ->
// <data root>/templates); not checked for existence.
std::filesystem::path package_dir(std::string_view package);

// The whole text of data file `name` in `package`, with \r\n and lone \r
// read as \n. A missing file raises util::fs::FsError (not_found()).
std::string read_text(std::string_view package, std::string_view name);

}  // namespace tovik::config::resources

#pragma once

// Spec templates: the three kinds, their files in the "templates" data
// folder, and rendering by placeholder substitution ("{{ name }}").

#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovik::config::templates_io {

// The kinds, in the order of every listing.
inline constexpr std::array<std::string_view, 3> TEMPLATE_KINDS = {"story", "adr", "epic"};

// An unknown kind, or a kind whose template file is missing.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder holding the template files ("templates" in the package data).
std::filesystem::path templates_dir();

// TEMPLATE_KINDS.
const std::array<std::string_view, 3>& list_kinds();

// <templates_dir>/<kind>.template.md; TemplateError when `kind` is not
// exactly one of the kinds or that file is not a regular file.
std::filesystem::path template_path(std::string_view kind, const std::filesystem::path& dir = templates_dir());

// The template's text (line ends read as \n).
std::string load_template(std::string_view kind, const std::filesystem::path& dir = templates_dir());

// The template with every "{{ name }}" whose name is in `variables` replaced
// by its value; other placeholders stay exactly as written, and inserted
// values are not scanned again. In a leading front-matter block a value is
// escaped inside double quotes and written as a YAML string elsewhere, so it
// loads back as itself.
std::string render(std::string_view kind, const std::map<std::string, std::string, std::less<>>& variables,
                   const std::filesystem::path& dir = templates_dir());

}  // namespace tovik::config::templates_io

/*
 * Finds a spec template by kind, reads it and fills in its placeholders. render calls
 * load_template, which goes through template_path, so an unknown kind or a missing file throws
 * before any text is replaced. How a value is inserted depends on whether its placeholder stands
 * in the leading front matter or in the body.
 */
#include "tovik/config/templates_io.h"

#include "tovik/config/resources.h"
#include "tovik/util/fs.h"
#include "tovik/util/regex.h"
#include "tovik/util/text.h"
#include "tovik/util/yaml.h"

#include <algorithm>
#include <system_error>

namespace tovik::config::templates_io {
namespace fs = std::filesystem;
namespace text = util::text;

fs::path templates_dir() { return resources::package_dir("tovik.templates"); }

const std::array<std::string_view, 3>& list_kinds() { return TEMPLATE_KINDS; }

fs::path template_path(std::string_view kind, const fs::path& dir) {
  // Checked before the path is built, so only a listed kind can become part of a file name.
  if (std::find(TEMPLATE_KINDS.begin(), TEMPLATE_KINDS.end(), kind) == TEMPLATE_KINDS.end()) {
    throw TemplateError("Unknown template kind " + text::py_repr(kind) +
                        ". Available: " + text::join(TEMPLATE_KINDS, ", "));
  }
  fs::path path = dir / (std::string(kind) + ".template.md");
  std::error_code ec;
  // With the error_code overload, a failed status query also ends in TemplateError instead of a
  // filesystem_error.
  if (!fs::is_regular_file(path, ec)) {
    throw TemplateError("Template file for kind " + text::py_repr(kind) + " not found at " + path.string() +
                        ". The package may be installed incorrectly — check the wheel.");
  }
  return path;
}

std::string load_template(std::string_view kind, const fs::path& dir) {
  // render depends on this conversion: its front-matter test looks for "---\n" and would miss a
  // "\r\n" line end.
  return text::universal_newlines(util::fs::read_file(template_path(kind, dir)));
}

std::string render(std::string_view kind, const std::map<std::string, std::string, std::less<>>& variables,
                   const fs::path& dir) {
  static const util::regex::Regex placeholder_re(std::string(R"(\{\{)") + std::string(util::regex::kPythonSpaceClass) +
                                                 R"(*(\w+))" + std::string(util::regex::kPythonSpaceClass) +
                                                 R"(*\}\})");
  const std::string source = load_template(kind, dir);
  // Values placed in the front matter are written as YAML, so that any title
  // loads back as itself and never breaks the block.
  std::size_t front_matter_end = 0;
  if (source.starts_with("---\n")) {
    // The search starts at index 3, the newline ending the opening line, so an empty block
    // "---\n---" is found closed at 3. Without a closing line the end stays 0 and the whole text
    // counts as body.
    const std::size_t close = source.find("\n---", 3);
    if (close != std::string::npos) front_matter_end = close;
  }
  return placeholder_re.replace(source, [&](const util::regex::Match& match) {
    auto it = variables.find(match.str(1));
    if (it == variables.end()) return std::string(match.str());
    if (match.start() >= front_matter_end) return it->second;
    // In `title: "{{ title }}"` quotes touch both sides, so the value is only escaped; without
    // them string_scalar writes the whole scalar.
    const bool quoted = match.start() > 0 && source[match.start() - 1] == '"' && match.end() < source.size() &&
                        source[match.end()] == '"';
    return quoted ? util::yaml::escape_double_quoted(it->second) : util::yaml::string_scalar(it->second);
  });
}

}  // namespace tovik::config::templates_io

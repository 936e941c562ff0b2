#include "tovik/config/templates_io.h"

#include "tovik/config/resources.h"
#include "tovik/util/fs.h"
#include "tovik/util/regex.h"
#include "tovik/util/text.h"

#include <algorithm>
#include <system_error>

namespace tovik::config::templates_io {
namespace fs = std::filesystem;
namespace text = util::text;

fs::path templates_dir() { return resources::package_dir("tovik.templates"); }

const std::array<std::string_view, 3>& list_kinds() { return TEMPLATE_KINDS; }

fs::path template_path(std::string_view kind, const fs::path& dir) {
  if (std::find(TEMPLATE_KINDS.begin(), TEMPLATE_KINDS.end(), kind) == TEMPLATE_KINDS.end()) {
    throw TemplateError("Unknown template kind " + text::py_repr(kind) +
                        ". Available: " + text::join(TEMPLATE_KINDS, ", "));
  }
  fs::path path = dir / (std::string(kind) + ".template.md");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw TemplateError("Template file for kind " + text::py_repr(kind) + " not found at " + path.string() +
                        ". The package may be installed incorrectly — check the wheel.");
  }
  return path;
}

std::string load_template(std::string_view kind, const fs::path& dir) {
  return text::universal_newlines(util::fs::read_file(template_path(kind, dir)));
}

std::string render(std::string_view kind, const std::map<std::string, std::string, std::less<>>& variables,
                   const fs::path& dir) {
  static const util::regex::Regex placeholder_re(std::string(R"(\{\{)") + std::string(util::regex::kPythonSpaceClass) +
                                                 R"(*(\w+))" + std::string(util::regex::kPythonSpaceClass) +
                                                 R"(*\}\})");
  const std::string source = load_template(kind, dir);
  return placeholder_re.replace(source, [&](const util::regex::Match& match) {
    auto it = variables.find(match.str(1));
    return it == variables.end() ? std::string(match.str()) : it->second;
  });
}

}  // namespace tovik::config::templates_io

#pragma once
// YAML front matter of Markdown sources (specs and work items): the block
// between a first line "---" and the next "---" line, read by the safe YAML
// loader, and the flattening that turns its values into the scalars a vector
// store accepts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tovik/core/models.h"
#include "tovik/util/yaml.h"

namespace tovik::ingestion::frontmatter {

// The pattern ^---\s*\n(.*?)\n---\s*\n(.*)$, "." taking line feeds too and
// \s Python's white space, matched at the start of the text.
inline constexpr std::string_view FRONTMATTER_PATTERN = R"(^---\s*\n(.*?)\n---\s*\n(.*)$)";

struct FrontmatterMatch {
  std::string_view yaml;  // group 1
  std::string_view body;  // group 2
};

// FRONTMATTER_PATTERN matched with a backtracking engine's result, computed in
// linear time: long runs of blank lines cannot make it slow.
std::optional<FrontmatterMatch> match_frontmatter(std::string_view text);

struct Split {
  core::Metadata meta = core::empty_map();
  std::string body;
};

// Called when the block is not YAML; the split then gives an empty map and the
// text after the block.
using YamlErrorHandler = std::function<void(const util::yaml::YamlError&)>;

// Front matter and body of `raw`. No block: an empty map and the whole text.
// A block that loads as nothing, null, false, 0 or "" gives an empty map; one
// that loads as anything but a map gives an empty map and the whole text.
// Without `on_yaml_error` a block that is not YAML throws util::yaml::YamlError.
Split split_frontmatter(std::string_view raw, const YamlErrorHandler& on_yaml_error = {});

// Python truthiness of a loaded value, negated: null, false, 0, "", [] and {}.
bool is_empty(const core::Value& value);

// A list as the text forms of its items joined with ", "; any other value in
// its text form (util::yaml::text_form).
std::string joined_text(const core::Value& value);

// A copy of `meta` with every value a scalar: null, booleans, numbers and text
// unchanged, lists joined (joined_text), anything else (dates, timestamps,
// maps) in its text form.
core::Metadata flatten_metadata(const core::Metadata& meta);

}  // namespace tovik::ingestion::frontmatter

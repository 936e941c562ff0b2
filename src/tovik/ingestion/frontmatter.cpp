#include "tovik/ingestion/frontmatter.h"

#include "tovik/util/json.h"
#include "tovik/util/text.h"

namespace tovik::ingestion::frontmatter {

const util::regex::Regex& frontmatter_re() {
  static const util::regex::Regex pattern = [] {
    const std::string space(util::regex::kPythonSpaceClass);
    return util::regex::Regex("^---" + space + "*\\n(.*?)\\n---" + space + "*\\n(.*)$", {.dotall = true});
  }();
  return pattern;
}

Split split_frontmatter(std::string_view raw, const YamlErrorHandler& on_yaml_error) {
  const auto match = frontmatter_re().match(raw);
  if (!match) return {core::empty_map(), std::string(raw)};
  const std::string_view body = match->str(2);
  core::Metadata meta;
  try {
    meta = util::yaml::safe_load(match->str(1));
  } catch (const util::yaml::YamlError& e) {
    if (!on_yaml_error) throw;
    on_yaml_error(e);
    return {core::empty_map(), std::string(body)};
  }
  if (is_empty(meta)) return {core::empty_map(), std::string(body)};
  if (!meta.is_object()) return {core::empty_map(), std::string(raw)};
  return {std::move(meta), std::string(body)};
}

bool is_empty(const core::Value& value) { return !util::json::py_truthy(value); }

std::string joined_text(const core::Value& value) {
  if (!value.is_array()) return util::yaml::text_form(value);
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) items.push_back(util::yaml::text_form(item));
  return util::text::join(items, ", ");
}

core::Metadata flatten_metadata(const core::Metadata& meta) {
  core::Metadata flat = core::empty_map();
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    const core::Value& value = it.value();
    if (value.is_null() || value.is_boolean() || value.is_number() || value.is_string()) {
      flat[it.key()] = value;
    } else {
      flat[it.key()] = joined_text(value);
    }
  }
  return flat;
}

}  // namespace tovik::ingestion::frontmatter

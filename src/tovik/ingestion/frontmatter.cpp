#include "tovik/ingestion/frontmatter.h"

#include "tovik/util/json.h"
#include "tovik/util/text.h"

#include <utility>
#include <vector>

namespace tovik::ingestion::frontmatter {

namespace {

constexpr std::string_view kFence = "---";

// The length of the UTF-8 sequence at `pos` and its code point (a stray byte
// counts as one non-space unit).
std::pair<std::size_t, char32_t> code_point_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (pos + length > text.size()) return {1, util::text::kReplacementChar};
  const std::u32string cps = util::text::to_code_points(text.substr(pos, length));
  if (cps.size() != 1) return {1, util::text::kReplacementChar};
  return {length, cps[0]};
}

// End of the white-space run starting at `pos`, and the position of the last
// line feed in it (npos when it holds none).
struct SpaceRun {
  std::size_t end;
  std::size_t last_lf;
};

SpaceRun space_run(std::string_view text, std::size_t pos) {
  SpaceRun run{pos, std::string_view::npos};
  while (run.end < text.size()) {
    const auto [length, cp] = code_point_at(text, run.end);
    if (!util::text::is_space(cp)) break;
    if (cp == U'\n') run.last_lf = run.end;
    run.end += length;
  }
  return run;
}

// Where the body starts when a closing fence "\n---\s*\n" begins at `e`.
std::optional<std::size_t> closing_at(std::string_view text, std::size_t e) {
  if (text.compare(e, 1 + kFence.size(), "\n---") != 0) return std::nullopt;
  const SpaceRun run = space_run(text, e + 1 + kFence.size());
  if (run.last_lf == std::string_view::npos) return std::nullopt;
  return run.last_lf + 1;
}

}  // namespace

std::optional<FrontmatterMatch> match_frontmatter(std::string_view text) {
  if (!text.starts_with(kFence)) return std::nullopt;
  // "\s*\n" after the opening fence: group 1 may start after any line feed of
  // the white-space run there; a backtracking engine tries the last first.
  std::vector<std::size_t> starts;
  const SpaceRun opening = space_run(text, kFence.size());
  for (std::size_t i = kFence.size(); i < opening.end; ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  if (starts.empty()) return std::nullopt;

  // The lazy group ends at the first closing fence at or after its start.
  const std::size_t start = starts.back();
  for (std::size_t e = text.find("\n---", start); e != std::string_view::npos; e = text.find("\n---", e + 1)) {
    if (const auto body = closing_at(text, e)) return FrontmatterMatch{text.substr(start, e - start), text.substr(*body)};
  }
  // Only an earlier start can still match, and only with the run's own last
  // line feed as the closing fence's line feed.
  if (starts.size() >= 2 && opening.end == starts.back()) {
    const std::size_t e = starts.back() - 1;
    const std::size_t earlier = starts[starts.size() - 2];
    if (const auto body = closing_at(text, e)) return FrontmatterMatch{text.substr(earlier, e - earlier), text.substr(*body)};
  }
  return std::nullopt;
}

Split split_frontmatter(std::string_view raw, const YamlErrorHandler& on_yaml_error) {
  const auto match = match_frontmatter(raw);
  if (!match) return {core::empty_map(), std::string(raw)};
  const std::string_view body = match->body;
  core::Metadata meta;
  try {
    meta = util::yaml::safe_load(match->yaml);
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

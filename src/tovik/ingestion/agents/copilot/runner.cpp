#include "tovik/ingestion/agents/copilot/runner.h"

#include "tovik/util/text.h"

#include <cctype>
#include <vector>

namespace tovik::ingestion::agents::copilot {

namespace {

// Exactly one JSON value with only JSON white space around it.
std::optional<core::Value> parse_whole(std::string_view text, bool& parsed) {
  parsed = false;
  core::Value value = core::Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  parsed = true;
  if (value.is_null()) return std::nullopt;
  return value;
}

bool is_regex_space(char c) {
  // The ASCII white space of a Unicode-aware \s that can precede a line feed here.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool caseless_json_at(std::string_view text, std::size_t pos) {
  static constexpr std::string_view kJson = "json";
  if (pos + kJson.size() > text.size()) return false;
  for (std::size_t i = 0; i < kJson.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != kJson[i]) return false;
  }
  return true;
}

// The captured group of the first match of ```(?:json)?\s*\n(.*?)\n``` (dot
// matching line feeds, case ignored), found by the same backtracking order a
// regular-expression engine would use.
std::optional<std::string_view> first_fenced_block(std::string_view text) {
  static constexpr std::string_view kFence = "```";
  static constexpr std::string_view kClosing = "\n```";
  for (std::size_t start = text.find(kFence); start != std::string_view::npos; start = text.find(kFence, start + 1)) {
    std::size_t after = start + kFence.size();
    if (caseless_json_at(text, after)) after += 4;
    std::size_t space_end = after;
    while (space_end < text.size() && is_regex_space(text[space_end])) ++space_end;
    // Greedy white space backs off to the last line feed first, then earlier ones.
    for (std::size_t nl = space_end; nl > after;) {
      --nl;
      if (text[nl] != '\n') continue;
      std::size_t closing = text.find(kClosing, nl + 1);
      if (closing != std::string_view::npos) return text.substr(nl + 1, closing - nl - 1);
    }
  }
  return std::nullopt;
}

std::optional<core::Value> parse_span(std::string_view text, char open, char close, bool& parsed) {
  parsed = false;
  std::size_t first = text.find(open);
  std::size_t last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return std::nullopt;
  return parse_whole(text.substr(first, last - first + 1), parsed);
}

}  // namespace

std::optional<core::Value> extract_json(std::string_view text) {
  const std::string trimmed = std::string(util::text::strip(text));
  if (trimmed.empty()) return std::nullopt;
  const std::string_view body = trimmed;
  bool parsed = false;
  auto value = parse_whole(body, parsed);
  if (parsed) return value;
  if (auto block = first_fenced_block(body)) {
    const std::string inner = std::string(util::text::strip(*block));
    value = parse_whole(inner, parsed);
    if (parsed) return value;
  }
  for (auto [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    value = parse_span(body, open, close, parsed);
    if (parsed) return value;
  }
  return std::nullopt;
}

}  // namespace tovik::ingestion::agents::copilot

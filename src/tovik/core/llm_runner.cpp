#include "tovik/core/llm_runner.h"

#include "tovik/util/text.h"

#include <cctype>
#include <utility>

namespace tovik::core {

std::optional<Value> LlmRunner::run_json(const std::string& prompt) { return extract_json(run(prompt)); }

PromptParts split_prompt(const std::string& prompt) {
  static constexpr std::string_view kSeparator = "\n---\n";
  const std::size_t at = prompt.find(kSeparator);
  if (at == std::string::npos) return {"", prompt};
  return {std::string(util::text::strip(std::string_view(prompt).substr(0, at))),
          std::string(util::text::strip(std::string_view(prompt).substr(at + kSeparator.size())))};
}

namespace {

// Exactly one JSON value with only JSON white space around it.
std::optional<Value> parse_whole(std::string_view text, bool& parsed) {
  parsed = false;
  // The parser would skip a byte order mark that is no JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  parsed = true;
  if (value.is_null()) return std::nullopt;
  return value;
}

// The byte length of the white-space character (as a Unicode-aware \s sees
// it) that starts at `pos`, or 0 when there is none.
std::size_t space_length_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned b0 = byte(pos);
  if (b0 < 0x80) return b0 != 0 && util::text::is_space(b0) ? 1 : 0;
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size()) return 0;
  const std::u32string code_point = util::text::to_code_points(text.substr(pos, length));
  return code_point.size() == 1 && util::text::is_space(code_point[0]) ? length : 0;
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
    while (std::size_t length = space_length_at(text, space_end)) space_end += length;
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

std::optional<Value> parse_span(std::string_view text, char open, char close, bool& parsed) {
  parsed = false;
  std::size_t first = text.find(open);
  std::size_t last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return std::nullopt;
  return parse_whole(text.substr(first, last - first + 1), parsed);
}

}  // namespace

std::optional<Value> extract_json(std::string_view text) {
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


}  // namespace tovik::core

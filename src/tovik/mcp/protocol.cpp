#include "tovik/mcp/protocol.h"

#include <algorithm>

namespace tovik::mcp {

bool is_supported_version(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

std::string negotiate_version(std::string_view requested) {
  return std::string(is_supported_version(requested) ? requested : kProtocolVersions.back());
}

Json make_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json make_error(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

namespace {

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<Json> parse_bounded(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || nests_deeper_than(text, kMaxNestingDepth)) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

ParsedMessage parse_message(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return {.error_reply = make_error(nullptr, kParseError, "Parse error: the message holds a NUL byte")};
  }
  if (nests_deeper_than(text, kMaxNestingDepth)) {
    return {.error_reply = make_error(nullptr, kInvalidRequest,
                                      "Invalid Request: JSON nested deeper than " +
                                          std::to_string(kMaxNestingDepth) + " levels")};
  }
  if (auto message = parse_bounded(text)) return {.message = std::move(message)};
  return {.error_reply = make_error(nullptr, kParseError, "Parse error: the message is not valid JSON")};
}

std::string to_wire(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovik::mcp

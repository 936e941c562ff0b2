#include "tovik/mcp/protocol.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <nlohmann/detail/input/json_sax.hpp>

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

Json make_tool_error(std::string_view message) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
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

// Whether a number's text is an integer (a sign and digits): the reader makes a floating-point
// number of one only when it does not fit 64 bits.
bool integer_shaped(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Builds the message as the library does, but keeps an oversized integer of a tool call's
// arguments as its text (kOversizedIntegerSubtype). Tracks where each value lies: in a message
// (or a message of a batch), under "params", then "arguments", then one argument's name.
class MessageBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit MessageBuilder(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t size) {
    frames_.push_back({true, {}});
    return Base::start_object(size);
  }
  bool key(string_t& name) {
    frames_.back().key = name;
    return Base::key(name);
  }
  bool end_object() {
    frames_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t size) {
    frames_.push_back({false, {}});
    return Base::start_array(size);
  }
  bool end_array() {
    frames_.pop_back();
    return Base::end_array();
  }
  bool number_float(number_float_t value, const string_t& text) {
    if (!integer_shaped(text) || !in_arguments()) return Base::number_float(value, text);
    binary_t kept(std::vector<std::uint8_t>(text.begin(), text.end()), kOversizedIntegerSubtype);
    return Base::binary(kept);
  }

 private:
  struct Frame {
    bool object;
    std::string key;
  };
  bool in_arguments() const {
    const std::size_t start = !frames_.empty() && !frames_.front().object ? 1 : 0;  // a batch
    if (frames_.size() != start + 3) return false;
    const Frame* f = frames_.data() + start;
    return f[0].object && f[0].key == "params" && f[1].object && f[1].key == "arguments" && f[2].object;
  }

  std::vector<Frame> frames_;
};

}  // namespace

std::optional<std::string> oversized_integer_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kOversizedIntegerSubtype) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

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
  Json message;
  MessageBuilder builder(message);
  if (Json::sax_parse(text, &builder) && !message.is_discarded()) return {.message = std::move(message)};
  return {.error_reply = make_error(nullptr, kParseError, "Parse error: the message is not valid JSON")};
}

Json written_result(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWrittenResultSubtype);
}

Json shared_result(const std::string& text) {
  const std::string* named = &text;
  std::vector<std::uint8_t> bytes(sizeof named);
  std::memcpy(bytes.data(), &named, sizeof named);
  return Json::binary(std::move(bytes), kSharedResultSubtype);
}

namespace {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The text of a reply's written result (written_result); none for any other message.
std::optional<std::string_view> written_result_of(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto result = message.find("result");
  if (result == message.end() || !result->is_binary()) return std::nullopt;
  const auto& bytes = result->get_binary();
  if (!bytes.has_subtype()) return std::nullopt;
  if (bytes.subtype() == kSharedResultSubtype && bytes.size() == sizeof(const std::string*)) {
    const std::string* named = nullptr;
    std::memcpy(&named, bytes.data(), sizeof named);
    return std::string_view(*named);
  }
  if (bytes.subtype() != kWrittenResultSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Appends one message of a batch: a reply with a written result as its other members and then the
// result's text, anything else as the library writes it.
void append_wire(std::string& out, const Json& message) {
  const auto written = written_result_of(message);
  if (!written) {
    out += dump(message);
    return;
  }
  out += '{';
  for (auto member = message.begin(); member != message.end(); ++member) {
    if (member.key() == "result") continue;
    out += dump(Json(member.key()));
    out += ':';
    out += dump(member.value());
    out += ',';
  }
  out += "\"result\":";
  out += *written;
  out += '}';
}

}  // namespace

std::string to_wire(const Json& message) {
  bool any_written = false;
  std::size_t written = 0;
  const auto count = [&](const Json& one) {
    if (const auto text = written_result_of(one)) {
      any_written = true;
      written += text->size();
    }
  };
  if (message.is_array()) {
    for (const Json& one : message) count(one);
  } else {
    count(message);
  }
  if (!any_written) return dump(message);
  // Room for it all at once: a large text grown step by step is copied, and its new pages
  // touched, each time it grows.
  std::string out;
  out.reserve(written + 128 * (message.is_array() ? message.size() + 1 : 1));
  if (!message.is_array()) {
    append_wire(out, message);
    return out;
  }
  out += '[';
  for (const Json& one : message) {
    if (out.size() > 1) out += ',';
    append_wire(out, one);
  }
  out += ']';
  return out;
}

}  // namespace tovik::mcp

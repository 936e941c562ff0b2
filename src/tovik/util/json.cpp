/*
 * Writes nlohmann values as JSON text or in Python's str and repr forms, and parses JSON text back
 * into them. The writing side recurses over a value and appends to one growing string: Writer does
 * so for the dumps functions, append_py for py_str and py_repr. The reading side handles a byte
 * order mark first, then uses nlohmann's own parser for plain json and OrderedBuilder, fed by
 * parser events, for ordered_json. Both sides share check_depth.
 */
#include "tovik/util/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "tovik/util/text.h"

namespace tovik::util::json {
namespace {

// The outermost value is at depth 0, so a value at depth 512 still passes and one at 513 is
// refused. Writer::write and append_py recurse once per level, so this also bounds the stack they
// use.
constexpr int kMaxDepth = 512;

void check_depth(int depth) {
  if (depth > kMaxDepth) throw JsonError("JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

void append_u_escape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// The two-character escapes JSON has for quotes, backslash and five controls.
bool append_short_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '"': out.append("\\\""); return true;
    case '\\': out.append("\\\\"); return true;
    case '\n': out.append("\\n"); return true;
    case '\r': out.append("\\r"); return true;
    case '\t': out.append("\\t"); return true;
    case '\b': out.append("\\b"); return true;
    case '\f': out.append("\\f"); return true;
    default: return false;
  }
}

// Scans for the simple case, else repairs the text and escapes it by byte when non-ASCII may stay,
// by code point when it may not. The scan turns away 0x7F and bytes from 0x80 up, because the slow
// path may have to change them.
void write_string(std::string& out, std::string_view raw, bool ensure_ascii) {
  // Most strings are printable ASCII with nothing to escape: written as they are.
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; })) {
    out.push_back('"');
    out.append(raw);
    out.push_back('"');
    return;
  }
  const std::string text = text::decode_replace(raw);
  out.push_back('"');
  if (!ensure_ascii) {
    for (char c : text) {
      // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
      // character below 0x20. The bytes of a multi-byte sequence are all 0x80 or more, so they go
      // out unchanged.
      const auto b = static_cast<unsigned char>(c);
      if (append_short_escape(out, b)) continue;
      if (b < 0x20) {
        append_u_escape(out, b);
      } else {
        out.push_back(c);
      }
    }
  } else {
    for (char32_t cp : text::to_code_points(text)) {
      if (append_short_escape(out, cp)) continue;
      if (cp >= 0x20 && cp < 0x7F) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x10000) {
        append_u_escape(out, cp);
      } else {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
      }
    }
  }
  out.push_back('"');
}

std::string json_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  return text::float_repr(value);
}

struct Writer {
  // Held by reference, so a Writer must not outlive the options it was made with.
  const DumpOptions& options;
  std::string item_sep;
  std::string key_sep;
  std::string out;

  explicit Writer(const DumpOptions& o) : options(o) {
    // A separator set by the caller wins. The test is whether an indent is present, not its value,
    // so indent 0 also gets the bare comma and leaves no blank before the line break.
    item_sep = !o.item_separator.empty() ? o.item_separator : o.indent ? "," : ", ";
    key_sep = !o.key_separator.empty() ? o.key_separator : ": ";
  }

  void newline(int depth) {
    // A negative indent counts as 0 below, since the cast would otherwise turn it into a huge
    // size. Indent 2 at depth 3 gives six blanks.
    if (!options.indent) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(std::max(0, *options.indent)) * static_cast<std::size_t>(depth), ' ');
  }

  template <class J>
  void write(const J& v, int depth) {
    check_depth(depth);
    switch (v.type()) {
      case nlohmann::json::value_t::null: out.append("null"); return;
      case nlohmann::json::value_t::boolean: out.append(v.template get<bool>() ? "true" : "false"); return;
      case nlohmann::json::value_t::number_integer: out.append(std::to_string(v.template get<std::int64_t>())); return;
      case nlohmann::json::value_t::number_unsigned: out.append(std::to_string(v.template get<std::uint64_t>())); return;
      case nlohmann::json::value_t::number_float: out.append(json_float(v.template get<double>())); return;
      case nlohmann::json::value_t::string: write_string(out, v.template get_ref<const std::string&>(), options.ensure_ascii); return;
      case nlohmann::json::value_t::array: {
        // Leaving early keeps the brackets together; with an indent the code below would put a
        // line break between them.
        if (v.empty()) {
          out.append("[]");
          return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out.append(item_sep);
          first = false;
          newline(depth + 1);
          write(item, depth + 1);
        }
        newline(depth);
        out.push_back(']');
        return;
      }
      case nlohmann::json::value_t::object: {
        if (v.empty()) {
          out.append("{}");
          return;
        }
        // Holds views of the keys and pointers to the values, so sorting copies no value. Both
        // point into v, which must stay unchanged until the list is written.
        std::vector<std::pair<std::string_view, const J*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
        write_members(members, depth);
        return;
      }
      default:
        throw JsonError("cannot write a binary or discarded JSON value");
    }
  }

  // A non-empty object of `members` (name, value) at `depth`.
  template <class J>
  void write_members(std::vector<std::pair<std::string_view, const J*>>& members, int depth) {
    // Names compare as unsigned bytes, which for UTF-8 is code point order. Equal names, possible
    // in a list given to dumps_object, keep their given order. The sort reorders the caller's
    // vector.
    if (options.sort_keys) {
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out.append(item_sep);
      first = false;
      newline(depth + 1);
      write_string(out, key, options.ensure_ascii);
      out.append(key_sep);
      write(*value, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  }
};

template <class J>
std::string dumps_impl(const J& value, const DumpOptions& options) {
  Writer writer(options);
  writer.write(value, 0);
  // A plain return does not move a member out, so without std::move the whole text would be
  // copied.
  return std::move(writer.out);
}

std::string one_line(std::string message) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the reason.
  if (!message.empty() && message.front() == '[') {
    if (auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
  }
  message = text::decode_replace(message);  // "last read" may echo ill-formed bytes
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  constexpr std::size_t kMax = 300;
  if (text::cp_length(message) > kMax) message = std::string(text::truncate_cp(message, kMax)) + "...";
  return message;
}

// Builds an ordered value from parser events. ordered_json's own parser
// looks every member key up linearly before inserting it, which makes a large
// object quadratic; here an object's members are gathered in a plain vector
// (a repeated key keeps its first place and takes the last value, found
// through an index that large objects build on demand) and moved into the
// object in one step when it closes.
class OrderedBuilder {
 public:
  using J = nlohmann::ordered_json;

  // A handler returns true to let the parser go on. Finished values go through put and containers
  // through open, and both end in place, which finds the parent. Too deep a nesting leaves as an
  // exception, not as a false return.
  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(J::number_integer_t v) { return put(J(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return put(J(v)); }
  bool number_float(J::number_float_t v, const J::string_t&) { return put(J(v)); }
  bool string(J::string_t& v) { return put(J(std::move(v))); }
  bool binary(J::binary_t& v) { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  // Only remembers the name; place joins it to the value that follows. A key comes only inside an
  // open object, so the stack is not empty here.
  bool key(J::string_t& k) {
    check_depth(static_cast<int>(stack_.size()));
    stack_.back().key = std::move(k);
    return true;
  }
  // Members wait in the frame until now, so the object at top.value is still empty and is replaced
  // as a whole. The range constructor does not look for repeated keys; it relies on place having
  // kept them unique.
  bool end_object() {
    Frame& top = stack_.back();
    J::object_t members(std::make_move_iterator(top.members.begin()), std::make_move_iterator(top.members.end()));
    *top.value = J(std::move(members));
    stack_.pop_back();
    return true;
  }
  // The items went straight into the array as they came, so only the frame has to go.
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false makes sax_parse stop and return false; loads_impl then turns the text kept
  // here into a JsonError.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;  // members before an object builds its key index

  // One open container. value points to where it sits in its parent, or to root_, and key is the
  // name read last.
  struct Frame {
    J* value;
    std::string key{};
    std::vector<std::pair<std::string, J>> members{};           // objects only, until they close
    std::unordered_multimap<std::size_t, std::size_t> index{};  // key hash -> member position
  };

  bool open(J container) {
    // The container is placed before its frame is pushed, since place takes the top of the stack
    // as the parent.
    J* placed = place(std::move(container));
    stack_.push_back(Frame{placed});
    return true;
  }
  bool put(J value) {
    place(std::move(value));
    return true;
  }

  // Stores `value` where the parser is and returns its address, which stays
  // valid while it is open: its parent gets no new member meanwhile.
  J* place(J value) {
    check_depth(static_cast<int>(stack_.size()));
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      // Growth may move the array's earlier items, but those are closed by now and no frame points
      // to them.
      top.value->push_back(std::move(value));
      return &top.value->back();
    }
    auto& members = top.members;
    const std::hash<std::string_view> hash;
    // index has one entry per member entered so far, so its size tells where to go on. When a
    // value arrives with sixteen members present, all sixteen are entered; from then on a new
    // member is entered by the next call.
    if (members.size() >= kIndexFrom && top.index.size() < members.size()) {
      for (std::size_t i = top.index.size(); i < members.size(); ++i) top.index.emplace(hash(members[i].first), i);
    }
    std::optional<std::size_t> found;
    if (members.size() >= kIndexFrom) {
      // Different keys can share a hash, so the text of each candidate is compared as well.
      const auto [first, last] = top.index.equal_range(hash(top.key));
      for (auto it = first; it != last; ++it) {
        if (members[it->second].first == top.key) found = it->second;
      }
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == top.key) found = i;
      }
    }
    // In {"a":1,"b":2,"a":3} the second a overwrites the first where it stands, giving a = 3
    // before b = 2.
    if (found) {
      members[*found].second = std::move(value);
      return &members[*found].second;
    }
    members.emplace_back(std::move(top.key), std::move(value));
    return &members.back().second;
  }

  std::vector<Frame> stack_;
  J root_;
  std::string error_;
};

void strip_bom(std::string_view& text, const LoadOptions& options) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) {
    if (options.refuse_bom) throw JsonError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    text.remove_prefix(kBom.size());
  }
}

template <class J>
J loads_impl(std::string_view text, const LoadOptions& options) {
  strip_bom(text, options);
  // The parser calls this with the current depth as it goes. Returning true keeps the value; a
  // breach throws and ends the parse at once.
  typename J::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t, J&) {
    check_depth(depth);
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    // Only the library's own exceptions are reworded; the JsonError from check_depth is not one of
    // them and passes through as it is.
    throw JsonError(one_line(e.what()));
  }
}

template <>
nlohmann::ordered_json loads_impl<nlohmann::ordered_json>(std::string_view text, const LoadOptions& options) {
  strip_bom(text, options);
  OrderedBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                               /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(one_line(e.what()));
  }
  // A syntax error comes back as a false return with its text in the builder, unlike the
  // exceptions caught above.
  if (!parsed) throw JsonError(one_line(builder.error()));
  return builder.take();
}

template <class J>
void append_py(std::string& out, const J& v, bool quote_strings, int depth, const ExtraForm* extra = nullptr) {
  // quote_strings concerns this value alone, as members are always shown in repr form: the string
  // a gives a under py_str, but a list holding it gives ['a'].
  check_depth(depth);
  switch (v.type()) {
    case nlohmann::json::value_t::null: out.append("None"); return;
    case nlohmann::json::value_t::boolean: out.append(v.template get<bool>() ? "True" : "False"); return;
    case nlohmann::json::value_t::number_integer: out.append(std::to_string(v.template get<std::int64_t>())); return;
    case nlohmann::json::value_t::number_unsigned: out.append(std::to_string(v.template get<std::uint64_t>())); return;
    case nlohmann::json::value_t::number_float: out.append(text::float_repr(v.template get<double>())); return;
    case nlohmann::json::value_t::string: {
      const auto& s = v.template get_ref<const std::string&>();
      out.append(quote_strings ? text::py_repr(s) : s);
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(", ");
        first = false;
        append_py(out, item, true, depth + 1, extra);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.append(", ");
        first = false;
        out.append(text::py_repr(it.key()));
        out.append(": ");
        append_py(out, it.value(), true, depth + 1, extra);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::binary:
      // ExtraForm takes an ordered_json, so only that instantiation asks it. Both the pointer and
      // the function are tested: null means none was passed, and calling an empty std::function
      // throws.
      if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        if (extra && *extra) {
          out.append((*extra)(v, quote_strings));
          return;
        }
      }
      throw JsonError("cannot show a binary or discarded JSON value");
    default:
      throw JsonError("cannot show a binary or discarded JSON value");
  }
}

template <class J>
bool truthy_impl(const J& v) {
  // Members are not looked at, so [0] is true, and so is the string "0". NaN is true too, since it
  // differs from 0.0.
  switch (v.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return v.template get<bool>();
    case nlohmann::json::value_t::number_integer: return v.template get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return v.template get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return v.template get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !v.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !v.empty();
    case nlohmann::json::value_t::binary: return !v.get_binary().empty();  // like bytes
    default: return false;
  }
}

}  // namespace

std::string dumps(const nlohmann::json& value, const DumpOptions& options) { return dumps_impl(value, options); }
void append_string(std::string& out, std::string_view raw, bool ensure_ascii) { write_string(out, raw, ensure_ascii); }
std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options) { return dumps_impl(value, options); }

template <class J>
std::string dumps_object_impl(const std::vector<std::pair<std::string_view, const J*>>& members,
                              const DumpOptions& options) {
  // write_members expects at least one member; with an indent it would put a line break between
  // the braces.
  if (members.empty()) return "{}";
  Writer writer(options);
  // Copies the list because sort_keys reorders it; the values behind the pointers are not copied.
  auto listed = members;
  writer.write_members(listed, 0);
  return std::move(writer.out);
}

std::string dumps_object(const std::vector<std::pair<std::string_view, const nlohmann::json*>>& members,
                         const DumpOptions& options) {
  return dumps_object_impl(members, options);
}
std::string dumps_object(const std::vector<std::pair<std::string_view, const nlohmann::ordered_json*>>& members,
                         const DumpOptions& options) {
  return dumps_object_impl(members, options);
}

nlohmann::json loads(std::string_view text, const LoadOptions& options) {
  return loads_impl<nlohmann::json>(text, options);
}
nlohmann::ordered_json loads_ordered(std::string_view text, const LoadOptions& options) {
  return loads_impl<nlohmann::ordered_json>(text, options);
}

std::string py_str(const nlohmann::json& value) {
  std::string out;
  // The false asks for the str form at the top, so a lone string comes out without quotes.
  append_py(out, value, false, 0);
  return out;
}
std::string py_str(const nlohmann::ordered_json& value) {
  std::string out;
  append_py(out, value, false, 0);
  return out;
}
std::string py_repr(const nlohmann::json& value) {
  std::string out;
  append_py(out, value, true, 0);
  return out;
}
std::string py_repr(const nlohmann::ordered_json& value) {
  std::string out;
  append_py(out, value, true, 0);
  return out;
}

std::string py_str(const nlohmann::ordered_json& value, const ExtraForm& extra) {
  std::string out;
  append_py(out, value, false, 0, &extra);
  return out;
}
std::string py_repr(const nlohmann::ordered_json& value, const ExtraForm& extra) {
  std::string out;
  append_py(out, value, true, 0, &extra);
  return out;
}

bool py_truthy(const nlohmann::json& value) { return truthy_impl(value); }
bool py_truthy(const nlohmann::ordered_json& value) { return truthy_impl(value); }

}  // namespace tovik::util::json

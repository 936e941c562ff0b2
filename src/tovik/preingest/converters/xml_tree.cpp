/*
 * Parses XML into a tree, either whole or one matching element at a time. A single loop in
 * Parser::document serves both: it keeps a stack of open nodes above an unnamed root, and in
 * capture mode hands each finished element to a callback and then frees it. Text becomes child
 * nodes with an empty name, and the lookup functions rely on that to tell text from elements.
 * Errors in the markup and exceeded limits end the parse with a ConversionError.
 */
#include "tovik/preingest/converters/xml_tree.h"

#include <cstdlib>
#include <functional>

#include "tovik/preingest/converters/tool.h"
#include "tovik/util/text.h"

namespace tovik::preingest::converters {
namespace {

// Also bounds the recursion of collect_text and collect, and that of destroying a tree, which all
// go as deep as the elements nest.
constexpr std::size_t kMaxDepth = 256;
// Nodes of one tree held at once: a part of small elements costs some hundred bytes per element.
constexpr std::size_t kMaxNodes = 1'000'000;

// Replaces the five predefined entities and numeric references; whatever it does not recognise
// stays as written.
std::string decode_entities(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const auto semi = raw.find(';', i);
    // A semicolon more than 12 characters on is taken as unrelated, and the ampersand stands for
    // itself. The highest code point still fits: in "&#x10FFFF;" the distance is 9.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (!name.empty() && name[0] == '#') {
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      const std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      // "&#x41;" gives the digits "41", read in base 16 as 65, the letter A. `end` must reach the
      // terminator, so "12z" is refused, and a number too large for the type comes back as its
      // maximum, which the range test refuses too.
      const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (digits.empty() || *end != '\0' || cp > 0x10FFFF) {
        out.append(raw.substr(i, semi - i + 1));
      } else {
        util::text::append_utf8(out, static_cast<char32_t>(cp));
      }
    } else {
      out.append(raw.substr(i, semi - i + 1));  // no other entity is ever expanded
    }
    // Going on behind the semicolon means decoded text is not decoded again: "&amp;lt;" yields
    // "&lt;", not "<".
    i = semi;
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view xml) : xml_(xml) {}

  // With `capture` empty, the whole document; otherwise every element whose
  // local name is `capture` (not below another) goes to `emit` as soon as it
  // closes, and nothing else is kept.
  std::unique_ptr<XmlNode> document(std::string_view capture = {},
                                    const std::function<void(const XmlNode&)>* emit = nullptr) {
    auto root = std::make_unique<XmlNode>();
    // Innermost node last. These pointers only borrow: a node belongs to its parent's children or
    // to `captured`, and moving a unique_ptr does not change the node's address.
    std::vector<XmlNode*> open{root.get()};
    std::unique_ptr<XmlNode> captured;  // the element being built in capture mode
    std::size_t outside = 0;            // open elements outside any capture
    const bool streaming = !capture.empty();
    // True when new nodes are to be kept: for the whole document, or while a captured element is
    // open.
    auto building = [&] { return !streaming || captured != nullptr; };
    while (pos_ < xml_.size()) {
      if (xml_[pos_] != '<') {
        const auto next = xml_.find('<', pos_);
        const std::string_view raw = xml_.substr(pos_, next == std::string_view::npos ? next : next - pos_);
        // A stack of one means no element is open, so the line breaks around the document element
        // are dropped.
        if (building() && open.size() > 1) {
          count_node();
          auto text = std::make_unique<XmlNode>();
          text->text = decode_entities(raw);
          open.back()->children.push_back(std::move(text));
        }
        pos_ = next == std::string_view::npos ? xml_.size() : next;
        continue;
      }
      // The order of these tests matters: "<!" also begins comments and CDATA, so both must come
      // before the declaration case, and a start tag is what remains.
      if (starts("<?")) {
        skip_past("?>");
      } else if (starts("<!--")) {
        skip_past("-->");
      } else if (starts("<![CDATA[")) {
        const auto end = xml_.find("]]>", pos_);
        if (end == std::string_view::npos) fail("unterminated CDATA");
        if (building()) {
          count_node();
          auto text = std::make_unique<XmlNode>();
          // The 9 is the length of "<![CDATA[". The content is copied without decoding, so "&lt;"
          // in it stays four characters.
          text->text = std::string(xml_.substr(pos_ + 9, end - pos_ - 9));
          open.back()->children.push_back(std::move(text));
        }
        pos_ = end + 3;
      } else if (starts("<!")) {
        skip_declaration();
      } else if (starts("</")) {
        const auto end = xml_.find('>', pos_);
        if (end == std::string_view::npos) fail("unterminated end tag");
        pos_ = end + 1;
        if (building()) {
          if (open.size() <= 1) fail("unbalanced end tag");
          open.pop_back();
          // Only the root is left on the stack, so the tag just read closed the captured element
          // itself.
          if (streaming && open.size() == 1) emit_captured(captured, open, emit);
        } else {
          if (outside == 0) fail("unbalanced end tag");
          --outside;
        }
      } else {
        auto element = start_tag();
        const bool closed = last_tag_closed_;
        // Outside a capture, an element with another name is parsed and dropped at once; only the
        // count of open ones remains, to match their end tags and limit the depth.
        if (!building() && element->local_name() != capture) {
          if (!closed && ++outside > kMaxDepth) fail("nesting too deep");
          continue;
        }
        count_node();
        // Taken before the move below empties `element`.
        XmlNode* raw = element.get();
        if (building()) {
          open.back()->children.push_back(std::move(element));
        } else {
          captured = std::move(element);
        }
        if (!closed) {
          // The depth of a captured element includes the dropped ones around it, so both modes
          // keep the same limit.
          if (outside + open.size() > kMaxDepth) fail("nesting too deep");
          open.push_back(raw);
        } else if (streaming && open.size() == 1) {
          emit_captured(captured, open, emit);
        }
      }
    }
    if (streaming) {
      // The text ended inside a captured element, which is refused rather than emitted incomplete.
      if (captured) fail("unterminated element");
      return nullptr;
    }
    for (auto& child : root->children) {
      // CDATA outside any element can also hang below the root, hence the search for a named
      // child. Moving it out lets it outlive the root.
      if (!child->name.empty()) return std::move(child);
    }
    fail("no document element");
  }

 private:
  [[noreturn]] void fail(const std::string& why) const { throw ConversionError("malformed XML: " + why); }
  void count_node() {
    if (++nodes_ > kMaxNodes) fail("more than " + std::to_string(kMaxNodes) + " nodes in one tree");
  }
  void emit_captured(std::unique_ptr<XmlNode>& captured, std::vector<XmlNode*>& open,
                     const std::function<void(const XmlNode&)>* emit) {
    // Taking ownership first leaves `captured` null, which ends building mode. The node dies when
    // this returns, so the callback must copy what it keeps.
    const std::unique_ptr<XmlNode> done = std::move(captured);
    open.resize(1);
    // The node limit applies to each emitted tree, not to the sum over a long document.
    nodes_ = 0;
    (*emit)(*done);
  }
  // Near the end of the text substr returns a shorter view, which compares unequal instead of
  // reading beyond it.
  bool starts(std::string_view s) const { return xml_.substr(pos_, s.size()) == s; }
  void skip_past(std::string_view end) {
    const auto at = xml_.find(end, pos_);
    if (at == std::string_view::npos) fail("unterminated markup");
    pos_ = at + end.size();
  }
  // <!DOCTYPE ...> with an internal subset in brackets: skipped, never read.
  void skip_declaration() {
    // In "<!DOCTYPE a [<!ENTITY b 'c'>]>" the first ">" is met at bracket depth 1 and passed over;
    // the second, at depth 0, ends the declaration.
    int brackets = 0;
    for (; pos_ < xml_.size(); ++pos_) {
      if (xml_[pos_] == '[') ++brackets;
      else if (xml_[pos_] == ']') --brackets;
      else if (xml_[pos_] == '>' && brackets <= 0) {
        ++pos_;
        return;
      }
    }
    fail("unterminated declaration");
  }
  static bool is_name_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/'; }

  // Expects pos_ on the "<" and leaves it behind the tag. Whether the tag closed itself is passed
  // back through last_tag_closed_, which the next start tag overwrites.
  std::unique_ptr<XmlNode> start_tag() {
    auto node = std::make_unique<XmlNode>();
    ++pos_;
    const std::size_t name_start = pos_;
    while (pos_ < xml_.size() && !is_name_end(xml_[pos_])) ++pos_;
    node->name = std::string(xml_.substr(name_start, pos_ - name_start));
    if (node->name.empty()) fail("empty element name");
    while (true) {
      while (pos_ < xml_.size() && (xml_[pos_] == ' ' || xml_[pos_] == '\t' || xml_[pos_] == '\n' || xml_[pos_] == '\r')) ++pos_;
      if (pos_ >= xml_.size()) fail("unterminated start tag");
      if (xml_[pos_] == '>') {
        ++pos_;
        last_tag_closed_ = false;
        return node;
      }
      if (starts("/>")) {
        pos_ += 2;
        last_tag_closed_ = true;
        return node;
      }
      const auto eq = xml_.find('=', pos_);
      if (eq == std::string_view::npos) fail("attribute without value");
      // Blanks are allowed on both sides of the "=": strip removes those before it and the loop
      // below skips those after.
      std::string attr_name(util::text::strip(xml_.substr(pos_, eq - pos_)));
      pos_ = eq + 1;
      while (pos_ < xml_.size() && (xml_[pos_] == ' ' || xml_[pos_] == '\n' || xml_[pos_] == '\t' || xml_[pos_] == '\r')) ++pos_;
      if (pos_ >= xml_.size() || (xml_[pos_] != '"' && xml_[pos_] != '\'')) fail("unquoted attribute");
      const char quote = xml_[pos_];
      // The search looks only for the quote that opened the value, so the other kind, or a ">",
      // may stand inside it.
      const auto close = xml_.find(quote, pos_ + 1);
      if (close == std::string_view::npos) fail("unterminated attribute");
      node->attributes.emplace_back(std::move(attr_name), decode_entities(xml_.substr(pos_ + 1, close - pos_ - 1)));
      pos_ = close + 1;
    }
  }

  std::string_view xml_;
  std::size_t pos_ = 0;
  std::size_t nodes_ = 0;
  bool last_tag_closed_ = false;
};

// Appends text in document order, joining the separate nodes that entities in plain text and CDATA
// sections end up in.
void collect_text(const XmlNode& node, std::string& out) {
  if (node.name.empty()) out += node.text;
  for (const auto& child : node.children) collect_text(*child, out);
}

// Does not look below a match: with one table nested in another, only the outer is listed, and a
// further search from it finds the inner. The starting node itself is not tested.
void collect(const XmlNode& node, std::string_view local, std::vector<const XmlNode*>& out) {
  for (const auto& child : node.children) {
    if (child->name.empty()) continue;
    if (child->local_name() == local) {
      out.push_back(child.get());
    } else {
      collect(*child, local, out);
    }
  }
}

}  // namespace

std::string XmlNode::attribute(std::string_view wanted) const {
  for (const auto& [key, value] : attributes) {
    // The key is compared with its prefix, unlike element lookups, which use the local name. A
    // missing attribute and an empty one both give "".
    if (key == wanted) return value;
  }
  return "";
}

std::string_view XmlNode::local_name() const {
  const std::string_view n(name);
  const auto colon = n.find(':');
  // "a:b" gives "b". The result is a view into `name`, valid only while the node lives and its
  // name is unchanged.
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string XmlNode::all_text() const {
  std::string out;
  collect_text(*this, out);
  return out;
}

// The pointers are borrowed from this tree and must not be used after it is destroyed.
std::vector<const XmlNode*> XmlNode::find_all(std::string_view local) const {
  std::vector<const XmlNode*> out;
  collect(*this, local, out);
  return out;
}

// Looks at direct children only and returns the first match, or null when there is none.
const XmlNode* XmlNode::child(std::string_view local) const {
  for (const auto& c : children) {
    if (!c->name.empty() && c->local_name() == local) return c.get();
  }
  return nullptr;
}

std::unique_ptr<XmlNode> parse_xml(std::string_view xml) {
  // Drops a UTF-8 byte order mark. A text shorter than three bytes simply does not match.
  if (xml.substr(0, 3) == "\xEF\xBB\xBF") xml.remove_prefix(3);
  return Parser(xml).document();
}

void for_each_element(std::string_view xml, std::string_view local,
                      const std::function<void(const XmlNode&)>& on_element) {
  if (xml.substr(0, 3) == "\xEF\xBB\xBF") xml.remove_prefix(3);
  // `local` must not be empty: an empty name selects whole-document mode, in which the callback is
  // not called.
  Parser(xml).document(local, &on_element);
}

}  // namespace tovik::preingest::converters

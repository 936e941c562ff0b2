#pragma once
// A small, non-validating XML reader for the parts of office files: elements,
// attributes and text, the five named entities and character references. It
// never loads a DTD or expands any other entity, and bounds the nesting.
// Large parts are read element by element (for_each_element).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::preingest::converters {

struct XmlNode {
  std::string name;  // qualified name as written ("a:t"); empty for a text node
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::unique_ptr<XmlNode>> children;
  std::string text;  // a text node's text

  // The attribute `name` (qualified), or "".
  std::string attribute(std::string_view name) const;
  // The local part of the name ("a:t" -> "t").
  std::string_view local_name() const;
  // All text below this node, in document order.
  std::string all_text() const;
  // Every descendant element with local name `local`, in document order (not below a match).
  std::vector<const XmlNode*> find_all(std::string_view local) const;
  // The first child element with local name `local`, or nullptr.
  const XmlNode* child(std::string_view local) const;
};

// The document element of `xml`. Throws ConversionError (tool.h) for text
// that is not well-formed enough to read.
std::unique_ptr<XmlNode> parse_xml(std::string_view xml);

// Calls `on_element` with each element of `xml` whose local name is `local`
// (not below another such element), built one at a time as it closes; the
// rest of the document is read but never held. Throws ConversionError (tool.h)
// for text that is not well-formed enough to read.
void for_each_element(std::string_view xml, std::string_view local,
                      const std::function<void(const XmlNode&)>& on_element);

}  // namespace tovik::preingest::converters

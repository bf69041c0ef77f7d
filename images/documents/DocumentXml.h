#pragma once
// DocumentXml: the small XML members of documents (OOXML core and app properties, ODF
// meta.xml, Uyap content.xml) turned into property nodes; a DOCTYPE or a member above
// kMaxPropertyXmlBytes is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ds {

class TPropertyNode;

// Elements nested deeper than this below the root element get no node (property trees are
// shallow; a deep one would only cost stack in every walk over the tree).
constexpr int32_t kMaxPropertyXmlDepth = 64;
// The largest XML member (in bytes, inflated) that is parsed into nodes.
constexpr int64_t kMaxPropertyXmlBytes = 16 << 20;

// Parsing is pugixml's: names are the qualified names as written (no namespace processing),
// children come in document order, and an element's text value is the concatenation of its
// direct text and CDATA children. A document that declares a DOCTYPE is refused outright: no
// member of these formats has one, and refusing it keeps external entities and entity-expansion
// bombs out (the parser itself never loads or expands a declared entity either). Members above
// kMaxPropertyXmlBytes are not parsed, so a hostile member cannot take unbounded memory.
//
// Adds the nodes of the document's root element under parent:
//  - counter 0 with a title: a node named by the title (empty text value) stands for the root
//    element, whose children go under it;
//  - otherwise the element gets a node of its own valued with its text value;
//  - the children of an element go under the element's node, in document order.
// Names are qualified names, or in stripped mode the part after the first ":" with a first
// letter a..z upper-cased ("dc:title" gives "Title"; a name without ":" or ending in ":" stays
// whole). Nodes carry offset -1, length -1, colour 0. False when the text does not parse, is
// refused, or has no root element; nothing is added then.
bool AddXmlPropertyNodes(std::string_view xml, const std::optional<std::string>& title,
                         int32_t counter, bool stripped, TPropertyNode& parent);

// The text value of the root element's first child element named child (qualified name);
// nullopt when the text does not parse, is refused, or has no such child.
std::optional<std::string> XmlRootChildText(std::string_view xml, std::string_view child);

// "dc:title" to "Title", as above.
std::string StrippedXmlName(std::string_view qualified_name);

}  // namespace ds

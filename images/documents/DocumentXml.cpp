/*
 * Parses small XML members with pugixml after a size and DOCTYPE check. It then either copies the
 * root element's subtree into property nodes or returns the text of one child of the root. LoadXml
 * is the check shared by both public functions. AddXmlPropertyNodes walks the tree with an
 * explicit stack, bounded by kMaxPropertyXmlDepth, and TextValue gives each node its value.
 */
#include "images/documents/DocumentXml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "entries/metadata/PropertyList.h"

namespace ds {
namespace {

// Parses text into doc; false when it does not parse, declares a DOCTYPE, or is too large.
bool LoadXml(std::string_view xml, pugi::xml_document& doc) {
  // The size is checked before parsing, so an oversized member costs no parse at all.
  if (static_cast<int64_t>(xml.size()) > kMaxPropertyXmlBytes) return false;
  // parse_doctype keeps the declaration as a node, so that it can be refused below.
  const unsigned options = pugi::parse_default | pugi::parse_doctype;
  const pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), options);
  if (!result) return false;
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
    // Only the document's top-level nodes are scanned; that is where a parsed DOCTYPE declaration
    // sits.
    if (node.type() == pugi::node_doctype) return false;
  }
  // A document with no element, only comments or declarations, is refused too.
  return static_cast<bool>(doc.document_element());
}

std::string TextValue(const pugi::xml_node& element) {
  std::string text;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    // Only direct children count: <a>x<b>y</b>z</a> gives "xz" for a and "y" for b.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

TPropertyNode* AddValueNode(TPropertyNode& parent, std::string_view name,
                            const std::string& value) {
  return parent.AddNodeProperty(name, Variant(value), "", -1, -1, false, 0);
}

}  // namespace

std::string StrippedXmlName(std::string_view qualified_name) {
  const size_t colon = qualified_name.find(':');
  // "a:" and "title" are returned unchanged.
  if (colon == std::string_view::npos || colon + 1 == qualified_name.size()) {
    return std::string(qualified_name);
  }
  std::string name(qualified_name.substr(colon + 1));
  // ASCII upper-casing by subtracting 32: 't' (116) becomes 'T' (84); other first bytes are left
  // as they are.
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

bool AddXmlPropertyNodes(std::string_view xml, const std::optional<std::string>& title,
                         int32_t counter, bool stripped, TPropertyNode& parent) {
  pugi::xml_document doc;
  if (!LoadXml(xml, doc)) return false;
  // An explicit stack instead of recursion: nesting depth is the document's to choose.
  struct Pending {
    pugi::xml_node element;
    TPropertyNode* under;
    int32_t depth;  // of the element's node below the root element's
  };
  std::vector<Pending> pending;
  auto push_children = [&](const pugi::xml_node& element, TPropertyNode* node, int32_t depth) {
    // The root's children get depth 1, so elements down to depth 64 get nodes and their children
    // are dropped.
    if (depth >= kMaxPropertyXmlDepth) return;
    const size_t first = pending.size();
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) pending.push_back({child, node, depth + 1});
    }
    // Children are pushed in reverse so that popping from the back yields them in document order,
    // and each subtree is finished before its next sibling starts.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  };
  const pugi::xml_node root = doc.document_element();
  TPropertyNode* root_node = nullptr;
  // The title only stands in for the root at counter 0; the root's own name and text value are
  // then not stored.
  if (counter == 0 && title) {
    root_node = AddValueNode(parent, *title, std::string());
  } else {
    root_node = AddValueNode(parent, stripped ? StrippedXmlName(root.name()) : root.name(),
                             TextValue(root));
  }
  push_children(root, root_node, 0);
  while (!pending.empty()) {
    // Copied out before pop_back, because the element's children are pushed onto the same vector
    // afterwards.
    const Pending next = pending.back();
    pending.pop_back();
    TPropertyNode* node = AddValueNode(
        *next.under, stripped ? StrippedXmlName(next.element.name()) : next.element.name(),
        TextValue(next.element));
    push_children(next.element, node, next.depth);
  }
  return true;
}

std::optional<std::string> XmlRootChildText(std::string_view xml, std::string_view child) {
  pugi::xml_document doc;
  if (!LoadXml(xml, doc)) return std::nullopt;
  const std::string name(child);
  // pugixml's child() takes a NUL-terminated name, hence the std::string copy; it finds the first
  // child element with that name.
  const pugi::xml_node found = doc.document_element().child(name.c_str());
  if (!found) return std::nullopt;
  return TextValue(found);
}

}  // namespace ds

/*
 * Builds Cellebrite-style XML report text by joining strings. CellebriteItem fills one element
 * with a fixed list of named children, and CellebriteReport writes each element and its children
 * in the given order. Only the children's texts pass through the escaping; every name goes in as
 * given.
 */
#include "tests/images/support/CellebriteBuilder.h"

namespace ds::testing {
namespace {

// Replaces &, < and > with entities and copies every other byte unchanged, quotes and UTF-8 bytes
// included, which is enough for text between tags.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

CellebriteElement CellebriteItem(const std::string& full_path, const std::string& path,
                                 const std::string& id, const std::string& file_size,
                                 const std::string& element) {
  // Children come out in this order; the time fields, deleted and category are fixed at "0", and
  // hash is an empty text, so the report writes an empty hash element rather than leaving it out.
  return CellebriteElement{element,
                           {{"fullpath", full_path},
                            {"id", id},
                            {"path", path},
                            {"fileSize", file_size},
                            {"created", "0"},
                            {"accessed", "0"},
                            {"written", "0"},
                            {"deleted", "0"},
                            {"changed", "0"},
                            {"category", "0"},
                            {"hash", ""}}};
}

std::string CellebriteReport(const std::vector<CellebriteElement>& elements,
                             const std::string& root_name) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root_name + ">\n";
  for (const CellebriteElement& e : elements) {
    xml += "  <" + e.element + ">\n";
    for (const auto& [name, text] : e.children) {
      // The child name, like e.element and root_name, is not escaped; an empty text gives an open
      // tag directly followed by its close tag.
      xml += "    <" + name + ">" + Escaped(text) + "</" + name + ">\n";
    }
    xml += "  </" + e.element + ">\n";
  }
  return xml + "</" + root_name + ">\n";
}

}  // namespace ds::testing

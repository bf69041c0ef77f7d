#pragma once
// XmlPullReader: a forward-only XML reader over a stream (libxml2's text reader) for report
// imports, hardened against hostile documents. One reader is used by one thread at a time.
//   XmlPullReader xml(stream);
//   if (!xml.GoToPath({"ReportIndex"})) return;          // the document element
//   while (xml.NextChild(name)) { for (const XmlChildNode& n : xml.ReadChildNodes()) ... }
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/streams/Streams.h"

namespace ds {

// The most text kept of one child element, in bytes.
inline constexpr size_t kMaxXmlChildText = 65536;
// The most child elements ReadChildNodes answers for one element; later ones are skipped.
inline constexpr size_t kMaxXmlChildNodes = 1024;

struct XmlChildNode {
  std::string name;      // the element's name as written
  std::string text;      // its text content (of its descendants too), entities as written
  bool complete = true;  // false when the text was cut at kMaxXmlChildText
};

// The document is hostile input: no external entity, external DTD or network resource is
// ever loaded (an external entity reads as nothing), entity references are not substituted,
// libxml2's own limits on depth and text sizes stay on, and a child's text is cut at
// kMaxXmlChildText bytes (the node then says it is incomplete). A malformed document ends
// the walk where it breaks: every move answers false from there on and Failed() is true.
// Errors are never printed. The refusal of external entities is libxml2's process-wide entity
// loader, installed by the first reader; nothing else in the system parses XML. One reader is
// used by one thread at a time.
class XmlPullReader {
 public:
  // Reads from stream's position on; the stream must outlive the reader.
  explicit XmlPullReader(TStream& stream);
  ~XmlPullReader();
  XmlPullReader(const XmlPullReader&) = delete;
  XmlPullReader& operator=(const XmlPullReader&) = delete;

  // Moves to the first element reached by path from the top (the first name is the document
  // element's; names compared exactly); it becomes the current element. False when none is.
  bool GoToPath(std::initializer_list<std::string_view> path);
  // Moves to the next child element of the current element (skipping what is left of the
  // previous child) and gives its name; false at the current element's end.
  bool NextChild(std::string& name);
  // The child elements of the child NextChild stopped on, in order, each with its text; the
  // reader then stands at that child's end. Empty for an empty child or when called twice.
  std::vector<XmlChildNode> ReadChildNodes();
  // The document did not parse up to here.
  bool Failed() const { return FFailed; }

 private:
  struct Engine;  // the libxml2 reader
  // One step; false at the document's end or on an error (then FFailed).
  bool Step();

  std::unique_ptr<Engine> FEngine;
  bool FFailed = false;
  bool FDone = false;          // no more moves: the end, an error, or the current element ended
  int32_t FCurrentDepth = -1;  // depth of the current element
  bool FCurrentEmpty = false;  // the current element is written empty ("<x/>")
  int32_t FChildDepth = -1;    // depth of the child NextChild stopped on; -1 when read
  bool FChildEmpty = false;
};

}  // namespace ds

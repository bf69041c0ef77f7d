#include "images/cellebrite/XmlPullReader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <mutex>

namespace ds {
namespace {

// Every external entity, DTD or other resource the parser would load reads as absent.
xmlParserInputPtr RefuseExternalEntity(const char* /*url*/, const char* /*id*/,
                                       xmlParserCtxtPtr /*context*/) {
  return nullptr;
}

void InstallEntityLoader() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(&RefuseExternalEntity);
  });
}

int ReadFromStream(void* context, char* buffer, int length) {
  auto* stream = static_cast<TStream*>(context);
  try {
    const int32_t got = stream->Read(buffer, length);
    return got < 0 ? -1 : got;
  } catch (const Exception&) {
    return -1;
  }
}

int CloseNothing(void* /*context*/) { return 0; }

// Errors are noted, never printed; warnings change nothing.
void NoteError(void* context, xmlErrorPtr error) {
  if (context == nullptr || (error != nullptr && error->level < XML_ERR_ERROR)) return;
  *static_cast<bool*>(context) = true;
}

std::string NodeName(xmlTextReaderPtr reader) {
  const xmlChar* name = xmlTextReaderConstName(reader);
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name)) : std::string();
}

}  // namespace

struct XmlPullReader::Engine {
  xmlTextReaderPtr reader = nullptr;
  bool error = false;  // set by the error handler
  ~Engine() {
    if (reader != nullptr) xmlFreeTextReader(reader);
  }
};

XmlPullReader::XmlPullReader(TStream& stream) : FEngine(std::make_unique<Engine>()) {
  InstallEntityLoader();
  // No XML_PARSE_NOENT, DTDLOAD, DTDATTR, XINCLUDE or HUGE: nothing outside the document is
  // read and libxml2's size limits hold.
  FEngine->reader = xmlReaderForIO(&ReadFromStream, &CloseNothing, &stream, nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (FEngine->reader == nullptr) {
    FFailed = true;
    FDone = true;
    return;
  }
  xmlTextReaderSetStructuredErrorHandler(FEngine->reader, &NoteError, &FEngine->error);
}

XmlPullReader::~XmlPullReader() = default;

bool XmlPullReader::Step() {
  if (FFailed) return false;
  // The reader parses ahead: an error it met further on must not end the nodes before it,
  // so only its answer counts here.
  const int result = xmlTextReaderRead(FEngine->reader);
  if (result == 1) return true;
  if (result != 0 || FEngine->error) FFailed = true;
  FDone = true;
  return false;
}

bool XmlPullReader::GoToPath(std::initializer_list<std::string_view> path) {
  if (FDone || path.size() == 0) return false;
  const std::vector<std::string_view> names(path);
  const int32_t last = static_cast<int32_t>(names.size()) - 1;
  int32_t level = 0;
  while (Step()) {
    xmlTextReaderPtr r = FEngine->reader;
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) continue;
    const int32_t depth = xmlTextReaderDepth(r);
    if (depth > level) continue;  // inside an element that is not on the path
    level = depth;
    if (NodeName(r) != names[static_cast<size_t>(level)]) continue;
    const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
    if (level == last) {
      FCurrentDepth = depth;
      FCurrentEmpty = empty;
      FChildDepth = -1;
      return true;
    }
    if (!empty) ++level;
  }
  return false;
}

bool XmlPullReader::NextChild(std::string& name) {
  name.clear();
  if (FDone || FCurrentDepth < 0) return false;
  if (FCurrentEmpty) {
    FDone = true;
    return false;
  }
  if (FChildDepth >= 0 && FChildEmpty) FChildDepth = -1;  // an empty child has nothing left
  while (Step()) {
    xmlTextReaderPtr r = FEngine->reader;
    const int type = xmlTextReaderNodeType(r);
    const int32_t depth = xmlTextReaderDepth(r);
    if (depth <= FCurrentDepth) {
      if (type == XML_READER_TYPE_END_ELEMENT || type == XML_READER_TYPE_ELEMENT) {
        FDone = true;
        return false;
      }
      continue;
    }
    if (type == XML_READER_TYPE_ELEMENT && depth == FCurrentDepth + 1) {
      name = NodeName(r);
      FChildDepth = depth;
      FChildEmpty = xmlTextReaderIsEmptyElement(r) == 1;
      return true;
    }
  }
  return false;
}

std::vector<XmlChildNode> XmlPullReader::ReadChildNodes() {
  std::vector<XmlChildNode> nodes;
  if (FDone || FChildDepth < 0) return nodes;
  const int32_t child = FChildDepth;
  FChildDepth = -1;
  if (FChildEmpty) return nodes;
  bool in_node = false;  // the last node taken is still open
  while (Step()) {
    xmlTextReaderPtr r = FEngine->reader;
    const int type = xmlTextReaderNodeType(r);
    const int32_t depth = xmlTextReaderDepth(r);
    if (depth <= child) {
      if (type == XML_READER_TYPE_END_ELEMENT) break;
      if (type == XML_READER_TYPE_ELEMENT) {  // cannot happen in a well-formed document
        FFailed = true;
        FDone = true;
        break;
      }
      continue;
    }
    if (depth == child + 1) {
      if (type == XML_READER_TYPE_ELEMENT) {
        in_node = nodes.size() < kMaxXmlChildNodes;
        if (in_node) nodes.push_back(XmlChildNode{NodeName(r), {}, true});
        if (xmlTextReaderIsEmptyElement(r) == 1) in_node = false;
      } else if (type == XML_READER_TYPE_END_ELEMENT) {
        in_node = false;
      }
      continue;
    }
    if (!in_node) continue;
    if (type != XML_READER_TYPE_TEXT && type != XML_READER_TYPE_CDATA &&
        type != XML_READER_TYPE_SIGNIFICANT_WHITESPACE && type != XML_READER_TYPE_WHITESPACE) {
      continue;
    }
    const xmlChar* value = xmlTextReaderConstValue(r);
    if (value == nullptr) continue;
    XmlChildNode& node = nodes.back();
    const std::string_view text(reinterpret_cast<const char*>(value));
    const size_t room = kMaxXmlChildText - std::min(node.text.size(), kMaxXmlChildText);
    if (text.size() > room) node.complete = false;
    node.text.append(text.substr(0, room));
  }
  return nodes;
}

}  // namespace ds

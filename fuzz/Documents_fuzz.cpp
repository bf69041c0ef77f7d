// Fuzz target of the document drivers: arbitrary bytes as a ZIP container must be recognised
// (through the ZIP driver and by each document driver on its own), read into property trees in
// both modes and previewed within bounds, and arbitrary bytes as an XML member must parse into
// nodes or be refused without crashing. Seeds are small documents of each kind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entries/metadata/PropertyList.h"
#include "foundation/streams/Streams.h"
#include "fuzz/FuzzStartUp.h"
#include "images/documents/DocumentDrivers.h"
#include "images/documents/DocumentXml.h"
#include "images/documents/OfficeText.h"

namespace {

// Computes the CRC-32 that ZIP stores for each member: reflected polynomial 0xEDB88320, register
// started at all ones and complemented at the end. The mask 0 - (crc & 1) is all ones when the low
// bit is set and zero otherwise, so the polynomial is XORed in only on a set bit, with no branch.
uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// Little-endian, low byte first; Put32 writes the low half and then the high half the same way.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// Stored members with a central directory.
std::vector<uint8_t> StoredZip(const std::vector<std::pair<std::string, std::string>>& members) {
  // z takes each local header followed by its data, while dir collects the matching central
  // directory entries; dir is appended only after every member, because the end record needs its
  // final offset.
  std::vector<uint8_t> z;
  std::vector<uint8_t> dir;
  for (const auto& [name, data] : members) {
    const auto offset = static_cast<uint32_t>(z.size());
    const uint32_t crc = Crc32(data);
    // Local header signature, then five 16-bit fields: version needed, flags, method 0 (stored),
    // time and date.
    Put32(z, 0x04034B50);
    for (uint32_t v : {10u, 0u, 0u, 0u, 0x5269u}) Put16(z, v);
    // The compressed and uncompressed sizes are equal because the data is stored as is.
    for (uint32_t v :
         {crc, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size())}) {
      Put32(z, v);
    }
    Put16(z, static_cast<uint32_t>(name.size()));
    // No extra field, so the data starts right after the name.
    Put16(z, 0);
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), data.begin(), data.end());
    // Central directory entry: version made by, version needed, flags, method 0, time and date.
    Put32(dir, 0x02014B50);
    for (uint32_t v : {20u, 10u, 0u, 0u, 0u, 0x5269u}) Put16(dir, v);
    for (uint32_t v :
         {crc, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size())}) {
      Put32(dir, v);
    }
    // Name length, then zero extra, comment, disk and internal attribute fields; external
    // attributes and the local header offset follow as 32-bit values.
    for (uint32_t v : {static_cast<uint32_t>(name.size()), 0u, 0u, 0u, 0u}) Put16(dir, v);
    Put32(dir, 0);
    Put32(dir, offset);
    dir.insert(dir.end(), name.begin(), name.end());
  }
  const auto dir_offset = static_cast<uint32_t>(z.size());
  z.insert(z.end(), dir.begin(), dir.end());
  // End of central directory: disk numbers 0, the entry count on this disk and in total, the
  // directory's size and offset, and no comment.
  Put32(z, 0x06054B50);
  for (uint32_t v :
       {0u, 0u, static_cast<uint32_t>(members.size()), static_cast<uint32_t>(members.size())}) {
    Put16(z, v);
  }
  Put32(z, static_cast<uint32_t>(dir.size()));
  Put32(z, dir_offset);
  Put16(z, 0);
  return z;
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const std::string core =
      "<cp:coreProperties><dc:title>T</dc:title><dcterms:created>2021-03-09T10:05:00Z"
      "</dcterms:created></cp:coreProperties>";
  return {
      StoredZip(
          {{"[Content_Types].xml", "<T/>"},
           {"docProps/core.xml", core},
           {"docProps/app.xml", "<Properties><Words>3</Words></Properties>"},
           {"word/document.xml",
            "<w:document><w:body><w:p><w:r><w:t>a &amp; b</w:t><w:tab/></w:r></w:p>"
            "<!-- c --><w:p><w:r><w:t><![CDATA[x]]></w:t></w:r></w:p></w:body></w:document>"}}),
      StoredZip({{"[Content_Types].xml", "<T/>"},
                 {"ppt/presentation.xml", "<p/>"},
                 {"ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>s</a:t></a:r></a:p></p:sld>"}}),
      StoredZip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                 {"content.xml", "<c/>"},
                 {"meta.xml",
                  "<office:document-meta><office:meta><dc:title>M</dc:title>"
                  "</office:meta></office:document-meta>"},
                 {"META-INF/manifest.xml", "<m><encryption-data/></m>"}}),
      StoredZip({{"content.xml", "<template><content>u</content></template>"}}),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The ZIP driver traces what its member list leaves out, and the trace is a started module.
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  using namespace ds;
  // The stream holds a copy of the input and is shared by every driver call below.
  TMemoryStream stream(std::vector<uint8_t>(data, data + size));
  {
    auto made = TFileDriverBase::Create(TZIPDriver::StaticClass());
    // A reference dynamic_cast throws std::bad_cast if Create returns another type, so a
    // mismatched class ends the run instead of passing silently.
    dynamic_cast<TZIPDriver&>(*made).ValidType(&stream, nullptr);
  }
  for (const FileDriverClassInfo* cls :
       {&TDocXDriver::StaticClass(), &TXLSXDriver::StaticClass(), &TPPTXDriver::StaticClass(),
        &TODT_OpenOffice_Driver::StaticClass(), &TODS_OpenOffice_Driver::StaticClass(),
        &TEPUBDriver::StaticClass(), &TXPSDriver::StaticClass(), &TUyapDriver::StaticClass(),
        &TAppleZIPDriver::StaticClass()}) {
    auto made = TFileDriverBase::Create(*cls);
    dynamic_cast<TFileDriver&>(*made).ValidType(&stream, nullptr);
  }
  // Each of the two property passes gets its own root, one with the TextOnly option and one
  // without.
  for (const bool text_only : {false, true}) {
    auto root = std::make_unique<TPropertyParent>("tree", &stream);
    if (text_only) root->AddOption("TextOnly", "");
    // ProcessProperties takes the tree through a base-class unique_ptr, so ownership of the root
    // moves into it here.
    std::unique_ptr<TPropertyNode> tree = std::move(root);
    TMicrosoftXDriver::ProcessProperties(nullptr, &TDocXDriver::StaticClass(), &stream, 0, tree);
  }
  // Left null, so the ODT pass starts without a tree.
  std::unique_ptr<TPropertyNode> odf;
  TODT_OpenOffice_Driver::ProcessProperties(nullptr, &TODT_OpenOffice_Driver::StaticClass(),
                                            &stream, 0, odf);
  TUyapDriver uyap;
  // The driver is given the stream before PreviewFile, which takes it from there.
  uyap.SetDriverStream(&stream);
  TProcessMetaDataList list;
  uyap.PreviewFile(&list);

  // The same bytes are read again, this time as the text of a single XML member.
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  TPropertyParent nodes("xml", nullptr);
  AddXmlPropertyNodes(xml, std::string("Core Properties"), 0, true, nodes);
  XmlRootChildText(xml, "content");
  for (const OfficeTextFormat format : {OfficeTextFormat::kDocx, OfficeTextFormat::kPptx}) {
    OfficeXmlText text(format);
    // Splitting at size / 2 (3 and 4 bytes for size 7) lets the boundary fall anywhere in the
    // text, including inside a tag.
    text.Feed(xml.substr(0, size / 2));
    text.Feed(xml.substr(size / 2));
  }
  return 0;
}

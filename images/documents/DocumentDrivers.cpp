/*
 * Implements the ZIP-based document drivers (Office Open XML, OpenDocument, EPUB, XPS, Uyap and
 * Apple iWork) and the rules they share. At static initialisation, the driver-number table is
 * filled and the same ten drivers are registered as ZIP sub-drivers. Each ValidType builds a
 * RecognitionMembers list, which is either the ZIP driver's list or the driver's own walk of the
 * stream. When the driver walked the stream itself, it records corruption and refused members,
 * then tests for marker members. ProcessProperties names a property tree and adds XML metadata to
 * it; in the Office driver's text-only mode, core properties are flattened onto the caller's tree
 * and the plain text is added in numbered chunks. OpenDocument recognition scans the manifest for
 * encryption markers to choose the encrypted driver.
 */
#include "images/documents/DocumentDrivers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/Streams.h"
#include "foundation/text/Text.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/ZipFileList.h"
#include "images/archives/zip/zipdefs.h"
#include "images/documents/DocumentMembers.h"
#include "images/documents/DocumentXml.h"
#include "images/documents/OfficeText.h"
#include "images/documents/RTFDriver.h"
#include "images/documents/RtfText.h"

namespace ds {
namespace {

// The driver numbers; TMicrosoftXDriver shares 79 with the DocX driver, which holds it.
const bool kDocumentsNumbered = [] {
  // Runs once during static initialisation and maps each driver number to its class info. Number
  // 79 goes to the DocX driver, so a lookup by 79 gives DocX even though TMicrosoftXDriver's
  // Details also reports 79.
  auto& numbers = FileDriverNumbers();
  numbers[79] = &TDocXDriver::StaticClass();
  numbers[233] = &TXLSXDriver::StaticClass();
  numbers[223] = &TPPTXDriver::StaticClass();
  numbers[121] = &TODT_OpenOffice_Driver::StaticClass();
  numbers[186] = &TODS_OpenOffice_Driver::StaticClass();
  numbers[419] = &TODT_OpenOffice_Encrypted_Driver::StaticClass();
  numbers[221] = &TEPUBDriver::StaticClass();
  numbers[242] = &TXPSDriver::StaticClass();
  numbers[374] = &TUyapDriver::StaticClass();
  numbers[379] = &TAppleZIPDriver::StaticClass();
  return true;
}();

// The comma expression calls RegisterDocumentDrivers during static initialisation and stores true;
// the bool itself is not read in this file.
const bool kSubDriversRegistered = (RegisterDocumentDrivers(), true);

constexpr std::string_view kTextOnlyOption = "TextOnly";
// The tree option that holds how many text chunks the caller expects; AddTextChunks reads it and
// may raise it.
constexpr std::string_view kChunkCountOption = "CHUNKCOUNT";
constexpr int32_t kUnixEpochDay = 25569;  // 1970-01-01 on the 1899-12-30 day scale

// The member list of a recognition: the ZIP driver's, else the driver stream's own walk over
// the local headers (only for a stream that starts with a local header or a split marker). The
// ZIP driver says what its list leaves out; a recognition says it only of its own walk.
class RecognitionMembers {
 public:
  // A TZipFileList passed as data is used as it is and is not owned. Anything else, null included,
  // falls back to the owned list, which stays empty unless the stream begins with a local-header
  // or descriptor signature.
  RecognitionMembers(TObject* data, TStream* stream) {
    if (auto* given = dynamic_cast<TZipFileList*>(data)) {
      FList = given;
      return;
    }
    FList = &FOwned;
    if (stream == nullptr) return;
    uint8_t head[4] = {};
    if (!stream->ReadExactAt(0, head, 4)) return;
    // The signature is read as little-endian 32 bits; head[3] is widened to uint32_t before the
    // 24-bit shift so that its top bit cannot overflow a signed int.
    const uint32_t sig = head[0] | (head[1] << 8) | (head[2] << 16) | (uint32_t{head[3]} << 24);
    if (sig != kZipLocalSignature && sig != kZipDescriptorSignature) return;
    int64_t intact = 0;
    int64_t calculated = 0;
    stream->SetPosition(0);
    // The walk starts at position 0. The intact and calculated byte counts are discarded; only the
    // corruption verdict is kept.
    PopulateZipList(*stream, FOwned, intact, calculated, FCorrupted, nullptr, 0);
    FWalked = true;
  }
  TZipFileList& List() const { return *FList; }
  bool Has(std::string_view name) const { return FList->FindFile(name) != nullptr; }
  // The driver's own walk ran; Corrupted is its verdict.
  bool Walked() const { return FWalked; }
  bool Corrupted() const { return FCorrupted; }

 private:
  TZipFileList FOwned;
  TZipFileList* FList = nullptr;
  bool FWalked = false;
  bool FCorrupted = false;
};

// True only when four bytes can be read at offset 0 and they equal the local-header signature.
// Unlike in RecognitionMembers, the descriptor signature does not count here.
bool StartsWithLocalHeader(TStream& stream) {
  uint8_t head[4] = {};
  return stream.ReadExactAt(0, head, 4) && (head[0] | (head[1] << 8) | (head[2] << 16) |
                                            (uint32_t{head[3]} << 24)) == kZipLocalSignature;
}

// Backslashes become forward slashes so that member names stored with either separator compare
// equal to the literal paths below; for example, "docProps\core.xml" becomes "docProps/core.xml".
std::string SlashName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Names the tree "<prefix> (<short name of the entry's best driver, or Unknown>)", making it
// when needed, and adds the source run. The tree's root node.
TPropertyNode& NameTree(std::string_view prefix, TDataEntry* an_entry, TStream& in_stream,
                        std::unique_ptr<TPropertyNode>& a_property_list) {
  // Stays "Unknown" when there is no entry or the entry has no best driver.
  std::string short_name = "Unknown";
  if (an_entry != nullptr) {
    if (TFileDriverClass best = an_entry->BestFileDriver()) {
      short_name = best->Details().GetShortDisplayName();
    }
  }
  const std::string name = fmt::format("{} ({})", prefix, short_name);
  // An existing tree is renamed and keeps its nodes; otherwise a new parent node is made over the
  // stream.
  if (a_property_list) {
    a_property_list->SetPropName(name);
  } else {
    a_property_list = std::make_unique<TPropertyParent>(name, &in_stream);
  }
  // The source run covers the whole stream, from offset 0 to its size.
  if (TByteInfo* source = a_property_list->PropSourceInfo()) {
    source->RunInfo()->Add(0, in_stream.Size());
  }
  return *a_property_list;
}

// The XML member's text, or nullopt when it is empty, encrypted, or larger than the parser
// takes.
std::optional<std::string> MemberXml(TStream& stream, const ZipMember& m) {
  // A member that cannot be turned into a document member gives no text. The read is capped at
  // kMaxPropertyXmlBytes, and an empty result counts as no text.
  const std::optional<DocumentMember> member = ToDocumentMember(stream, m);
  if (!member) return std::nullopt;
  std::optional<std::string> xml = ReadZipMemberWhole(stream, *member, kMaxPropertyXmlBytes);
  if (!xml || xml->empty()) return std::nullopt;
  return xml;
}

// Moves the children of every "CoreProperties" node of the root onto the root (last to first,
// as the nodes are taken), drops those without a value, and renames the dates.
void FlattenCoreProperties(TPropertyNode& root) {
  const auto* children = root.PropChildList();
  if (children == nullptr) return;
  // Walks the indices backwards, so extracting index i does not shift the indices still to be
  // visited. Children appended to the root land past the starting size and are never revisited,
  // even when one is itself named CoreProperties.
  for (size_t i = children->size(); i-- > 0;) {
    if ((*children)[i]->PropName() != "CoreProperties") continue;
    std::unique_ptr<TPropertyNode> core = root.ExtractChild(i);
    const auto* core_children = core->PropChildList();
    // Children are taken last to first, so they reach the root in the reverse of their order under
    // CoreProperties.
    for (size_t k = core_children != nullptr ? core_children->size() : 0; k-- > 0;) {
      std::unique_ptr<TPropertyNode> child = core->ExtractChild(k);
      const Variant& value = child->RawValue();
      // A child whose variant is empty, or whose value is an empty Unicode string, is dropped and
      // not moved.
      if (value.IsEmpty() || (value.VarType() == kVarUString && value.ToText().empty())) continue;
      const std::string name = child->PropName();
      // These three names get the _timestamp suffix even when the date fails to parse; in that
      // case the child keeps its original text value.
      if (name == "Modified" || name == "LastPrinted" || name == "Created") {
        child->SetPropName(name + "_timestamp");
        if (const auto seconds = CorePropertiesTimestamp(value.ToText())) {
          child->SetPropValue(Variant(*seconds));
        }
      }
      root.AddChildNode(std::move(child));
    }
  }
}

// The document's plain text by the converter the entry's driver (or the stream) calls for;
// nullopt without a converter.
std::optional<std::string> DocumentPlainText(TDataEntry* an_entry, TStream& stream) {
  enum class Format : uint8_t { kNone, kDocx, kPptx, kRtf } format = Format::kNone;
  const TFileDriverClass driver = an_entry != nullptr ? an_entry->FileTypeDriver() : nullptr;
  // The entry's driver class is tested first, in the order DOCX, PPTX, RTF, so subclasses of these
  // drivers match too.
  if (driver != nullptr && driver->InheritsFrom(TDocXDriver::StaticClass())) {
    format = Format::kDocx;
  } else if (driver != nullptr && driver->InheritsFrom(TPPTXDriver::StaticClass())) {
    format = Format::kPptx;
  } else if (driver != nullptr && driver->InheritsFrom(TRTFDriver::StaticClass())) {
    format = Format::kRtf;
  } else {
    // Detected from the stream: an RTF signature, or the main part of a DOCX or PPTX.
    uint8_t head[4] = {};
    int32_t size = 4;
    // Only an fdrValid verdict on the first four bytes selects RTF; a failed read falls through to
    // the ZIP scan.
    if (stream.ReadExactAt(0, head, 4) && TRTFDriver::ValidTypeBuffer(head, size) == fdrValid) {
      format = Format::kRtf;
    } else {
      // When no driver matches, the ZIP directory is scanned. word/document.xml wins over
      // ppt/presentation.xml whatever their order, because PPTX is set only while nothing has been
      // chosen yet.
      for (const ZipMember& m : ReadZipDirectory(stream).Members) {
        const std::string name = SlashName(m.Name);
        if (name == "word/document.xml") format = Format::kDocx;
        if (name == "ppt/presentation.xml" && format == Format::kNone) format = Format::kPptx;
      }
    }
  }
  switch (format) {
    case Format::kDocx:
      return OfficeDocumentText(stream, OfficeTextFormat::kDocx);
    case Format::kPptx:
      return OfficeDocumentText(stream, OfficeTextFormat::kPptx);
    case Format::kRtf:
      return RtfStreamToText(stream);
    case Format::kNone:
      break;
  }
  return std::nullopt;
}

// A decimal integer option value; nullopt for an empty or non-decimal text.
std::optional<int64_t> DecimalOption(std::string_view text) {
  // A leading '+' is dropped because from_chars rejects it, while a '-' stays and parses as a
  // negative number. Examples: "+12" gives 12, "12x" gives nullopt, and "" gives nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void AddTextChunks(TPropertyNode& root, const std::string& text) {
  // The length is counted in UTF-16 units and sets the chunk size. For example, 20,000,000 units
  // give chunks of 2,000,000, while any length up to 10485760 uses 102400. Empty text makes no
  // chunks.
  const auto length = static_cast<int64_t>(Utf16Length(text));
  std::vector<std::string> chunks;
  if (length > 0) chunks = SplitByLength(text, static_cast<int32_t>(TextChunkSize(length)));
  const auto count = static_cast<int64_t>(chunks.size());
  for (int64_t i = 0; i < count; ++i) {
    const std::string name = "text" + std::to_string(i);
    // Each chunk becomes a property named textN, numbered from 0.
    root.AddNodeProperty(name, Variant(chunks[static_cast<size_t>(i)]), "", -1, -1, false, 0);
    // Adds an empty option of the same name unless the tree already has one or already gives it a
    // value.
    if (!root.HasOption(name) && root.GetOption(name).empty()) root.AddOption(name, "");
  }
  // A count that is not a decimal integer counts as no count: the option is the tree's
  // caller's, and a wrong one must not cost the text already stored.
  const std::optional<int64_t> wanted = DecimalOption(root.GetOption(kChunkCountOption));
  // When the caller expects at least as many chunks as were made, blank textN properties are added
  // from count up to the wanted number inclusive, capped at count + 100000. For example, 3 chunks
  // with a wanted count of 5 add text3, text4 and text5, and a wanted count of 3 still adds text3.
  if (wanted && *wanted >= count) {
    const int64_t last = std::min<int64_t>(*wanted, count + 100000);  // the option is no size
    for (int64_t i = count; i <= last; ++i) {
      root.AddNodeProperty("text" + std::to_string(i), Variant(""), "", -1, -1, false, 0);
    }
  }
  // The option is raised to count when count - 1 exceeds the wanted number, or 0 when there is
  // none. For example, 5 chunks against CHUNKCOUNT 2 store 5; a single chunk never writes the
  // option.
  if (count - 1 > wanted.value_or(0)) {
    root.AddOption(kChunkCountOption, std::to_string(count));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared rules

void RegisterDocumentDrivers() {
  // Registers the same ten drivers that kDocumentsNumbered numbers as ZIP sub-drivers;
  // TMicrosoftXDriver itself is not among them.
  for (TFileDriverClass sub :
       {&TDocXDriver::StaticClass(), &TXLSXDriver::StaticClass(), &TPPTXDriver::StaticClass(),
        &TODT_OpenOffice_Driver::StaticClass(), &TODS_OpenOffice_Driver::StaticClass(),
        &TODT_OpenOffice_Encrypted_Driver::StaticClass(), &TEPUBDriver::StaticClass(),
        &TXPSDriver::StaticClass(), &TUyapDriver::StaticClass(), &TAppleZIPDriver::StaticClass()}) {
    RegisterZipSubDriver(sub);
  }
}

// Above 52428800 units the chunk is a twentieth of the length, above 10485760 a tenth, and
// otherwise 102400. For example, 60,000,000 gives 3,000,000 and 11,000,000 gives 1,100,000, so
// large texts split into about 20 or 10 chunks.
int64_t TextChunkSize(int64_t length) {
  if (length > 52428800) return length / 20;
  if (length > 10485760) return length / 10;
  return 102400;
}

// Parses "YYYY-MM-DD" with an optional "THH:MM:SS" and returns seconds since the Unix epoch.
// Anything after the seconds, such as a fraction or a zone, is ignored; for example,
// "1970-01-02T00:00:10Z" gives 86410.
std::optional<int64_t> CorePropertiesTimestamp(std::string_view text) {
  const size_t t = text.find('T');
  // Without a 'T', substr(0, npos) takes the whole text as the date, so "2020-01-01" parses with
  // no time.
  const std::string_view date = text.substr(0, t);
  // The whole piece must parse as a number; from_chars also accepts a leading '-'.
  auto number = [](std::string_view digits) -> std::optional<int32_t> {
    int32_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return n;
  };
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  DateTimeParts parts;
  const auto year = number(date.substr(0, 4));
  const auto month = number(date.substr(5, 2));
  const auto day = number(date.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  parts.year = *year;
  parts.month = *month;
  parts.day = *day;
  if (t != std::string_view::npos) {
    // Only the eight characters after 'T' are taken; a shorter remainder fails the size check.
    const std::string_view time = text.substr(t + 1, 8);
    if (time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
    const auto hour = number(time.substr(0, 2));
    const auto minute = number(time.substr(3, 2));
    const auto second = number(time.substr(6, 2));
    if (!hour || !minute || !second) return std::nullopt;
    parts.hour = *hour;
    parts.minute = *minute;
    parts.second = *second;
  }
  // When the parts cannot be encoded as a date-time, no timestamp is returned.
  const std::optional<TDateTime> value = TryEncodeDateTime(parts);
  if (!value) return std::nullopt;
  // Seconds from the Unix epoch, the day 25569 of the date-time scale.
  return std::llround((*value - kUnixEpochDay) * kSecondsPerDay);
}

// Each piece is searched joined to the tail kept from the previous call, so a marker split across
// two pieces is still found. Both flags, once set, stay set.
void ManifestScan::Feed(std::string_view piece) {
  static constexpr std::string_view kBlowfish = "algorithm-name=\"Blowfish CFB\"";
  static constexpr std::string_view kEncryption = "encryption-data";
  std::string text = FTail;
  text.append(piece);
  if (text.find(kBlowfish) != std::string::npos) FBlowfish = true;
  if (text.find(kEncryption) != std::string::npos) FEncrypted = true;
  // The tail keeps at most one character fewer than the longer marker, enough for either marker to
  // straddle the boundary without being found twice from the tail alone.
  const size_t keep = std::min(text.size(), kBlowfish.size() - 1);
  FTail = text.substr(text.size() - keep);
}

// Requires content.xml and a mimetype member whose CRC equals mime_crc, else returns null. If the
// manifest is absent, there is no stream, or the header offset is negative, the result is
// own_class without any scan.
TFileDriverClass RecognizeOpenDocument(TZipFileList& members, TStream* stream, uint32_t mime_crc,
                                       TFileDriverClass own_class) {
  if (members.FindFile("content.xml") == nullptr) return nullptr;
  const TZipFileItem* mimetype = members.FindFile("mimetype");
  const TZipFileItem* manifest = members.FindFile("META-INF/manifest.xml");
  if (mimetype == nullptr || mimetype->CRC() != mime_crc) return nullptr;
  if (manifest == nullptr || stream == nullptr || manifest->HeaderOffset() < 0) return own_class;
  // The list's data offset may come from the central directory, whose extra field can differ
  // in length from the local one: the local header itself says where the data start.
  int64_t data_offset = manifest->DataOffset();
  uint8_t header[30] = {};
  if (stream->ReadExactAt(manifest->HeaderOffset(), header, 30) &&
      (header[0] | (header[1] << 8) | (header[2] << 16) | (uint32_t{header[3]} << 24)) ==
          kZipLocalSignature) {
    // A local header is 30 bytes, followed by the name (its length at 26) and the extra field (its
    // length at 28), both little-endian 16-bit. For example, a header at 1000 with a 21-byte name
    // and no extra field puts the data at 1051. If the signature does not match, the list's offset
    // stands.
    data_offset = manifest->HeaderOffset() + 30 + (header[26] | (header[27] << 8)) +
                  (header[28] | (header[29] << 8));
  }
  ManifestScan scan;
  // The stored bytes are inflated when they are fewer than the stated size, else taken as
  // they are; an inflate error keeps what was scanned. Nothing past the stated size is read.
  ReadZipMemberData(*stream, data_offset, manifest->CompressedSize(),
                    manifest->CompressedSize() < manifest->UncompressedSize(),
                    std::min(kManifestOutputLimit, manifest->UncompressedSize()),
                    [&](std::string_view piece) {
                      scan.Feed(piece);
                      return true;
                    });
  // Either a Blowfish CFB algorithm or encryption data anywhere in the scanned manifest switches
  // the result to the encrypted ODT driver.
  if (scan.Blowfish() || scan.Encrypted()) return &TODT_OpenOffice_Encrypted_Driver::StaticClass();
  return own_class;
}

// ---------------------------------------------------------------------------------------
// Office open XML

const FileDriverClassInfo& TMicrosoftXDriver::StaticClass() {
  // Built on the first call as a function-local static, with TZIPDriver as the parent class.
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TMicrosoftXDriver>(
      "DocumentDrivers.TMicrosoftXDriver", "TMicrosoftXDriver", &TZIPDriver::StaticClass());
  return info;
}

// The generic Office driver may have children; the DocX, XLSX and PPTX constructors, which run
// after this one, set the flag back to false.
TMicrosoftXDriver::TMicrosoftXDriver() { FCanHaveChildren = true; }

// Starts from the ZIP driver's details; the Office subclasses start from these in turn and
// override them.
TDriverInformation TMicrosoftXDriver::Details() {
  TDriverInformation info = TZIPDriver::Details();
  info.SetShortDisplayName("MicrosoftX");
  info.LongDisplayName = [] { return std::string("MicrosoftX"); };
  info.DriverType = {dtTEXTVIEW};
  info.ImageNumber = 20;
  info.FileDriverNumber = 79;
  return info;
}

// A null class or stream returns true with nothing added, and a stream that does not start with a
// local header returns false. Otherwise the result is always true.
bool TMicrosoftXDriver::ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                          TStream* in_stream, int64_t record_location,
                                          std::unique_ptr<TPropertyNode>& a_property_list) {
  if (an_entry_class == nullptr || in_stream == nullptr) return true;
  if (!StartsWithLocalHeader(*in_stream)) return false;
  // TextOnly can only be read from an existing tree, so the text-only branch below always has a
  // root to use.
  const bool text_only = a_property_list && a_property_list->HasOption(kTextOnlyOption);
  const ZipDirectory directory = ReadZipDirectory(*in_stream);

  if (!text_only) {
    TPropertyNode& root = NameTree("Microsoft X Data", an_entry, *in_stream, a_property_list);
    // Every member whose name is app.xml or core.xml is added under its title, so a name stored
    // twice is added twice.
    for (const ZipMember& m : directory.Members) {
      const std::string name = SlashName(m.Name);
      std::optional<std::string> title;
      if (name == "docProps/app.xml") title = "App Properties";
      if (name == "docProps/core.xml") title = "Core Properties";
      if (!title) continue;
      if (const std::optional<std::string> xml = MemberXml(*in_stream, m)) {
        AddXmlPropertyNodes(*xml, title, 0, true, root);
      }
    }
    return true;
  }

  // Text-only mode keeps the caller's tree as it is named, with its own source information.
  TPropertyNode& root = *a_property_list;
  // Only the first docProps/core.xml is used, even when its XML cannot be read. Its nodes are
  // added without a title, and FlattenCoreProperties then lifts those found under a CoreProperties
  // node.
  for (const ZipMember& m : directory.Members) {
    if (SlashName(m.Name) != "docProps/core.xml") continue;
    if (const std::optional<std::string> xml = MemberXml(*in_stream, m)) {
      AddXmlPropertyNodes(*xml, std::nullopt, 1, true, root);
    }
    break;
  }
  FlattenCoreProperties(root);
  if (const std::optional<std::string> text = DocumentPlainText(an_entry, *in_stream)) {
    // Whitespace is collapsed before the text length decides the chunk size.
    AddTextChunks(root, CollapseWhitespace(*text));
  }
  return true;
}

const FileDriverClassInfo& TDocXDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TDocXDriver>(
      "DocumentDrivers.TDocXDriver", "TDocXDriver", &TMicrosoftXDriver::StaticClass());
  return info;
}

// Runs after the base constructor and turns off the children flag it set.
TDocXDriver::TDocXDriver() { FCanHaveChildren = false; }

TDriverInformation TDocXDriver::Details() {
  TDriverInformation info = TMicrosoftXDriver::Details();
  info.SetShortDisplayName("DocX");
  info.LongDisplayName = [] { return std::string("Word document (DOCX)"); };
  info.DriverType = {dtDOCUMENT, dtMICROSOFT, dtTEXTVIEW};
  info.PreviewType = ptWordZip;
  info.ImageNumber = 20;
  // Repeats 79 from TMicrosoftXDriver; the numbers table assigns 79 to this class.
  info.FileDriverNumber = 79;
  return info;
}

TFileExtensionArray TDocXDriver::GetValidExtensions() { return {"docx"}; }

// Needs both [Content_Types].xml and word/document.xml. Corruption and refused members are
// recorded only when this driver walked the stream itself.
TFileDriverClass TDocXDriver::ValidType(TObject* data) {
  const RecognitionMembers members(data, DriverStream());
  if (members.Walked()) {
    FCorrupted = members.Corrupted();
    NoteRefused(members.List());
  }
  return members.Has("[Content_Types].xml") && members.Has("word/document.xml") ? &StaticClass()
                                                                                : nullptr;
}

const FileDriverClassInfo& TXLSXDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TXLSXDriver>(
      "DocumentDrivers.TXLSXDriver", "TXLSXDriver", &TMicrosoftXDriver::StaticClass());
  return info;
}

TXLSXDriver::TXLSXDriver() { FCanHaveChildren = false; }

TDriverInformation TXLSXDriver::Details() {
  TDriverInformation info = TMicrosoftXDriver::Details();
  info.SetShortDisplayName("XLSX");
  info.LongDisplayName = [] { return std::string("Excel workbook (XLSX)"); };
  info.DriverType = {dtDOCUMENT, dtMICROSOFT};
  info.PreviewType = ptXLSX;
  info.ImageNumber = 21;
  info.FileDriverNumber = 233;
  return info;
}

TFileExtensionArray TXLSXDriver::GetValidExtensions() { return {"xlsx", "xlsb"}; }

// Besides the workbook, it also requires docProps/app.xml, so a workbook without that member is
// not recognised.
TFileDriverClass TXLSXDriver::ValidType(TObject* data) {
  const RecognitionMembers members(data, DriverStream());
  if (members.Walked()) {
    FCorrupted = members.Corrupted();
    NoteRefused(members.List());
  }
  return members.Has("[Content_Types].xml") && members.Has("xl/workbook.xml") &&
                 members.Has("docProps/app.xml")
             ? &StaticClass()
             : nullptr;
}

const FileDriverClassInfo& TPPTXDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TPPTXDriver>(
      "DocumentDrivers.TPPTXDriver", "TPPTXDriver", &TMicrosoftXDriver::StaticClass());
  return info;
}

TPPTXDriver::TPPTXDriver() { FCanHaveChildren = false; }

TDriverInformation TPPTXDriver::Details() {
  TDriverInformation info = TMicrosoftXDriver::Details();
  info.SetShortDisplayName("PPTX");
  info.LongDisplayName = [] { return std::string("PowerPoint presentation (PPTX)"); };
  info.DriverType = {dtDOCUMENT, dtMICROSOFT, dtTEXTVIEW};
  info.PreviewType = ptPowerPoint;
  info.ImageNumber = 22;
  info.FileDriverNumber = 223;
  return info;
}

TFileExtensionArray TPPTXDriver::GetValidExtensions() { return {"pptx"}; }

// Needs [Content_Types].xml and ppt/presentation.xml.
TFileDriverClass TPPTXDriver::ValidType(TObject* data) {
  const RecognitionMembers members(data, DriverStream());
  if (members.Walked()) {
    FCorrupted = members.Corrupted();
    NoteRefused(members.List());
  }
  return members.Has("[Content_Types].xml") && members.Has("ppt/presentation.xml") ? &StaticClass()
                                                                                   : nullptr;
}

// ---------------------------------------------------------------------------------------
// OpenDocument

const FileDriverClassInfo& TODT_OpenOffice_Driver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TODT_OpenOffice_Driver>(
      "DocumentDrivers.TODT_OpenOffice_Driver", "TODT_OpenOffice_Driver",
      &TZIPDriver::StaticClass());
  return info;
}

TODT_OpenOffice_Driver::TODT_OpenOffice_Driver() { FCanHaveChildren = false; }

TDriverInformation TODT_OpenOffice_Driver::Details() {
  TDriverInformation info = TZIPDriver::Details();
  info.SetShortDisplayName("Odt");
  info.LongDisplayName = [] { return std::string("OpenDocument text"); };
  info.DriverType = {dtDOCUMENT, dtMICROSOFT};
  info.PreviewType = ptOpenDocumentText;
  info.ImageNumber = 139;
  info.FileDriverNumber = 121;
  return info;
}

TFileExtensionArray TODT_OpenOffice_Driver::GetValidExtensions() { return {"odt"}; }

// Passes a null object, so recognition walks the driver's own stream.
TFileDriverClass TODT_OpenOffice_Driver::ValidType() {
  return ValidType(static_cast<TObject*>(nullptr));
}

TFileDriverClass TODT_OpenOffice_Driver::ValidType(TObject* data) {
  const RecognitionMembers members(data, DriverStream());
  if (members.Walked()) {
    FCorrupted = members.Corrupted();
    NoteRefused(members.List());
  }
  // The result, when recognised, is ClassType(), the object's runtime class, rather than a fixed
  // class.
  return RecognizeOpenDocument(members.List(), DriverStream(), GetMimeTypeCRC(), &ClassType());
}

// Same entry checks as the Office driver. Every member named exactly meta.xml, compared as stored
// without SlashName, adds its properties under the title Core Properties.
bool TODT_OpenOffice_Driver::ProcessProperties(TDataEntry* an_entry,
                                               const ClassInfo* an_entry_class, TStream* in_stream,
                                               int64_t record_location,
                                               std::unique_ptr<TPropertyNode>& a_property_list) {
  if (an_entry_class == nullptr || in_stream == nullptr) return true;
  if (!StartsWithLocalHeader(*in_stream)) return false;
  TPropertyNode& root = NameTree("OpenOffice Data", an_entry, *in_stream, a_property_list);
  for (const ZipMember& m : ReadZipDirectory(*in_stream).Members) {
    if (m.Name != "meta.xml") continue;
    if (const std::optional<std::string> xml = MemberXml(*in_stream, m)) {
      AddXmlPropertyNodes(*xml, std::string("Core Properties"), 0, false, root);
    }
  }
  return true;
}

const FileDriverClassInfo& TODS_OpenOffice_Driver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TODS_OpenOffice_Driver>(
      "DocumentDrivers.TODS_OpenOffice_Driver", "TODS_OpenOffice_Driver",
      &TODT_OpenOffice_Driver::StaticClass());
  return info;
}

// Starts from ODT's details and changes only the names, image and number; DriverType and
// PreviewType stay those of ODT.
TDriverInformation TODS_OpenOffice_Driver::Details() {
  TDriverInformation info = TODT_OpenOffice_Driver::Details();
  info.SetShortDisplayName("Ods");
  info.LongDisplayName = [] { return std::string("OpenDocument spreadsheet"); };
  info.ImageNumber = 140;
  info.FileDriverNumber = 186;
  return info;
}

TFileExtensionArray TODS_OpenOffice_Driver::GetValidExtensions() { return {"ods"}; }

const FileDriverClassInfo& TODT_OpenOffice_Encrypted_Driver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TODT_OpenOffice_Encrypted_Driver>(
      "DocumentDrivers.TODT_OpenOffice_Encrypted_Driver", "TODT_OpenOffice_Encrypted_Driver",
      &TODT_OpenOffice_Driver::StaticClass());
  return info;
}

// LongDisplayName builds ODT's details on each call and appends the suffix, giving "OpenDocument
// text (Encrypted)". This driver has no preview and is marked encrypted.
TDriverInformation TODT_OpenOffice_Encrypted_Driver::Details() {
  TDriverInformation info = TODT_OpenOffice_Driver::Details();
  info.SetShortDisplayName("Odt (Encrypted)");
  info.LongDisplayName = [] {
    return TODT_OpenOffice_Driver::Details().LongDisplayName() + " (Encrypted)";
  };
  info.PreviewType = ptNone;
  info.FileDriverNumber = 419;
  info.Encrypted = true;
  info.CanBeEncrypted = true;
  return info;
}

// ---------------------------------------------------------------------------------------
// EPUB, XPS, Uyap, Apple

const FileDriverClassInfo& TEPUBDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TEPUBDriver>(
      "DocumentDrivers.TEPUBDriver", "TEPUBDriver", &TZIPDriver::StaticClass());
  return info;
}

TEPUBDriver::TEPUBDriver() { FCanHaveChildren = false; }

TDriverInformation TEPUBDriver::Details() {
  TDriverInformation info = TZIPDriver::Details();
  info.SetShortDisplayName("ePub");
  info.LongDisplayName = [] { return std::string("EPUB book"); };
  info.DriverType = {dtDOCUMENT};
  info.PreviewType = ptWordZip;
  info.ImageNumber = 138;
  info.FileDriverNumber = 221;
  return info;
}

TFileExtensionArray TEPUBDriver::GetValidExtensions() { return {"epub"}; }

TFileDriverClass TEPUBDriver::ValidType(TObject* data) {
  // "OPS" and "OEBPS" must be file members: the usual books, where they are folders, are not
  // recognised by this rule.
  const RecognitionMembers members(data, DriverStream());
  if (members.Walked()) {
    FCorrupted = members.Corrupted();
    NoteRefused(members.List());
  }
  return members.Has("META-INF/container.xml") && (members.Has("OPS") || members.Has("OEBPS"))
             ? &StaticClass()
             : nullptr;
}

const FileDriverClassInfo& TXPSDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TXPSDriver>(
      "DocumentDrivers.TXPSDriver", "TXPSDriver", &TZIPDriver::StaticClass());
  return info;
}

TXPSDriver::TXPSDriver() { FCanHaveChildren = false; }

TDriverInformation TXPSDriver::Details() {
  TDriverInformation info = TZIPDriver::Details();
  info.SetShortDisplayName("XPS");
  info.LongDisplayName = [] { return std::string("XPS document"); };
  info.DriverType = {dtDOCUMENT, dtMICROSOFT, dtWINDOWS};
  info.PreviewType = ptNone;
  info.ImageNumber = 20;
  info.FileDriverNumber = 242;
  return info;
}

TFileExtensionArray TXPSDriver::GetValidExtensions() { return {"xps", "oxps", "spl"}; }

// Needs [Content_Types].xml and FixedDocumentSequence.fdseq, both at the root.
TFileDriverClass TXPSDriver::ValidType(TObject* data) {
  const RecognitionMembers members(data, DriverStream());
  if (members.Walked()) {
    FCorrupted = members.Corrupted();
    NoteRefused(members.List());
  }
  return members.Has("[Content_Types].xml") && members.Has("FixedDocumentSequence.fdseq")
             ? &StaticClass()
             : nullptr;
}

const FileDriverClassInfo& TUyapDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TUyapDriver>(
      "DocumentDrivers.TUyapDriver", "TUyapDriver", &TZIPDriver::StaticClass());
  return info;
}

TUyapDriver::TUyapDriver() { FCanHaveChildren = false; }

TDriverInformation TUyapDriver::Details() {
  TDriverInformation info = TZIPDriver::Details();
  info.SetShortDisplayName("Uyap");
  info.LongDisplayName = [] { return std::string("UYAP document"); };
  info.DriverType = {dtDOCUMENT};
  info.PreviewType = ptUTF8;
  info.ImageNumber = 20;
  info.FileDriverNumber = 374;
  return info;
}

TFileExtensionArray TUyapDriver::GetValidExtensions() { return {"udf", "usf"}; }

// Needs content.xml, and either as the only entry, or with sign.sgn among at most ten entries. For
// example, content.xml plus sign.sgn is recognised, but content.xml plus one other file is not.
TFileDriverClass TUyapDriver::ValidType(TObject* data) {
  const RecognitionMembers members(data, DriverStream());
  if (members.Walked()) {
    FCorrupted = members.Corrupted();
    NoteRefused(members.List());
  }
  if (!members.Has("content.xml")) return nullptr;
  const int32_t count = members.List().Count();  // files and folders
  return count == 1 || (count <= 10 && members.Has("sign.sgn")) ? &StaticClass() : nullptr;
}

// Each content.xml, at the root or in any folder, whose XML has text under a content child of the
// root is passed to the list as a memory stream, released from its unique_ptr. Returns true in all
// cases, including when there is no stream.
bool TUyapDriver::PreviewFile(TProcessMetaDataList* process_meta_data_list) {
  TStream* stream = DriverStream();
  if (stream == nullptr) return true;
  for (const ZipMember& m : ReadZipDirectory(*stream).Members) {
    const std::string name = SlashName(m.Name);
    const size_t cut = name.rfind('/');
    const std::string_view file_name =
        cut == std::string::npos ? std::string_view(name) : std::string_view(name).substr(cut + 1);
    if (name != "content.xml" && file_name != "content.xml") continue;
    const std::optional<std::string> xml = MemberXml(*stream, m);
    if (!xml) continue;
    const std::optional<std::string> text = XmlRootChildText(*xml, "content");
    // Without a list, the text is parsed but dropped.
    if (!text || process_meta_data_list == nullptr) continue;
    auto preview =
        std::make_unique<TMemoryStream>(std::vector<uint8_t>(text->begin(), text->end()));
    process_meta_data_list->PutObj(preview.release(), true);
  }
  return true;
}

const FileDriverClassInfo& TAppleZIPDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TAppleZIPDriver>(
      "DocumentDrivers.TAppleZIPDriver", "TAppleZIPDriver", &TZIPDriver::StaticClass());
  return info;
}

TDriverInformation TAppleZIPDriver::Details() {
  TDriverInformation info = TZIPDriver::Details();
  info.SetShortDisplayName("Apple Document");
  info.LongDisplayName = [] { return std::string("Apple iWork document"); };
  info.DriverType = {dtDOCUMENT};
  info.PreviewType = ptAppleDOC;
  info.ImageNumber = 150;
  info.FileDriverNumber = 379;
  info.Probability = 32;
  return info;
}

TFileExtensionArray TAppleZIPDriver::GetValidExtensions() {
  return {"pages", "numbers", "keynote"};
}

// Needs MetaData/BuildVersionHistory.plist, and then either MetaData/Properties.plist or both
// index.xml and Quicklook/Thumbnail.jpg.
TFileDriverClass TAppleZIPDriver::ValidType(TObject* data) {
  const RecognitionMembers members(data, DriverStream());
  if (members.Walked()) {
    FCorrupted = members.Corrupted();
    NoteRefused(members.List());
  }
  if (!members.Has("MetaData/BuildVersionHistory.plist")) return nullptr;
  return members.Has("MetaData/Properties.plist") ||
                 (members.Has("index.xml") && members.Has("Quicklook/Thumbnail.jpg"))
             ? &StaticClass()
             : nullptr;
}

}  // namespace ds

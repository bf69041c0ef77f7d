#include "images/detection/ImageDetection.h"

#include <array>
#include <cstring>
#include <vector>

#include "foundation/persistence/IniFiles.h"
#include "foundation/text/UtilsStrings.h"
#include "images/core/SegmentFiles.h"
#include "platform/AsciiCase.h"
#include "platform/Files.h"

namespace ds {
namespace {

constexpr std::array<const char*, kLastImageType + 1> kImageTypeNames = {
    "Encase Image",
    "Smart Image",
    "DD Image",
    "RAW Image",
    "SafeBack2 Image",
    "VMDK Image",
    "ISO Image",
    "RAW ISO Image",
    "AFF Image",
    "DMG Image",
    "VHD Image",
    "DFT Image",
    "AD1 Image",
    "Encase Logical Image",
    "EncaseX Logical Image",
    "Other Logical",
    "PL Concat Image",
    "PL Raid image",
    "True Image",
    "EncaseX Image",
    "NUIX",
    "VHDX",
    "ZIP",
    "UFD Zip",
    "UFD Tar",
    "UFD Bin",
    "VDI Image",
    "Not Supported",
    "AFF4",
    "ISORAW1",
    "ISORAW2",
    "ISORAW21",
    "ISORAW22",
    "OCB",
    "ProjectVIC",
    "CellebriteXML",
    "AFF4 Logical",
    "CTR Image",
    "GSON",
    "TAR",
};

constexpr size_t kHeaderBytes = 512;

bool StartsWith(const uint8_t* bytes, const char* text) {
  return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

// Reads count bytes at offset; false when fewer arrive or the offset lies outside the stream.
bool ReadAt(TStream& stream, int64_t offset, void* buffer, int32_t count) {
  if (offset < 0) return false;
  stream.SetPosition(offset);
  return stream.Read(buffer, count) == count;
}

// The header tests of a full 512-byte header; 255 when none matches.
uint8_t TypeFromHeader(const uint8_t* h) {
  static constexpr uint8_t kVHDX[8] = {0x76, 0x68, 0x64, 0x78, 0x66, 0x69, 0x6C, 0x65};
  static constexpr uint8_t kCDSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  const uint32_t at8 = static_cast<uint32_t>(h[8]) | (static_cast<uint32_t>(h[9]) << 8) |
                       (static_cast<uint32_t>(h[10]) << 16) | (static_cast<uint32_t>(h[11]) << 24);
  if (StartsWith(h, "DFT Imag") && at8 == 101) return itDFT;
  if (StartsWith(h, "PLcs")) return itPLConcat;
  if (StartsWith(h, "PLrs")) return itPLRaid;
  if (StartsWith(h, "EVF")) return itEncase;
  // Two letters are a weak magic, but SafeBack images carry no more than that.
  if (StartsWith(h, "SB")) return itSafeBack;
  if (StartsWith(h, "AFF")) return itAFF;
  if (StartsWith(h, "LVF")) return itEncaseLogical;
  if (StartsWith(h, "LEF")) return itEncaseXLogical;
  if (std::memcmp(h, kVHDX, 8) == 0) return itVHDX;
  if (StartsWith(h, "ADSE")) return itAD1;
  if (h[0] == 0x50 && h[1] == 0x4B && ((h[2] == 3 && h[3] == 4) || (h[2] == 7 && h[3] == 8))) {
    return itZIP;
  }
  if (std::memcmp(h, kCDSync, 12) == 0 && h[14] == 0) {
    if (h[15] == 0) return itRawISO;
    if (h[15] == 1) return itISORaw1;
    if (h[15] == 2) return itISORaw21;
  }
  return itUnknown;
}

uint8_t TypeFromExtension(const std::string& ext) {
  struct Rule {
    const char* ext;
    uint8_t type;
  };
  // ".DMG" is a raw image here: a DMG with its "koly" trailer was found by content already.
  static constexpr Rule kRules[] = {
      {".DD", itDD},      {".001", itDD},          {".000", itDD},     {".RAW", itRaw},
      {".CTR", itCTR},    {".ISO", itISO},         {".VDI", itVDI},    {".VMDK", itVMDK},
      {".DMG", itRaw},    {".VHD", itVHD},         {".VHDX", itVHDX},  {".PLC", itPLConcat},
      {".PLR", itPLRaid}, {".AFD", itAFF},         {".MFS01", itNUIX}, {".ZIP", itZIP},
      {".TAR", itTAR},    {".JSON", itProjectVIC}, {".GSON", itGSON},  {".XML", itCellebriteXML},
  };
  for (const Rule& rule : kRules) {
    if (ext == rule.ext) return rule.type;
  }
  return itUnknown;
}

}  // namespace

TUEFDType DetectUFDDumpType(TStream* stream, std::string& dump_file_name) {
  dump_file_name.clear();
  if (stream == nullptr) return ufdNOT;
  const int64_t size = stream->Size();
  if (size <= 6 || size >= kUFDProbeLimit) return ufdNOT;
  std::string bytes(static_cast<size_t>(size), '\0');
  stream->SetPosition(0);
  const int32_t got = stream->Read(bytes.data(), static_cast<int32_t>(size));
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  TextEncoding encoding = TextEncoding::kAnsi;
  if (!DetectTextEncoding(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   std::min<size_t>(bytes.size(), 4096)),
                          encoding)) {
    return ufdNOT;
  }
  std::string text;
  for (const std::string& line : DecodeTextLines(bytes, encoding)) {
    text += line;
    text += '\n';
  }
  MemIniFile ini = MemIniFile::FromText(text);
  if (!ini.SectionExists("Dumps") ||
      !(ini.SectionExists("FileDump") || ini.SectionExists("General"))) {
    return ufdNOT;
  }
  dump_file_name = ini.ReadString("Dumps", "FileDump", "");
  if (dump_file_name.empty()) dump_file_name = ini.ReadString("Dumps", "Backup", "");
  if (dump_file_name.empty()) dump_file_name = ini.ReadString("Dumps", "Image", "");
  if (dump_file_name.empty()) return ufdUnknown;
  std::string kind = ini.ReadString("FileDump", "Type", "");
  if (kind.empty()) kind = ini.ReadString("Backup", "Type", "");
  if (kind.empty()) kind = ini.ReadString("General", "ExtractionType", "");
  kind = AsciiUpperCopy(kind);
  if (kind == "TARFOLDER") return ufdTAR;
  if (kind == "ZIPFOLDER" || kind == "ZIP") return ufdZIP;
  if (kind == "PHYSICAL") return ufdBin;
  return ufdUnknown;
}

uint8_t TSegmentedFileImageStream::DetermineImageTypeFromStream(TStream* stream,
                                                                const std::string& ext_in) {
  const std::string ext = AsciiUpperCopy(ext_in);
  uint8_t result = itUnknown;
  uint8_t header[kHeaderBytes] = {};
  bool have_header = false;
  if (stream != nullptr) {
    const int64_t saved = stream->Position();
    const int64_t size = stream->Size();
    have_header = ReadAt(*stream, 0, header, kHeaderBytes);
    if (have_header) result = TypeFromHeader(header);
    uint8_t probe[8] = {};
    if (result == itUnknown) {
      if (ReadAt(*stream, size - 22, probe, 4) && probe[0] == 0x50 && probe[1] == 0x4B &&
          ((probe[2] == 7 && probe[3] == 8) || (probe[2] == 5 && probe[3] == 6))) {
        result = itZIP;
      }
      if (ext == ".OCB") result = itOCB;
    }
    if (result == itUnknown && ReadAt(*stream, size - 512, probe, 4) &&
        std::memcmp(probe, "koly", 4) == 0) {
      result = itDMG;
    }
    if (result == itUnknown && ReadAt(*stream, 0, probe, 8) &&
        std::memcmp(probe, "koly\0\0\0\0", 8) == 0) {
      result = itDMG;
    }
    if (result == itUnknown && ReadAt(*stream, 64, probe, 4) && probe[0] == 0x7F &&
        probe[1] == 0x10 && probe[2] == 0xDA && probe[3] == 0xBE) {
      result = itVDI;
    }
    if (result == itZIP && ext == ".OCB") result = itOCB;
    if (result == itUnknown && size < kUFDProbeLimit) {
      std::string dump_name;
      switch (DetectUFDDumpType(stream, dump_name)) {
        case ufdZIP:
          result = itUFDZip;
          break;
        case ufdTAR:
          result = itUFDTar;
          break;
        case ufdBin:
          result = itUFDBin;
          break;
        case ufdUnknown:
          result = itNotSupported;
          break;
        default:
          break;
      }
    }
    stream->SetPosition(saved);
  }
  if (ext.size() < 2) return result;
  if (result == itEncase && ext[1] == 'S') result = itSmart;
  if (result == itEncase && have_header && StartsWith(header, "EVF2")) result = itEncaseX;
  if (result == itUnknown) result = TypeFromExtension(ext);
  return result;
}

uint8_t TSegmentedFileImageStream::DetermineImageTypefromFile(const std::string& file_name) {
  const auto status = PathStatus(file_name, true);
  if (!status) return itUnknown;
  if (status->kind == FileKind::kDirectory) {
    return DetermineImageTypeFromStream(nullptr, ExtensionOfPath(file_name));
  }
  // Detection reads regular files and devices; a FIFO or socket is nothing to detect.
  if (status->kind != FileKind::kRegular && status->kind != FileKind::kBlockDevice) {
    return DetermineImageTypeFromStream(nullptr, ExtensionOfPath(file_name));
  }
  int error = 0;
  File file = File::OpenReadOnly(file_name, &error);
  if (!file.valid()) {
    throw EStreamError("Cannot open file \"" + file_name + "\". " + std::strerror(error));
  }
  TFileStream stream(file_name, std::move(file));
  return DetermineImageTypeFromStream(&stream, ExtensionOfPath(file_name));
}

uint8_t TSegmentedFileImageStream::DetermineImageTypefromExt(const std::string& file_name) {
  const std::string ext = AsciiUpperCopy(ExtensionOfPath(file_name));
  if (ext.size() < 2) return itUnknown;
  struct Rule {
    const char* ext;
    uint8_t type;
  };
  static constexpr Rule kRules[] = {
      {".PLC", itPLConcat},      {".E01", itEncase},      {".S01", itSmart},
      {".SFB", itSafeBack},      {".001", itSafeBack},    {".AFF", itAFF},
      {".CTR", itCTR},           {".RAW", itRaw},         {".DD", itDD},
      {".ISO", itISO},           {".VDI", itVDI},         {".VMDK", itVMDK},
      {".DMG", itDMG},           {".VHD", itVHD},         {".RVE", itDFT},
      {".CMP", itDFT},           {".PLR", itPLRaid},      {".L01", itEncaseLogical},
      {".AD1", itAD1},           {".TAR", itTAR},         {".ZIP", itZIP},
      {".XML", itCellebriteXML}, {".JSON", itProjectVIC},
  };
  for (const Rule& rule : kRules) {
    if (ext == rule.ext) return rule.type;
  }
  return itUnknown;
}

void TSegmentedFileImageStream::GetImageNameByImageType(uint8_t image_type, std::string& name) {
  if (image_type <= kLastImageType) {
    name = kImageTypeNames[image_type];
  } else if (image_type == itUnknown) {
    name = "Unknown Image";
  }
}

bool TSegmentedFileImageStream::IsLogicalType(uint8_t image_type) {
  switch (image_type) {
    case itAD1:
    case itEncaseLogical:
    case itEncaseXLogical:
    case itNUIX:
    case itZIP:
    case itUFDZip:
    case itUFDTar:
    case itOCB:
    case itProjectVIC:
    case itCellebriteXML:
    case itAFF4Logical:
    case itGSON:
    case itTAR:
      return true;
    default:
      return false;
  }
}

}  // namespace ds

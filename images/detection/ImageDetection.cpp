#include "images/detection/ImageDetection.h"

#include <algorithm>
#include <cstring>

#include "foundation/streams/Streams.h"
#include "images/core/SegmentFiles.h"
#include "platform/AsciiCase.h"
#include "platform/Files.h"

namespace ds {
namespace {

constexpr size_t kHeaderBytes = 512;
// The end probes reach this far back: the ZIP end record 22 bytes, the DMG trailer 512.
constexpr int64_t kTailBytes = 512;

bool StartsWith(const uint8_t* bytes, const char* text) {
  return std::memcmp(bytes, text, std::strlen(text)) == 0;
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

}  // namespace

uint8_t DetermineImageTypeFromStream(TStream* stream, const std::string& ext_in) {
  const std::string ext = AsciiUpperCopy(ext_in);
  uint8_t result = itUnknown;
  uint8_t header[kHeaderBytes] = {};
  bool have_header = false;
  if (stream != nullptr) {
    const int64_t saved = stream->Position();
    const int64_t size = stream->Size();
    // The head is read once, and the tail once when the head names nothing; the probes look
    // into them. A file shorter than the head is read whole for the probes that need no full
    // header.
    const int64_t head = stream->ReadUpToAt(0, header, kHeaderBytes);
    have_header = head == static_cast<int64_t>(kHeaderBytes);
    if (have_header) result = TypeFromHeader(header);
    if (result == itUnknown) {
      uint8_t tail[kTailBytes] = {};
      const int64_t tail_size = std::clamp<int64_t>(size, 0, kTailBytes);
      const bool have_tail = tail_size > 0 && stream->ReadExactAt(size - tail_size, tail,
                                                                  static_cast<size_t>(tail_size));
      // The bytes from back bytes before the end on; null when the file is shorter.
      const auto from_end = [&](int64_t back) -> const uint8_t* {
        return have_tail && back <= tail_size ? tail + (tail_size - back) : nullptr;
      };
      if (const uint8_t* probe = from_end(22);
          probe != nullptr && probe[0] == 0x50 && probe[1] == 0x4B &&
          ((probe[2] == 7 && probe[3] == 8) || (probe[2] == 5 && probe[3] == 6))) {
        result = itZIP;
      }
      if (ext == ".OCB") result = itOCB;
      if (const uint8_t* probe = from_end(512);
          result == itUnknown && probe != nullptr && std::memcmp(probe, "koly", 4) == 0) {
        result = itDMG;
      }
      if (result == itUnknown && head >= 8 && std::memcmp(header, "koly\0\0\0\0", 8) == 0) {
        result = itDMG;
      }
      if (result == itUnknown && head >= 68 && header[64] == 0x7F && header[65] == 0x10 &&
          header[66] == 0xDA && header[67] == 0xBE) {
        result = itVDI;
      }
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
  if (result == itUnknown) result = ImageTypeFromDetectExtension(ext);
  return result;
}

uint8_t DetermineImageTypefromFile(const std::string& file_name) {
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

uint8_t DetermineImageTypefromExt(const std::string& file_name) {
  const std::string ext = AsciiUpperCopy(ExtensionOfPath(file_name));
  if (ext.size() < 2) return itUnknown;
  return ImageTypeFromOpenExtension(ext);
}

}  // namespace ds

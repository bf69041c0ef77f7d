#pragma once
// ImageDetection: the image type, one byte naming an image format (0 to 39; 255 when not
// recognised), found from a file's content first and its extension second. The type chooses
// the reader, names the image in metadata and says whether it is logical (a file tree) or a
// disk. The class functions of TSegmentedFileImageStream (DetermineImageTypeFromStream and
// the rest) are defined here.
//
//   uint8_t type = TSegmentedFileImageStream::DetermineImageTypefromFile("/cases/7/disk.E01");
//   std::string name;
//   TSegmentedFileImageStream::GetImageNameByImageType(type, name);   // "Encase Image"
//
// Detection only reads, and never more than the 512-byte header, a few tail bytes and (for
// files under 1 MiB) the whole file for the UFD description probe. Re-entrant.
#include <cstdint>
#include <string>

#include "images/core/FileImageStream.h"

namespace ds {

// The image types.
enum TImageType : uint8_t {
  itEncase = 0,
  itSmart = 1,
  itDD = 2,
  itRaw = 3,
  itSafeBack = 4,
  itVMDK = 5,
  itISO = 6,
  itRawISO = 7,
  itAFF = 8,
  itDMG = 9,
  itVHD = 10,
  itDFT = 11,
  itAD1 = 12,
  itEncaseLogical = 13,
  itEncaseXLogical = 14,
  itOtherLogical = 15,
  itPLConcat = 16,
  itPLRaid = 17,
  itTrueImage = 18,
  itEncaseX = 19,
  itNUIX = 20,
  itVHDX = 21,
  itZIP = 22,
  itUFDZip = 23,
  itUFDTar = 24,
  itUFDBin = 25,
  itVDI = 26,
  itNotSupported = 27,
  itAFF4 = 28,
  itISORaw1 = 29,
  itISORaw2 = 30,
  itISORaw21 = 31,
  itISORaw22 = 32,
  itOCB = 33,
  itProjectVIC = 34,
  itCellebriteXML = 35,
  itAFF4Logical = 36,
  itCTR = 37,
  itGSON = 38,
  itTAR = 39,
  itUnknown = 255,
};
inline constexpr uint8_t kLastImageType = itTAR;

// Streams shorter than this get the UFD description probe; the probe reads the whole stream.
inline constexpr int64_t kUFDProbeLimit = 1048576;

// Reads a UFD acquisition description (an INI text) from stream's start: ufdNOT unless it
// has the section "Dumps" and "FileDump" or "General"; then dump_file_name is the Dumps
// entry FileDump, Backup or Image (the first not empty) and the kind comes from the Type of
// [FileDump], else of [Backup], else [General] ExtractionType: TARFOLDER gives ufdTAR,
// ZIPFOLDER or ZIP ufdZIP, PHYSICAL ufdBin, anything else ufdUnknown. A stream of 6 bytes or
// less, or of kUFDProbeLimit or more, is ufdNOT.
TUEFDType DetectUFDDumpType(TStream* stream, std::string& dump_file_name);

}  // namespace ds

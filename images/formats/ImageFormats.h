#pragma once
// ImageFormats: the image types and what each one is, in one table (ImageFormats.cpp): names,
// logical or disk, extensions and reader; adding a format is one row there (ARCHITECTURE.md,
// "Add an image format"). Safe from any thread.
//   GetImageNameByImageType(itVHD, name);                 // "VHD Image"
//   auto reader = CreateImageReader(itVHD);                 // null when no reader is registered
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "images/core/ImageReaderRegistry.h"

namespace ds {

// The image types: one byte naming an image format (0 to 39; 255 when not recognised).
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

// One row of the format table.
struct ImageFormat {
  TImageType type = itUnknown;
  std::string_view name;        // in reports and the user interface ("Encase Image")
  std::string_view entry_text;  // the image entry's "Image Type" metadata ("Encase")
  bool logical = false;         // a file tree rather than a disk
  // Upper-case extensions with their dot, separated by one blank (".DD .001"):
  // those detection falls back on when the content named no format,
  std::string_view detect_extensions;
  // and those that name the format when an image is opened by its name alone.
  std::string_view open_extensions;
  // The reader's class; null: no reader opens the type.
  ImageReaderClass (*reader)() = nullptr;
};

// The row of image_type; null for types without one (40 to 255).
const ImageFormat* FindImageFormat(uint8_t image_type);

// The name of image_type; "Unknown Image" for itUnknown. Other types outside the table
// leave name as it is.
void GetImageNameByImageType(uint8_t image_type, std::string& name);
// Whether image_type is a file tree rather than a disk.
bool IsLogicalType(uint8_t image_type);
// The type that the upper-case extension ext (".VHD") names for detection, for opening;
// itUnknown when no row lists it.
uint8_t ImageTypeFromDetectExtension(std::string_view ext);
uint8_t ImageTypeFromOpenExtension(std::string_view ext);

// The process's registry, made from the table on first use.
ImageReaderRegistry& ImageReaders();
// The same as ImageReaders().Register(...) and so on.
void RegisterImageReader(uint8_t image_type, const ImageReaderClass& reader_class);
void UnRegisterImageReader(uint8_t image_type);
std::optional<ImageReaderClass> FindImageReader(uint8_t image_type);
// The registry is made from the table on first use; a reader of another module may register
// at start-up (a module registered at kImagesModuleOrder or above) or before its images are
// opened. Raw CD images (types 7 and 29 to 32) are the image entry's own business: it wraps a
// raw reader.
std::unique_ptr<TSegmentedFileImageStream> CreateImageReader(uint8_t image_type);

}  // namespace ds

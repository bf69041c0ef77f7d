#pragma once
// ImageReaders: which reader opens an image of a given image type (ImageDetection.h). The
// image drive entry (DrvMan_Image) asks this registry; reader modules fill it, so a reader
// joins by registering its class and nothing else changes.
//
//   RegisterImageReader(itEncase, ImageReaderClass{
//       .create = [] -> std::unique_ptr<TSegmentedFileImageStream> {
//         return CreateDataStream<TEWImageStream>();
//       },
//       .bind_entry = &BindEWEntry});
//   auto reader = CreateImageReader(itEncase);   // null when no reader is registered
//
// The readers of this library's own formats (raw, split raw, ISO, concatenated sets, RAID
// descriptions) are registered on first use of the registry; a reader of another module
// registers at start-up (a module the library's start-up, ImagesStartUp.h, registers at
// kImagesModuleOrder or above) or before its
// images are opened.
// Raw CD images (types 7 and 29 to 32) are the entry's own business: it wraps a raw reader.
//
// Safe from any thread.
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/system/Modules.h"
#include "images/core/FileImageStream.h"

namespace ds {

class JsonWriter;
class TDataEntry;
class TDriveDataEntBase;

// The order band of the image library's modules.
constexpr int32_t kImagesModuleOrder = 400;

// How the image entry makes and prepares the reader of one image type.
struct ImageReaderClass {
  // A new, unopened reader (made with CreateDataStream). Required.
  std::unique_ptr<TSegmentedFileImageStream> (*create)() = nullptr;
  // Called under the entry's monitor before the reader is opened: a reader that keeps a
  // cache in the entry (the E01 and Ex01 families keep the entry as their data info) binds
  // it here. The entry is a TDriveDataEntImage (DrvMan_Image.h: CacheData, Lock) and outlives
  // the reader. Null: nothing to bind.
  void (*bind_entry)(TSegmentedFileImageStream& reader, TDriveDataEntBase& entry) = nullptr;
  // Adds the image's own case information (examiner, case number, digests, ...) to the
  // metadata of an evidence entry. The reader is open and its size is above 0. Fields are
  // written only where the evidence entry holds no value. Null: the image has none.
  void (*add_meta_data)(TSegmentedFileImageStream& reader, TDataEntry* device_entry) = nullptr;
  // The same information as pairs of the JSON object being written. Null: none.
  void (*add_meta_to_json)(TSegmentedFileImageStream& reader, JsonWriter& json) = nullptr;
};

// Registers the reader of image_type, replacing the one registered before. A class without
// create is ignored.
void RegisterImageReader(uint8_t image_type, const ImageReaderClass& reader_class);
// Forgets the reader of image_type (its images then open as no reader).
void UnRegisterImageReader(uint8_t image_type);
// The reader class of image_type; nullopt when none is registered.
std::optional<ImageReaderClass> FindImageReader(uint8_t image_type);
// A new, unopened reader of image_type; null when none is registered.
std::unique_ptr<TSegmentedFileImageStream> CreateImageReader(uint8_t image_type);

}  // namespace ds

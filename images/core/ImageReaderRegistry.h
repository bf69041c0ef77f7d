#pragma once
// ImageReaderRegistry: which reader class opens an image of a given type (0 to 255); it knows
// no format. The process's registry is in images/formats/ImageFormats.h; readers include only
// this header. Safe from any thread.
//   registry.Register(5, ImageReaderClass{.create = &CreateMyReader});
//   auto reader = registry.Create(5);   // null when no class is registered for the type
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/startup/Modules.h"
#include "images/core/FileImageStream.h"

namespace ds {

class JsonWriter;
class Monitor;
class TDataEntry;
class TObject;

// The order band of the image library's modules (RegisterModule).
constexpr int32_t kImagesModuleOrder = 400;

// The image entry's cache slot, as a reader that keeps data across opens sees it: the
// entry outlives its readers, and the slot is used under Lock(). The image entry
// (DrvMan_Image.h) implements it.
class ImageEntryCache {
 public:
  virtual Monitor& Lock() const = 0;
  // The slot's object; null when empty.
  virtual TObject* CacheData() const = 0;
  virtual void SetCacheData(std::unique_ptr<TObject> value) = 0;

 protected:
  ~ImageEntryCache() = default;
};

// How the image entry makes and prepares the reader of one image type.
struct ImageReaderClass {
  // A new, unopened reader (made with CreateDataStream). Required.
  std::unique_ptr<TSegmentedFileImageStream> (*create)() = nullptr;
  // Called under the entry's lock before the reader is opened: a reader that keeps a cache in
  // the entry (the E01 and Ex01 families keep their section records there) binds it here.
  // Null: nothing to bind.
  void (*bind_entry)(TSegmentedFileImageStream& reader, ImageEntryCache& entry) = nullptr;
  // Adds the image's own case information (examiner, case number, digests, ...) to the
  // metadata of an evidence entry. The reader is open and its size is above 0. Fields are
  // written only where the evidence entry holds no value. Null: the image has none.
  void (*add_meta_data)(TSegmentedFileImageStream& reader, TDataEntry* device_entry) = nullptr;
  // The same information as pairs of the JSON object being written. Null: none.
  void (*add_meta_to_json)(TSegmentedFileImageStream& reader, JsonWriter& json) = nullptr;
};

// Reader classes by image type.
class ImageReaderRegistry {
 public:
  // Registers the reader of image_type, replacing the one registered before. A class without
  // create is ignored.
  void Register(uint8_t image_type, const ImageReaderClass& reader_class);
  // Forgets the reader of image_type (its images then open as no reader).
  void UnRegister(uint8_t image_type);
  // The reader class of image_type; nullopt when none is registered.
  std::optional<ImageReaderClass> Find(uint8_t image_type) const;
  // A new, unopened reader of image_type; null when none is registered.
  std::unique_ptr<TSegmentedFileImageStream> Create(uint8_t image_type) const;

 private:
  mutable std::mutex FLock;  // guards FClasses
  std::array<std::optional<ImageReaderClass>, 256> FClasses;
};

}  // namespace ds

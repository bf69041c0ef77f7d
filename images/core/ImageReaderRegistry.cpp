/*
 * Keeps one optional reader class per image type in a 256-slot array indexed directly by the byte,
 * so no type is out of range; every access holds the one mutex.
 */
#include "images/core/ImageReaderRegistry.h"

namespace ds {

void ImageReaderRegistry::Register(uint8_t image_type, const ImageReaderClass& reader_class) {
  if (reader_class.create == nullptr) return;
  std::scoped_lock lock(FLock);
  FClasses[image_type] = reader_class;
}

void ImageReaderRegistry::UnRegister(uint8_t image_type) {
  std::scoped_lock lock(FLock);
  FClasses[image_type].reset();
}

std::optional<ImageReaderClass> ImageReaderRegistry::Find(uint8_t image_type) const {
  std::scoped_lock lock(FLock);
  return FClasses[image_type];
}

std::unique_ptr<TSegmentedFileImageStream> ImageReaderRegistry::Create(uint8_t image_type) const {
  // Find returns a copy, so create runs after the lock is released.
  const std::optional<ImageReaderClass> reader_class = Find(image_type);
  if (!reader_class) return nullptr;
  return reader_class->create();
}

}  // namespace ds

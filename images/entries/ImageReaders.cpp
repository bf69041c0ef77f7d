#include "images/entries/ImageReaders.h"

#include <array>
#include <mutex>

#include "images/concat/ConcatImageStream.h"
#include "images/detection/ImageDetection.h"
#include "images/raid/DrvMan_Raid.h"
#include "images/raw/RawImageStream.h"

namespace ds {
namespace {

// The sector size of optical images, in bytes.
constexpr uint32_t kOpticalBlockSize = 2048;

std::unique_ptr<TSegmentedFileImageStream> CreateRawReader() {
  return CreateDataStream<TRawImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateConcatReader() {
  return CreateDataStream<TConcatImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateISOReader() {
  auto reader = CreateDataStream<TRawImageStream>();
  reader->SetBlockSize(kOpticalBlockSize);
  return reader;
}

struct Registry {
  std::mutex lock;  // guards classes
  std::array<std::optional<ImageReaderClass>, 256> classes;

  Registry() {
    const ImageReaderClass raw{.create = &CreateRawReader};
    for (const uint8_t type : {itDD, itRaw, itCTR}) classes[type] = raw;
    classes[itISO] = ImageReaderClass{.create = &CreateISOReader};
    classes[itPLConcat] = ImageReaderClass{.create = &CreateConcatReader};
    // Named here rather than registered from the RAID module: this reference is what keeps
    // that module, and the drive-entry registration it carries, in a linked program.
    classes[itPLRaid] = ImageReaderClass{.create = &CreateRaidDescriptionReader};
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterImageReader(uint8_t image_type, const ImageReaderClass& reader_class) {
  if (reader_class.create == nullptr) return;
  Registry& r = TheRegistry();
  std::scoped_lock lock(r.lock);
  r.classes[image_type] = reader_class;
}

void UnRegisterImageReader(uint8_t image_type) {
  Registry& r = TheRegistry();
  std::scoped_lock lock(r.lock);
  r.classes[image_type].reset();
}

std::optional<ImageReaderClass> FindImageReader(uint8_t image_type) {
  Registry& r = TheRegistry();
  std::scoped_lock lock(r.lock);
  return r.classes[image_type];
}

std::unique_ptr<TSegmentedFileImageStream> CreateImageReader(uint8_t image_type) {
  const std::optional<ImageReaderClass> reader_class = FindImageReader(image_type);
  if (!reader_class) return nullptr;
  return reader_class->create();
}

}  // namespace ds

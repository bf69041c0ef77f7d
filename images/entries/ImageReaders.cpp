#include "images/entries/ImageReaders.h"

#include <array>
#include <mutex>

#include "images/ad1/AD1ImageStream.h"
#include "images/aff4/AffDllHeader4.h"
#include "images/archives/ArchiveExtractor.h"
#include "images/archives/ArchiveImageStreams.h"
#include "images/archives/JCLCompressionStream.h"
#include "images/cellebrite/CellebriteImageStream.h"
#include "images/concat/ConcatImageStream.h"
#include "images/detection/ImageDetection.h"
#include "images/dft/DFTImageStream.h"
#include "images/dmg/DMGImageStream.h"
#include "images/documents/DocumentDrivers.h"
#include "images/ewf/EWReaders.h"
#include "images/nuix/NUIXImageStream.h"
#include "images/projvic/ProjVICImageStream.h"
#include "images/raid/DrvMan_Raid.h"
#include "images/raw/RawImageStream.h"
#include "images/safeback/SFBImageStream.h"
#include "images/ufd/UFDImageStream.h"
#include "images/vdi/VDIImageStream.h"
#include "images/vhd/VHDImageStream.h"
#include "images/vhdx/VHDXImageStream.h"
#include "images/vmdk/VDMImageStream.h"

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

std::unique_ptr<TSegmentedFileImageStream> CreateVMDKReader() {
  return CreateDataStream<TVDMImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateVDIReader() {
  return CreateDataStream<TVDIImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateDMGReader() {
  return CreateDataStream<TDMGImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateVHDReader() {
  return CreateDataStream<TVHDImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateVHDXReader() {
  return CreateDataStream<TVHDXImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateSFBReader() {
  return CreateDataStream<TSFBImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateDFTReader() {
  return CreateDataStream<TDFTImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateZipReader() {
  return CreateDataStream<TZIPImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateTarReader() {
  return CreateDataStream<TTARImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateAD1Reader() {
  return CreateDataStream<TAD1ImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateProjVICReader() {
  return CreateDataStream<TProjVICImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateUFDReader() {
  return CreateDataStream<TUEFDImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateCellebriteReader() {
  return CreateDataStream<TCellebriteImageStream>();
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
    classes[itEncase] = EWImageReaderClass();
    classes[itSmart] = EWSImageReaderClass();
    classes[itEncaseLogical] = EWLImageReaderClass();
    classes[itEncaseX] = EWXImageReaderClass();
    classes[itEncaseXLogical] = EWLXImageReaderClass();
    classes[itVMDK] = ImageReaderClass{.create = &CreateVMDKReader};
    classes[itVDI] = ImageReaderClass{.create = &CreateVDIReader};
    classes[itDMG] = ImageReaderClass{.create = &CreateDMGReader};
    classes[itVHD] = ImageReaderClass{.create = &CreateVHDReader};
    classes[itVHDX] = ImageReaderClass{.create = &CreateVHDXReader};
    classes[itSafeBack] = ImageReaderClass{.create = &CreateSFBReader};
    classes[itDFT] = ImageReaderClass{.create = &CreateDFTReader};
    classes[itZIP] = ImageReaderClass{.create = &CreateZipReader};
    classes[itOCB] = ImageReaderClass{.create = &CreateZipReader};
    classes[itTAR] = ImageReaderClass{.create = &CreateTarReader};
    classes[itProjectVIC] = ImageReaderClass{.create = &CreateProjVICReader};
    // Named here rather than registered from the RAID module: this reference is what keeps
    // that module, and the drive-entry registration it carries, in a linked program.
    classes[itPLRaid] = ImageReaderClass{.create = &CreateRaidDescriptionReader};
    for (const uint8_t type : {itUFDZip, itUFDTar, itUFDBin}) {
      classes[type] = ImageReaderClass{.create = &CreateUFDReader};
    }
    classes[itCellebriteXML] = ImageReaderClass{.create = &CreateCellebriteReader};
    classes[itNUIX] = ImageReaderClass{.create = &CreateNuixReader};
    // The AFF4 binding has no reader; this call keeps its module, which loads the library at
    // start-up, in a linked program.
    KeepAff4Binding();
    classes[itAD1] = ImageReaderClass{.create = &CreateAD1Reader};
    // The same for the document drivers, the sub-drivers of the ZIP driver.
    RegisterDocumentDrivers();
    // Keeps the data infos of 7z and RAR members, which only saved entries bring back.
    KeepArchiveMemberClasses();
    // The ZIP driver's entry processor hands out the archive extractor.
    RegisterZipArchiveExtractor();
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

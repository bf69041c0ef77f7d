#include "images/formats/ImageFormats.h"

#include "images/ad1/AD1ImageStream.h"
#include "images/aff4/AffDllHeader4.h"
#include "images/archives/ArchiveExtractor.h"
#include "images/archives/ArchiveImageStreams.h"
#include "images/archives/JCLCompressionStream.h"
#include "images/cellebrite/CellebriteImageStream.h"
#include "images/concat/ConcatImageStream.h"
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

// The class of a reader that needs nothing but making.
template <class Reader>
ImageReaderClass ReaderOf() {
  return ImageReaderClass{.create = []() -> std::unique_ptr<TSegmentedFileImageStream> {
    return CreateDataStream<Reader>();
  }};
}

template <std::unique_ptr<TSegmentedFileImageStream> (*Create)()>
ImageReaderClass ReaderMadeBy() {
  return ImageReaderClass{.create = Create};
}

// An ISO image is a raw image of 2048-byte sectors.
ImageReaderClass ISOReader() {
  return ImageReaderClass{.create = []() -> std::unique_ptr<TSegmentedFileImageStream> {
    auto reader = CreateDataStream<TRawImageStream>();
    reader->SetBlockSize(kOpticalBlockSize);
    return reader;
  }};
}

// One row per type, in type order. The two extension columns differ on purpose:
// - detection asks its extensions only after the content named no format. ".DMG" is a raw
//   image there, because a DMG with its "koly" trailer was found by content already; ".001"
//   is the first file of a split raw image.
// - opening by name has no content to go by: ".DMG" is a DMG and ".001" a SafeBack image.
// An extension appears at most once in each column (checked below).
constexpr ImageFormat kImageFormats[] = {
    {itEncase, "Encase Image", "Encase", false, "", ".E01", &EWImageReaderClass},
    {itSmart, "Smart Image", "Smart", false, "", ".S01", &EWSImageReaderClass},
    {itDD, "DD Image", "dd/Raw", false, ".DD .001 .000", ".DD", &ReaderOf<TRawImageStream>},
    {itRaw, "RAW Image", "dd/Raw", false, ".RAW .DMG", ".RAW", &ReaderOf<TRawImageStream>},
    {itSafeBack, "SafeBack2 Image", "SB2", false, "", ".SFB .001", &ReaderOf<TSFBImageStream>},
    {itVMDK, "VMDK Image", "VMDK", false, ".VMDK", ".VMDK", &ReaderOf<TVDMImageStream>},
    {itISO, "ISO Image", "ISO", false, ".ISO", ".ISO", &ISOReader},
    // Raw CD images (this and 29 to 32) are wrapped by the image entry, not registered.
    {itRawISO, "RAW ISO Image", "ISO Raw", false, "", "", nullptr},
    {itAFF, "AFF Image", "AFF", false, ".AFD", ".AFF", nullptr},
    {itDMG, "DMG Image", "DMG", false, "", ".DMG", &ReaderOf<TDMGImageStream>},
    {itVHD, "VHD Image", "VHD", false, ".VHD", ".VHD", &ReaderOf<TVHDImageStream>},
    {itDFT, "DFT Image", "DFT", false, "", ".RVE .CMP", &ReaderOf<TDFTImageStream>},
    {itAD1, "AD1 Image", "AD1 Logical", true, "", ".AD1", &ReaderOf<TAD1ImageStream>},
    {itEncaseLogical, "Encase Logical Image", "Encase Logical", true, "", ".L01",
     &EWLImageReaderClass},
    {itEncaseXLogical, "EncaseX Logical Image", "Encase LogicalX", true, "", "",
     &EWLXImageReaderClass},
    {itOtherLogical, "Other Logical", "", false, "", "", nullptr},
    {itPLConcat, "PL Concat Image", "Pellium Concatentation", false, ".PLC", ".PLC",
     &ReaderOf<TConcatImageStream>},
    // Named here rather than registered from the RAID module: this reference is what keeps
    // that module, and the drive-entry registration it carries, in a linked program.
    {itPLRaid, "PL Raid image", "Pellium RAID", false, ".PLR", ".PLR",
     &ReaderMadeBy<&CreateRaidDescriptionReader>},
    {itTrueImage, "True Image", "TIB", false, "", "", nullptr},
    {itEncaseX, "EncaseX Image", "Encase EX", false, "", "", &EWXImageReaderClass},
    {itNUIX, "NUIX", "NUIX", true, ".MFS01", "", &ReaderMadeBy<&CreateNuixReader>},
    {itVHDX, "VHDX", "VHDX", false, ".VHDX", "", &ReaderOf<TVHDXImageStream>},
    {itZIP, "ZIP", "ZIP", true, ".ZIP", ".ZIP", &ReaderOf<TZIPImageStream>},
    {itUFDZip, "UFD Zip", "UEFD (Zip)", true, "", "", &ReaderOf<TUEFDImageStream>},
    {itUFDTar, "UFD Tar", "UEFD (Tar)", true, "", "", &ReaderOf<TUEFDImageStream>},
    {itUFDBin, "UFD Bin", "UEFD (BIN)", false, "", "", &ReaderOf<TUEFDImageStream>},
    {itVDI, "VDI Image", "VDI", false, ".VDI", ".VDI", &ReaderOf<TVDIImageStream>},
    {itNotSupported, "Not Supported", "Not Supported", false, "", "", nullptr},
    {itAFF4, "AFF4", "AFF4", false, "", "", nullptr},
    {itISORaw1, "ISORAW1", "ISO Raw", false, "", "", nullptr},
    {itISORaw2, "ISORAW2", "ISO Raw", false, "", "", nullptr},
    {itISORaw21, "ISORAW21", "ISO Raw", false, "", "", nullptr},
    {itISORaw22, "ISORAW22", "ISO Raw", false, "", "", nullptr},
    // A ZIP file named ".OCB" is found by content and extension together (ImageDetection).
    {itOCB, "OCB", "OCB", true, "", "", &ReaderOf<TZIPImageStream>},
    {itProjectVIC, "ProjectVIC", "ProjVIC", true, ".JSON", ".JSON", &ReaderOf<TProjVICImageStream>},
    {itCellebriteXML, "CellebriteXML", "Cellebrite (XML)", true, ".XML", ".XML",
     &ReaderOf<TCellebriteImageStream>},
    {itAFF4Logical, "AFF4 Logical", "AFF4 Logical", true, "", "", nullptr},
    {itCTR, "CTR Image", "X-ways CTR", false, ".CTR", ".CTR", &ReaderOf<TRawImageStream>},
    {itGSON, "GSON", "GSON", true, ".GSON", "", nullptr},
    {itTAR, "TAR", "TAR", true, ".TAR", ".TAR", &ReaderOf<TTARImageStream>},
};

constexpr bool RowsAreInTypeOrder() {
  for (size_t i = 0; i < std::size(kImageFormats); ++i) {
    if (static_cast<size_t>(kImageFormats[i].type) != i) return false;
  }
  return std::size(kImageFormats) == size_t{kLastImageType} + 1;
}
static_assert(RowsAreInTypeOrder(), "one row per image type, in type order");

enum class Column { kDetect, kOpen };

constexpr std::string_view ExtensionsOf(const ImageFormat& format, Column column) {
  return column == Column::kDetect ? format.detect_extensions : format.open_extensions;
}

// How often ext is one of the blank-separated extensions of list.
constexpr int32_t CountIn(std::string_view list, std::string_view ext) {
  int32_t count = 0;
  while (!list.empty()) {
    const size_t blank = list.find(' ');
    if (list.substr(0, blank) == ext) ++count;
    list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
  }
  return count;
}

constexpr bool EachExtensionOnce(Column column) {
  for (const ImageFormat& format : kImageFormats) {
    std::string_view list = ExtensionsOf(format, column);
    while (!list.empty()) {
      const size_t blank = list.find(' ');
      const std::string_view ext = list.substr(0, blank);
      int32_t count = 0;
      for (const ImageFormat& other : kImageFormats)
        count += CountIn(ExtensionsOf(other, column), ext);
      if (count != 1) return false;
      list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
    }
  }
  return true;
}
static_assert(EachExtensionOnce(Column::kDetect), "an extension names one type for detection");
static_assert(EachExtensionOnce(Column::kOpen), "an extension names one type for opening");

uint8_t TypeOfExtension(std::string_view ext, Column column) {
  if (ext.empty()) return itUnknown;
  for (const ImageFormat& format : kImageFormats) {
    if (CountIn(ExtensionsOf(format, column), ext) > 0) return format.type;
  }
  return itUnknown;
}

// The registry of the process, and the modules that must stay in a linked program because
// only the registry names them.
ImageReaderRegistry& MadeRegistry() {
  static ImageReaderRegistry registry;
  for (const ImageFormat& format : kImageFormats) {
    if (format.reader != nullptr) registry.Register(format.type, format.reader());
  }
  // The AFF4 binding has no reader; this call keeps its module, which loads the library at
  // start-up, in a linked program.
  KeepAff4Binding();
  // The same for the document drivers, the sub-drivers of the ZIP driver.
  RegisterDocumentDrivers();
  // Keeps the data infos of 7z and RAR members, which only saved entries bring back.
  KeepArchiveMemberClasses();
  // The ZIP driver's entry processor hands out the archive extractor.
  RegisterZipArchiveExtractor();
  return registry;
}

}  // namespace

const ImageFormat* FindImageFormat(uint8_t image_type) {
  if (image_type > kLastImageType) return nullptr;
  return &kImageFormats[image_type];
}

void GetImageNameByImageType(uint8_t image_type, std::string& name) {
  if (const ImageFormat* format = FindImageFormat(image_type)) {
    name = format->name;
  } else if (image_type == itUnknown) {
    name = "Unknown Image";
  }
}

bool IsLogicalType(uint8_t image_type) {
  const ImageFormat* format = FindImageFormat(image_type);
  return format != nullptr && format->logical;
}

uint8_t ImageTypeFromDetectExtension(std::string_view ext) {
  return TypeOfExtension(ext, Column::kDetect);
}

uint8_t ImageTypeFromOpenExtension(std::string_view ext) {
  return TypeOfExtension(ext, Column::kOpen);
}

ImageReaderRegistry& ImageReaders() {
  static ImageReaderRegistry& registry = MadeRegistry();
  return registry;
}

void RegisterImageReader(uint8_t image_type, const ImageReaderClass& reader_class) {
  ImageReaders().Register(image_type, reader_class);
}

void UnRegisterImageReader(uint8_t image_type) { ImageReaders().UnRegister(image_type); }

std::optional<ImageReaderClass> FindImageReader(uint8_t image_type) {
  return ImageReaders().Find(image_type);
}

std::unique_ptr<TSegmentedFileImageStream> CreateImageReader(uint8_t image_type) {
  return ImageReaders().Create(image_type);
}

}  // namespace ds

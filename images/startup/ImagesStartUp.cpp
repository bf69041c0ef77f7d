#include "images/startup/ImagesStartUp.h"

#include "devices/startup/DevicesStartUp.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/startup/Modules.h"
#include "images/ad1/AD1ByteReader.h"
#include "images/aff4/AffDllHeader4.h"
#include "images/archives/ArchiveExtractor.h"
#include "images/archives/JCLCompressionStream.h"
#include "images/archives/tar/TARDriver.h"
#include "images/archives/zip/ZIPDriver.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/core/ImageReaderRegistry.h"
#include "images/documents/DocumentDrivers.h"
#include "images/documents/RTFDriver.h"
#include "images/entries/DrvMan_Image.h"
#include "images/nuix/NUIXImageStream.h"
#include "images/nuix/NuixBinding.h"
#include "images/raid/DrvMan_Raid.h"

namespace ds {

namespace {

// The classes that saved data names: the class factory makes them by name.
void RegisterImagesClasses() {
  RegisterClassInfo(TNUIXDataEntry::StaticClass());
  RegisterClassInfo(TNUIXDataInfo::StaticClass());
  RegisterClassInfo(TNUIXReader::StaticClass());
  RegisterClassInfo(TAD1ByteInfo::StaticClass());
  RegisterClassInfo(TAD1ByteReader::StaticClass());
  RegisterClassInfo(TArchivePasswordCredential::StaticClass());
  RegisterClassInfo(TCompressedDataInfo::StaticClass());
  RegisterClassInfo(TJCLDataInfo::StaticClass());
  RegisterClassInfo(TJCLRARDataInfo::StaticClass());
  RegisterClassInfo(TJCLRAR5DataInfo::StaticClass());
  RegisterClassInfo(TZip7DataInfo::StaticClass());
  RegisterClassInfo(TJCLArchiveDataInfo::StaticClass());
  RegisterClassInfo(TCompressedReader::StaticClass());
  RegisterClassInfo(TJCLArchiveDataReader::StaticClass());
  RegisterClassInfo(TJCLDataReader::StaticClass());
  RegisterClassInfo(TTARDriver::StaticClass());
  RegisterClassInfo(TTARFileEntry::StaticClass());
  RegisterClassInfo(TZipDataInfo::StaticClass());
  RegisterClassInfo(TZipDataReader::StaticClass());
  RegisterClassInfo(TZIPDriver::StaticClass());
  RegisterClassInfo(TZip64_Driver::StaticClass());
  RegisterClassInfo(TZip_Encrypted_Driver::StaticClass());
  RegisterClassInfo(TZip64_Encrypted_Driver::StaticClass());
  RegisterClassInfo(TZIPItemDriver::StaticClass());
  RegisterClassInfo(TZipDataEntry::StaticClass());
  RegisterClassInfo(TDriveDataEntImage::StaticClass());
  RegisterClassInfo(drvman_image::TDriveDataEntFile::StaticClass());
  RegisterClassInfo(drvman_image::TDriveDataEntStream::StaticClass());
  RegisterClassInfo(TDriveDataEntRaid::StaticClass());
  RegisterClassInfo(TRTFDriver::StaticClass());
  RegisterClassInfo(TMicrosoftXDriver::StaticClass());
  RegisterClassInfo(TDocXDriver::StaticClass());
  RegisterClassInfo(TXLSXDriver::StaticClass());
  RegisterClassInfo(TPPTXDriver::StaticClass());
  RegisterClassInfo(TODT_OpenOffice_Driver::StaticClass());
  RegisterClassInfo(TODS_OpenOffice_Driver::StaticClass());
  RegisterClassInfo(TODT_OpenOffice_Encrypted_Driver::StaticClass());
  RegisterClassInfo(TEPUBDriver::StaticClass());
  RegisterClassInfo(TXPSDriver::StaticClass());
  RegisterClassInfo(TUyapDriver::StaticClass());
  RegisterClassInfo(TAppleZIPDriver::StaticClass());
}

}  // namespace

void RegisterImagesModules() {
  RegisterDevicesModules();
  RegisterModule(kImagesModuleOrder, RegisterImagesClasses, nullptr);
  RegisterImageDrivesModule();
  RegisterRaidModule();
  RegisterNuixModule();
  RegisterAff4Module();
}

}  // namespace ds

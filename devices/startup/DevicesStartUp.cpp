/*
 * Registers the devices library's classes with the class factory and joins the library's modules
 * to the process start-up. RegisterDevicesModules joins the entries library first, then its own
 * class-registration module, then the drive manager and the folder, base and local drive kinds.
 * RegisterDevicesClasses is never called directly here: it is handed to RegisterModule as a
 * start-up function.
 */
#include "devices/startup/DevicesStartUp.h"

#include "devices/drives/DeviceEntry.h"
#include "devices/drives/DriveManager.h"
#include "devices/drives/DrvMan_Base.h"
#include "devices/drives/DrvMan_Folder.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "devices/physical/devicestream.h"
#include "devices/physical/physicaldevice.h"
#include "entries/startup/EntriesStartUp.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/startup/Modules.h"

namespace ds {

namespace {

// The classes that saved data names: the class factory makes them by name.
void RegisterDevicesClasses() {
  // Each class descriptor registered here lets the class factory make that class by the name saved
  // data carries; a class missing from this list cannot be rebuilt from a save.
  RegisterClassInfo(TPhysicalDevice::StaticClass());
  RegisterClassInfo(TDeviceStream::StaticClass());
  RegisterClassInfo(TDriveDataEntFile::StaticClass());
  RegisterClassInfo(TDriveDataEntStream::StaticClass());
  RegisterClassInfo(TDriveDataEntFolder::StaticClass());
  RegisterClassInfo(TDriveDataEntLogical::StaticClass());
  RegisterClassInfo(TDriveDataEntPhysical::StaticClass());
  RegisterClassInfo(TDriveDataEntShadow::StaticClass());
  RegisterClassInfo(TDeviceEntry::StaticClass());
  RegisterClassInfo(TDeviceReader::StaticClass());
  RegisterClassInfo(TDriveDataEntBase::StaticClass());
  RegisterClassInfo(TDriveDataEntLocalDevice::StaticClass());
  RegisterClassInfo(TDriveDataEntLocalDevice_wExtents::StaticClass());
  RegisterClassInfo(TDriveDataEntRaidStub::StaticClass());
  RegisterClassInfo(TDriveDataEntFolderStub::StaticClass());
  RegisterClassInfo(TDriveDataEntFileStub::StaticClass());
  RegisterClassInfo(TDriveDataEntStreamStub::StaticClass());
  RegisterClassInfo(TDriveDataEntImageStub::StaticClass());
  RegisterClassInfo(TDriveDataEntNetworkStub::StaticClass());
  RegisterClassInfo(TDriveDataEntCDDVDStub::StaticClass());
  RegisterClassInfo(TDriveDataEntPhysicalStub::StaticClass());
  RegisterClassInfo(TDriveDataEntLogicalStub::StaticClass());
  RegisterClassInfo(TDriveDataEntShadowStub::StaticClass());
}

}  // namespace

void RegisterDevicesModules() {
  // The entries library below this one is joined before this library's own modules.
  RegisterEntriesModules();
  // The class list is handed over as this module's start-up function at kDevicesModuleOrder rather
  // than run now; nullptr gives the module no finalization step.
  RegisterModule(kDevicesModuleOrder, RegisterDevicesClasses, nullptr);
  RegisterDriveManagerModule();
  RegisterFolderModule();
  RegisterBaseDrivesModule();
  RegisterLocalDrivesModule();
}

}  // namespace ds

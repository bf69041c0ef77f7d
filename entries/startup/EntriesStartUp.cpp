/*
 * Registers the entries layer's persistent classes with the class factory, and the entries module
 * with the startup module list. RegisterEntriesModules does not call RegisterEntriesClasses
 * itself: it hands it to RegisterModule under kEntriesModuleOrder, then registers the data store
 * module.
 */
#include "entries/startup/EntriesStartUp.h"

#include "entries/base/BaseEntry.h"
#include "entries/credentials/Credentials.h"
#include "entries/data/DataEntry.h"
#include "entries/data/FileDriverBase.h"
#include "entries/data/NamedEntries.h"
#include "entries/data/VirtualEntries.h"
#include "entries/datainfo/ClusterStream.h"
#include "entries/datainfo/OffsetStream.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/drivers/FileDriver.h"
#include "entries/store/DataStores.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/startup/Modules.h"

namespace ds {

namespace {

// The classes that saved data names: the class factory makes them by name.
void RegisterEntriesClasses() {
  // Each line registers one class. A class left out of this list cannot be made by name when saved
  // data names it.
  RegisterClassInfo(TCredential::StaticClass());
  RegisterClassInfo(TFileDriverBase::StaticClass());
  RegisterClassInfo(TEntryFileDriver::StaticClass());
  RegisterClassInfo(TFileDriver::StaticClass());
  RegisterClassInfo(TOSFileDriver::StaticClass());
  RegisterClassInfo(TOffsetStream1::StaticClass());
  RegisterClassInfo(TRawOffsetStream::StaticClass());
  RegisterClassInfo(TClusterInfo::StaticClass());
  RegisterClassInfo(TClusterBigInfo::StaticClass());
  RegisterClassInfo(TClusterReader::StaticClass());
  RegisterClassInfo(TRealFileInfo::StaticClass());
  RegisterClassInfo(TRealFileReader::StaticClass());
  RegisterClassInfo(TVirtualEntry::StaticClass());
  RegisterClassInfo(TVirtualParentEntry::StaticClass());
  RegisterClassInfo(TSentFromVirtualParent::StaticClass());
  RegisterClassInfo(TSentFromEntry::StaticClass());
  RegisterClassInfo(TOSDataEntry::StaticClass());
  RegisterClassInfo(TDummyIDEntry::StaticClass());
  RegisterClassInfo(TNamedEntry::StaticClass());
  RegisterClassInfo(TActualEntry::StaticClass());
  RegisterClassInfo(TExtendedDataEntry::StaticClass());
  RegisterClassInfo(TDataEntry::StaticClass());
  RegisterClassInfo(TBaseEntry::StaticClass());
}

}  // namespace

void RegisterEntriesModules() {
  // RegisterEntriesClasses is passed here, not called here. The null argument gives the module no
  // second function.
  RegisterModule(kEntriesModuleOrder, RegisterEntriesClasses, nullptr);
  // The data store module is registered by its own call, after the entries module.
  RegisterDataStoreModule();
}

}  // namespace ds

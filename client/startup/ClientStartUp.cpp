#include "client/startup/ClientStartUp.h"

#include "client/drives/DrvMan_UDPClient.h"
#include "client/stream/UDPDataStreamClient.h"
#include "devices/startup/DevicesStartUp.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/startup/Modules.h"

namespace ds {

namespace {

// The classes that saved data names: the class factory makes them by name.
void RegisterClientClasses() {
  RegisterClassInfo(TDriveDataUDPNetwork::StaticClass());
  RegisterClassInfo(TUDPDataStreamClient::StaticClass());
}

}  // namespace

void RegisterClientModules() {
  RegisterDevicesModules();
  RegisterModule(kDevicesModuleOrder + 35, RegisterClientClasses, nullptr);
  RegisterUDPClientModule();
}

}  // namespace ds

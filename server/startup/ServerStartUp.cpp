/*
 * Registers the server's start-up modules by passing the call on to the devices library's
 * registration.
 */
#include "server/startup/ServerStartUp.h"

#include "devices/startup/DevicesStartUp.h"

namespace ds {

void RegisterServerModules() { RegisterDevicesModules(); }

}  // namespace ds

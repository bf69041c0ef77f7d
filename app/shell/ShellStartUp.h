#pragma once
// ShellStartUp: the start-up of the server programs' libraries. main calls it first, then
// InitModules, so that each module start-up runs because the program calls it:
//
//   RegisterShellModules();
//   InitModules();

namespace ds {

// Joins every module the shells and the server need to the start-up (ServerStartUp.h). Safe
// to call more than once.
void RegisterShellModules();

}  // namespace ds

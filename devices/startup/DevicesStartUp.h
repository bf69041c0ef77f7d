#pragma once
// DevicesStartUp: the devices library's part of the process start-up. A program calls the start-up
// of the libraries it uses (each calls those below it), then InitModules:
//
//   RegisterDevicesModules();
//   InitModules();
//   ...
//   FinalizeModules();
//
// So every module start-up of the library runs because the program asked for it, whichever
// object files the linker keeps.

namespace ds {

// Joins the library's modules, and those of the libraries below it, to the start-up:
// its classes in the class factory, the device-data factory and the drive kinds
// (folder, file and stream, logical, physical and shadow copy). Safe to call more than once.
void RegisterDevicesModules();

}  // namespace ds

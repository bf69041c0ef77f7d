#pragma once
// DevicesStartUp: the devices library's part of the process start-up, so that its module
// start-ups run because the program asks for them, whichever object files the linker keeps.
//   RegisterDevicesModules();  InitModules();  ...  FinalizeModules();

namespace ds {

// Joins the library's modules, and those of the libraries below it, to the start-up:
// its classes in the class factory, the device-data factory and the drive kinds
// (folder, file and stream, logical, physical and shadow copy). Safe to call more than once.
void RegisterDevicesModules();

}  // namespace ds

#pragma once
// ClientStartUp: the client library's part of the process start-up, called by the program (not
// by a static object) so that every module start-up runs whichever object files the linker
// keeps. Call the start-ups of the libraries in use, then InitModules:
//   RegisterClientModules();
//   InitModules();   // ... FinalizeModules() at the end

namespace ds {

// Joins the library's modules, and those of the libraries below it, to the start-up:
// its classes in the class factory and the remote-drive kind. Safe to call more than once.
void RegisterClientModules();

}  // namespace ds

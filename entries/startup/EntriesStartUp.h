#pragma once
// EntriesStartUp: the entries library's part of the process start-up, so that its module
// start-ups run because the program asks for them, whichever object files the linker keeps.
//   RegisterEntriesModules();  InitModules();  ...  FinalizeModules();

namespace ds {

// Joins the library's modules, and those of the libraries below it, to the start-up:
// its classes in the class factory, then the process-wide store registry with the
// built-in metadata fields. Safe to call more than once.
void RegisterEntriesModules();

}  // namespace ds

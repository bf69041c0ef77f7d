#pragma once
// EntriesStartUp: the entries library's part of the process start-up. A program calls the start-up
// of the libraries it uses (each calls those below it), then InitModules:
//
//   RegisterEntriesModules();
//   InitModules();
//   ...
//   FinalizeModules();
//
// So every module start-up of the library runs because the program asked for it, whichever
// object files the linker keeps.

namespace ds {

// Joins the library's modules, and those of the libraries below it, to the start-up:
// its classes in the class factory, then the process-wide store registry with the
// built-in metadata fields. Safe to call more than once.
void RegisterEntriesModules();

}  // namespace ds

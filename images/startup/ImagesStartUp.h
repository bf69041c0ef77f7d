#pragma once
// ImagesStartUp: the images library's part of the process start-up. A program calls the start-up
// of the libraries it uses (each calls those below it), then InitModules:
//
//   RegisterImagesModules();
//   InitModules();
//   ...
//   FinalizeModules();
//
// So every module start-up of the library runs because the program asked for it, whichever
// object files the linker keeps.

namespace ds {

// Joins the library's modules, and those of the libraries below it, to the start-up:
// its classes in the class factory, the image and RAID drive kinds and the
// vendors' library bindings (NUIX, AFF4). Safe to call more than once.
void RegisterImagesModules();

}  // namespace ds

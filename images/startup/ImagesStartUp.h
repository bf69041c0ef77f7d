#pragma once
// ImagesStartUp: the images library's part of the process start-up, so that its module
// start-ups run because the program asks for them, whichever object files the linker keeps.
//   RegisterImagesModules();  InitModules();  ...  FinalizeModules();

namespace ds {

// Joins the library's modules, and those of the libraries below it, to the start-up:
// its classes in the class factory, the image and RAID drive kinds and the
// vendors' library bindings (NUIX, AFF4). Safe to call more than once.
void RegisterImagesModules();

}  // namespace ds

#pragma once
// ServerStartUp: the server library's part of the process start-up. The server has no module
// of its own; its start-up is that of the libraries it uses (DevicesStartUp.h).
//
//   RegisterServerModules();
//   InitModules();

namespace ds {

// Joins the modules of the libraries below the server to the start-up. Safe to call more
// than once.
void RegisterServerModules();

}  // namespace ds

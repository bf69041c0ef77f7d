#pragma once
// Start-up and shut-down of the process-wide objects, in dependency order. main() calls
// InitModules() first and FinalizeModules() last; tests do the same around all cases.
namespace ds {

void InitModules();
void FinalizeModules();

}  // namespace ds

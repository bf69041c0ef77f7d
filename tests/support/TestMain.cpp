#include <gtest/gtest.h>

#include <clocale>

#include "foundation/startup/Modules.h"

namespace ds::testing {
// The start-up of the libraries the executable tests, called as their programs call it; each
// test executable defines it (TestStartUp.cpp beside its tests), so that what a library needs
// at start-up runs because it is called, as in the programs.
void RegisterTestedModules();
}  // namespace ds::testing

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  testing::InitGoogleTest(&argc, argv);
  ds::testing::RegisterTestedModules();
  ds::InitModules();
  const int result = RUN_ALL_TESTS();
  ds::FinalizeModules();
  return result;
}

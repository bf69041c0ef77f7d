#include <gtest/gtest.h>

#include <clocale>

#include "foundation/system/Modules.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  testing::InitGoogleTest(&argc, argv);
  ds::InitModules();
  const int result = RUN_ALL_TESTS();
  ds::FinalizeModules();
  return result;
}

// The drive server's program. Until the stream server is built in, it starts the
// process-wide objects, says what it is and which parts of the system run, and ends.
#include <cstdio>

#include "foundation/Format.h"
#include "foundation/Modules.h"
#include "foundation/Version.h"

int main(int argc, char** argv) {
  ds::InitModules();
  std::fputs(fmt::format("{} {}.{}.{}.{}\r\n", ds::kProductName, ds::kVersionMajor,
                         ds::kVersionMinor, ds::kVersionRelease, ds::kVersionBuild)
                 .c_str(),
             stdout);
  std::fputs("The framework builds and its tests run; the UDP server is not built yet.\r\n",
             stdout);
  ds::FinalizeModules();
  return 0;
}

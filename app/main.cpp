// The drive server's program. Until the stream server is built in, it starts the
// process-wide objects, says what it is and which parts of the system run, and ends.
#include <cstdio>

#include "foundation/system/Modules.h"
#include "foundation/system/Version.h"
#include "foundation/text/Format.h"

int main(int argc, char** argv) {
  ds::InitModules();
  std::fputs(fmt::format("{} {}.{}.{}.{}\r\n", ds::kProductName, ds::kVersionMajor,
                         ds::kVersionMinor, ds::kVersionRelease, ds::kVersionBuild)
                 .c_str(),
             stdout);
  std::fputs(
      "Built: foundation, device reading, UDP wire protocol and transports.\r\n"
      "Not built yet: the stream server and client, the shells and the image readers;\r\n"
      "nothing listens. Run scripts/test.sh to build and run every test.\r\n",
      stdout);
  ds::FinalizeModules();
  return 0;
}

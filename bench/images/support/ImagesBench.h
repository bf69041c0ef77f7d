#pragma once
// What the image benchmarks share: the program's start-up (the image library's modules, as
// the program starts them before it opens an image) and a whole read of a stream in the
// reads a user's copy makes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/Process.h"
#include "foundation/startup/Modules.h"
#include "foundation/streams/Streams.h"
#include "images/startup/ImagesStartUp.h"

namespace ds::bench {

inline void StartImages() {
  static const bool started = [] {
    RegisterImagesModules();
    InitModules();
    return true;
  }();
  (void)started;
}

// Reads the stream from its start to its end in reads of buffer.size() bytes; the bytes read.
inline int64_t ReadToEnd(TStream& stream, std::vector<uint8_t>& buffer) {
  int64_t total = 0;
  for (;;) {
    const int32_t n = stream.Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (n <= 0) break;
    total += n;
  }
  return total;
}

// Runs the shell command; true when it succeeded.
inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace ds::bench

// Fuzz target of the chunk decoder and of image detection, which read image files: arbitrary
// bytes decoded as a chunk of every kind (sizes and limits taken from the input) and detected
// as an image of every extension must give a count within the buffers or 0, never a crash,
// a hang or a buffer past the chunk limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/startup/Modules.h"
#include "foundation/streams/Streams.h"
#include "fuzz/FuzzStartUp.h"
#include "images/core/ChunkDecoder.h"
#include "images/detection/ImageDetection.h"

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  return {
      // Kind 1: a zlib stream of "hello hello hello".
      {1, 0, 0x10, 0x78, 0x9C, 0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x57, 0xC8, 0x40, 0x27, 0x00, 0x3F,
       0x2B, 0x06, 0x65},
      // Kind 4: ADC.
      {4, 0, 0x20, 0x82, 'A', 'B', 'C', 0x00, 0x01},
      // Headers for detection.
      {0, 1, 0x00, 'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00},
      {7, 2, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
       0x02, 0x00, 0x01},
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Failures are logged to the trace, which needs the process-wide objects.
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  if (size < 3) return 0;
  const uint8_t kind = data[0] % 9;
  const uint32_t expected = (uint32_t{data[1]} << 8 | data[2]) * 16;
  std::vector<uint8_t> body(data + 3, data + size);
  ds::TMemoryStream stream(body);
  auto image = ds::CreateDataStream<ds::TFileImageStream>();
  const uint32_t n = image->ReadChunk(stream, static_cast<uint32_t>(body.size()), expected, kind,
                                      static_cast<int64_t>(expected));
  if (n > image->ReadBufferSize()) std::abort();

  static const char* const kExtensions[] = {".E01", ".s01", ".Ex01", ".dmg", ".OCB", ".001", ""};
  stream.SetPosition(0);
  const uint8_t type = ds::DetermineImageTypeFromStream(&stream, kExtensions[data[1] % 7]);
  if (type > ds::kLastImageType && type != ds::itUnknown) std::abort();
  std::string dump;
  ds::DetectUFDDumpType(&stream, dump);
  return 0;
}

#pragma once
// FuzzStreams: what the fuzz targets of saved records share. An input starts with a header of
// kHeaderBytes: byte 0 picks the loader, byte 1 the stream (plain memory, version stream or
// save stream), byte 2 the format number and byte 3 the feature flags of the stream's version;
// the rest is the record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/Streams.h"

namespace ds::fuzzing {

// Stops the run, so the fuzzer keeps the input, when a loaded object breaks a promise.
inline void Check(bool condition) {
  if (!condition) std::abort();
}

inline constexpr size_t kHeaderBytes = 4;

// The stream a record is loaded from: the input's kind and version.
struct Source {
  uint8_t kind;
  uint32_t version;

  // The source the header at data (kHeaderBytes long) names.
  static Source FromHeader(const uint8_t* data) {
    return Source{data[1], data[2] | uint32_t{data[3]} << 24};
  }

  std::unique_ptr<TMemoryStream> Make(std::span<const uint8_t> bytes = {}) const {
    std::unique_ptr<TMemoryStream> stream;
    switch (kind % 3) {
      case 0:
        stream = std::make_unique<TMemoryStream>();
        break;
      case 1:
        stream = std::make_unique<TPLVersionStream>(version);
        break;
      default:
        stream = std::make_unique<TPLSaveStream>(version);
        break;
    }
    if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream->SetPosition(0);
    return stream;
  }
};

// Records are saved in the current layout whatever the stream they came from, so a loaded
// object is saved into, and loaded back from, a save stream of the current version.
inline const Source kCurrent{2, kCurrentFrameworkVersion};

template <typename Object>
std::vector<uint8_t> Saved(Object& object) {
  auto stream = kCurrent.Make();
  object.SaveToStream(*stream);
  return stream->Bytes();
}

// Saves the loaded object, loads that into a fresh object and checks that it saves the same
// bytes and consumes the whole record.
template <typename Object, typename Make>
void RoundTrip(Object& loaded, const Make& make) {
  const std::vector<uint8_t> first = Saved(loaded);
  auto stream = kCurrent.Make(first);
  auto again = make();
  again->LoadFromStream(*stream);
  Check(stream->Position() == stream->Size());
  Check(Saved(*again) == first);
}

// A seed: the header for the loader and the current save stream, then the record.
inline std::vector<uint8_t> Seed(uint8_t loader, const std::vector<uint8_t>& record) {
  std::vector<uint8_t> seed(kHeaderBytes + record.size());
  seed[0] = loader;
  seed[1] = kCurrent.kind;
  seed[2] = static_cast<uint8_t>(kCurrent.version);
  seed[3] = static_cast<uint8_t>(kCurrent.version >> 24);
  std::copy(record.begin(), record.end(), seed.begin() + kHeaderBytes);
  return seed;
}

}  // namespace ds::fuzzing

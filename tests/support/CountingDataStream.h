#pragma once
// A data stream over bytes in memory that records every read reaching it (position and
// count), so tests can check exactly which source reads a cache or a wrapper makes. It can
// also play a medium that ends early: nothing is delivered at or beyond ReadableEnd.
#include <cstdint>
#include <ostream>
#include <vector>

#include "foundation/datastreams/DataStreams.h"

namespace ds {

struct SourceRead {
  int64_t position;
  int32_t count;
  bool operator==(const SourceRead&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SourceRead& read);

// Byte i of a test pattern: distinct for neighbouring offsets and pages.
inline uint8_t PatternByte(int64_t i) { return static_cast<uint8_t>((i * 7 + i / 251) & 0xFF); }
std::vector<uint8_t> PatternBytes(int64_t size);

class CountingDataStream : public TDataStream {
 public:
  explicit CountingDataStream(std::vector<uint8_t> bytes);
  // A stream of `size` pattern bytes.
  explicit CountingDataStream(int64_t size) : CountingDataStream(PatternBytes(size)) {}

  int32_t Read(void* buffer, int32_t count) override;

  // Reads deliver nothing at or beyond this offset (default: the size).
  void SetReadableEnd(int64_t value) { FReadableEnd = value; }
  const std::vector<uint8_t>& Bytes() const { return FBytes; }
  std::vector<SourceRead> calls;

 private:
  std::vector<uint8_t> FBytes;
  int64_t FReadableEnd;
};

}  // namespace ds

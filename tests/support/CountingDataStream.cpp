/*
 * Implements the recording stream: Read logs each call before any check, so calls also lists reads
 * that deliver nothing.
 */
#include "tests/support/CountingDataStream.h"

#include <algorithm>
#include <cstring>

namespace ds {

std::ostream& operator<<(std::ostream& out, const SourceRead& read) {
  return out << "{" << read.position << ", " << read.count << "}";
}

std::vector<uint8_t> PatternBytes(int64_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = PatternByte(i);
  return bytes;
}

CountingDataStream::CountingDataStream(std::vector<uint8_t> bytes)
    : FBytes(std::move(bytes)), FReadableEnd(static_cast<int64_t>(FBytes.size())) {
  FSize = static_cast<int64_t>(FBytes.size());
}

int32_t CountingDataStream::Read(void* buffer, int32_t count) {
  calls.push_back({FPosition, count});
  const int64_t end = std::min<int64_t>(FReadableEnd, static_cast<int64_t>(FBytes.size()));
  if (count <= 0 || FPosition < 0 || FPosition >= end) return 0;
  // Delivers up to the lower of ReadableEnd and the byte count: with 100 bytes, ReadableEnd 60,
  // position 50 and count 20, it copies 10 and moves to 60.
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, end - FPosition));
  std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

}  // namespace ds

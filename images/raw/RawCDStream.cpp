/*
 * Presents the user data of a raw CD image as one continuous stream by mapping each position to an
 * offset in the wrapped stream. The mode setters fix three fields (stored sector size, start of
 * user data, user bytes per sector). HasLayout checks them, and GetSize and Read pass the wrapped
 * stream through when they do not hold. Read walks one sector at a time.
 */
#include "images/raw/RawCDStream.h"

#include <algorithm>

namespace ds {

const DataStreamClassInfo& TRawCDStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TRawCDStream>(
      "RawCDStream.TRawCDStream", "TRawCDStream", &TWrappedDataStream::StaticClass());
  return info;
}

void TRawCDStream::SetMode1CD() {
  FSizeOfRawBlock = 2352;
  fOffToStart = 16;
  fSizeOfData = 2048;
}

void TRawCDStream::SetMode2CD() {
  FSizeOfRawBlock = 2336;
  fOffToStart = 16;
  fSizeOfData = 2048;
}

void TRawCDStream::SetModeXA21CD() {
  FSizeOfRawBlock = 2352;
  fOffToStart = 24;
  fSizeOfData = 2048;
}

void TRawCDStream::SetModeXA22CD() {
  FSizeOfRawBlock = 2352;
  fOffToStart = 24;
  fSizeOfData = 2324;
}

bool TRawCDStream::HasLayout() const {
  // The user data must lie inside the stored sector, or positions would overlap the next one.
  return FSizeOfRawBlock > 0 && fSizeOfData > 0 && fOffToStart >= 0 &&
         int64_t{fOffToStart} + fSizeOfData <= FSizeOfRawBlock;
}

int64_t TRawCDStream::GetSize() {
  const int64_t base = FBaseStream != nullptr ? FBaseStream->Size() : 0;
  if (!HasLayout()) return base;
  // Partial trailing sectors drop out: for example, a 10000-byte mode-1 image holds 4 whole
  // 2352-byte sectors, giving 8192 bytes.
  return base / FSizeOfRawBlock * fSizeOfData;
}

int32_t TRawCDStream::Read(void* buffer, int32_t count) {
  if (!HasLayout()) return TWrappedDataStream::Read(buffer, count);
  const int64_t size = GetSize();
  if (FBaseStream == nullptr || count <= 0 || FPosition < 0 || FPosition >= size) return 0;
  const int64_t base_size = FBaseStream->Size();
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t delivered = 0;
  // A partial sector at the end of the image is not part of the stream: reads end at its size.
  while (delivered < count && FPosition < size) {
    const int64_t sector = FPosition / fSizeOfData;
    const int64_t offset = FPosition % fSizeOfData;
    // Mode 1 at position 5000: sector 2, offset 904, so the wrapped offset is 2*2352+16+904 =
    // 5624.
    const int64_t base_position = sector * FSizeOfRawBlock + fOffToStart + offset;
    if (base_position >= base_size) break;
    // Each pass stays within the caller's remaining count and this sector's user data.
    const int64_t n =
        std::min<int64_t>({count - delivered, fSizeOfData - offset, base_size - base_position});
    const auto got =
        static_cast<int32_t>(FBaseStream->ReadUpToAt(base_position, out + delivered, n));
    if (got <= 0) break;
    delivered += got;
    FPosition += got;
    // A short read ends the call, so the bytes delivered stay contiguous.
    if (got < n) break;
  }
  return delivered;
}

}  // namespace ds

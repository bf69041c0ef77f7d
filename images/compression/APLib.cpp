#include "images/compression/APLib.h"

#include <zlib.h>

#include <cstring>

#include "foundation/streams/ByteReader.h"

namespace ds {
namespace {

// The bit and byte source of one depack; every take is checked.
class Depacker {
 public:
  Depacker(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len)
      : FSrc(src), FSrcLen(src_len), FDst(dst), FDstLen(dst_len) {}

  uint32_t Run() {
    if (!Literal()) return kAPLibError;
    uint32_t last_offset = 0;  // none yet
    bool last_was_match = false;
    for (;;) {
      uint32_t bit = 0;
      if (!Bit(bit)) return kAPLibError;
      if (bit == 0) {  // 0: literal
        if (!Literal()) return kAPLibError;
        last_was_match = false;
        continue;
      }
      if (!Bit(bit)) return kAPLibError;
      if (bit == 0) {  // 10: long match, or a repeat of the last offset
        uint32_t offset = 0, length = 0;
        if (!Gamma(offset)) return kAPLibError;
        if (!last_was_match && offset == 2) {
          if (!Gamma(length)) return kAPLibError;
          offset = last_offset;
        } else {
          offset -= last_was_match ? 2 : 3;
          if (offset > 0x00FFFFFE) return kAPLibError;
          uint8_t low = 0;
          if (!Byte(low)) return kAPLibError;
          offset = (offset << 8) + low;
          if (!Gamma(length)) return kAPLibError;
          if (offset >= 32000) ++length;
          if (offset >= 1280) ++length;
          if (offset < 128) length += 2;
          last_offset = offset;
        }
        if (!Copy(offset, length)) return kAPLibError;
        last_was_match = true;
        continue;
      }
      if (!Bit(bit)) return kAPLibError;
      if (bit == 0) {  // 110: short match, or the end
        uint8_t code = 0;
        if (!Byte(code)) return kAPLibError;
        const uint32_t length = 2 + (code & 1u);
        const uint32_t offset = code >> 1;
        if (offset == 0) return static_cast<uint32_t>(FOut);
        if (!Copy(offset, length)) return kAPLibError;
        last_offset = offset;
        last_was_match = true;
        continue;
      }
      // 111: one byte from up to 15 back, or a zero byte.
      uint32_t offset = 0;
      for (int i = 0; i < 4; ++i) {
        if (!Bit(bit)) return kAPLibError;
        offset = (offset << 1) + bit;
      }
      if (FOut >= FDstLen) return kAPLibError;
      if (offset != 0) {
        if (offset > FOut) return kAPLibError;
        FDst[FOut] = FDst[FOut - offset];
      } else {
        FDst[FOut] = 0;
      }
      ++FOut;
      last_was_match = false;
    }
  }

 private:
  bool Byte(uint8_t& value) {
    if (FIn >= FSrcLen) return false;
    value = FSrc[FIn++];
    return true;
  }
  bool Literal() {
    uint8_t value = 0;
    if (FOut >= FDstLen || !Byte(value)) return false;
    FDst[FOut++] = value;
    return true;
  }
  bool Bit(uint32_t& bit) {
    if (FBitsLeft == 0) {
      uint8_t tag = 0;
      if (!Byte(tag)) return false;
      FTag = tag;
      FBitsLeft = 8;
    }
    --FBitsLeft;
    bit = (FTag >> 7) & 1u;
    FTag = static_cast<uint8_t>(FTag << 1);
    return true;
  }
  // An Elias-gamma-like number of at least 2.
  bool Gamma(uint32_t& value) {
    value = 1;
    uint32_t bit = 0;
    do {
      if (value & 0x80000000u) return false;  // would overflow: no real stream gets here
      uint32_t next = 0;
      if (!Bit(next)) return false;
      value = (value << 1) + next;
      if (!Bit(bit)) return false;
    } while (bit != 0);
    return true;
  }
  // Copies length bytes from offset back, byte by byte so that overlapping copies repeat. An
  // offset of 0 or one before the first byte is a broken stream.
  bool Copy(uint32_t offset, uint32_t length) {
    if (offset == 0 || offset > FOut || length > FDstLen - FOut) return false;
    for (uint32_t i = 0; i < length; ++i, ++FOut) FDst[FOut] = FDst[FOut - offset];
    return true;
  }

  const uint8_t* FSrc;
  size_t FSrcLen;
  size_t FIn = 0;
  uint8_t* FDst;
  size_t FDstLen;
  size_t FOut = 0;
  uint8_t FTag = 0;
  int FBitsLeft = 0;
};

uint32_t Crc32(const uint8_t* data, size_t count) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (count > 0) {
    const uInt piece = count > 0x40000000 ? 0x40000000u : static_cast<uInt>(count);
    crc = crc32(crc, data, piece);
    data += piece;
    count -= piece;
  }
  return static_cast<uint32_t>(crc);
}

struct SafeHeader {
  uint32_t header_size, packed_size, packed_crc, orig_size, orig_crc;
};

bool ReadHeader(const uint8_t* src, size_t src_len, SafeHeader& h) {
  if (src == nullptr || src_len < kAPsafeHeaderSize) return false;
  ByteReader r(src, src_len);
  if (r.LE32(0) != kAPsafeTag) return false;
  h = SafeHeader{r.LE32(4), r.LE32(8), r.LE32(12), r.LE32(16), r.LE32(20)};
  return r.ok() && h.header_size >= kAPsafeHeaderSize && h.header_size <= src_len &&
         h.packed_size <= src_len - h.header_size;
}

}  // namespace

bool APLibLoaded() { return true; }

uint32_t aP_depack_safe(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len) {
  if (src == nullptr || dst == nullptr || src_len == 0 || dst_len == 0) return kAPLibError;
  return Depacker(src, src_len, dst, dst_len).Run();
}

uint32_t aPsafe_get_orig_size(const uint8_t* src, size_t src_len) {
  SafeHeader h{};
  return ReadHeader(src, src_len, h) ? h.orig_size : kAPLibError;
}

uint32_t aPsafe_depack(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len) {
  SafeHeader h{};
  if (!ReadHeader(src, src_len, h) || dst == nullptr) return kAPLibError;
  const uint8_t* packed = src + h.header_size;
  if (Crc32(packed, h.packed_size) != h.packed_crc) return kAPLibError;
  if (h.orig_size > dst_len || h.orig_size == kAPLibError) return kAPLibError;
  if (aP_depack_safe(packed, h.packed_size, dst, h.orig_size) != h.orig_size) return kAPLibError;
  if (Crc32(dst, h.orig_size) != h.orig_crc) return kAPLibError;
  return h.orig_size;
}

}  // namespace ds

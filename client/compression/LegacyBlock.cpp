#include "client/compression/LegacyBlock.h"

#include <snappy.h>

namespace ds {

bool RestoreLegacyBlock(std::span<const uint8_t> block, std::span<uint8_t> out) {
  const char* src = reinterpret_cast<const char*>(block.data());
  size_t length = 0;
  // The block announces its plain length first; the decoder never writes past it.
  if (!snappy::GetUncompressedLength(src, block.size(), &length) || length != out.size()) {
    return false;
  }
  return snappy::RawUncompress(src, block.size(), reinterpret_cast<char*>(out.data()));
}

}  // namespace ds

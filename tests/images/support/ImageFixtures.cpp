#include "tests/images/support/ImageFixtures.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/StreamBytes.h"

namespace ds::testing {

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + ShellQuote(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

bool RunTool(const std::string& command_line) {
  return std::system(("(" + command_line + ") >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // One read of the whole file: byte by byte through the stream buffer costs seconds a file of
  // a few MiB under the sanitizers.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (size < 0) {
    in.clear();
    in.seekg(0);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
  // Byte i is byte i % 8 (least significant first) of word i / 8; made a word at a time
  // through a pointer, as byte by byte through the vector costs seconds a disk under the
  // sanitizers.
  std::vector<uint8_t> bytes(size);
  uint8_t* out = bytes.data();
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t word = (at / 8) * 0x9E3779B97F4A7C15ull ^ (uint64_t{seed} << 32 | seed);
    uint8_t le[8];
    for (size_t k = 0; k < 8; ++k) le[k] = static_cast<uint8_t>(word >> (8 * k));
    std::memcpy(out + at, le, std::min<size_t>(8, size - at));
  }
  return bytes;
}

size_t CDUserBytes(CDSectorMode mode) { return mode == CDSectorMode::kXAForm2 ? 2324 : 2048; }

namespace {
uint8_t Bcd(uint32_t value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }
}  // namespace

std::vector<uint8_t> WrapRawCD(const std::vector<uint8_t>& user_data, CDSectorMode mode) {
  const size_t user = CDUserBytes(mode);
  const size_t stored = mode == CDSectorMode::kMode2 ? 2336 : 2352;
  const size_t start = (mode == CDSectorMode::kXAForm1 || mode == CDSectorMode::kXAForm2) ? 24 : 16;
  const size_t sectors = (user_data.size() + user - 1) / user;
  std::vector<uint8_t> image(sectors * stored, 0);
  for (size_t s = 0; s < sectors; ++s) {
    uint8_t* sector = image.data() + s * stored;
    sector[0] = 0x00;
    for (int i = 1; i <= 10; ++i) sector[i] = 0xFF;
    sector[11] = 0x00;
    const uint32_t frame = static_cast<uint32_t>(s) + 150;  // the first sector is 00:02:00
    sector[12] = Bcd(frame / (60 * 75));
    sector[13] = Bcd((frame / 75) % 60);
    sector[14] = Bcd(frame % 75);
    sector[15] = mode == CDSectorMode::kMode1 ? 1 : 2;
    if (start == 24) {
      const uint8_t submode = mode == CDSectorMode::kXAForm2 ? 0x28 : 0x08;  // form 2 bit, data
      sector[18] = sector[22] = submode;
    }
    const size_t offset = s * user;
    const size_t n = std::min(user, user_data.size() - offset);
    std::copy_n(user_data.begin() + static_cast<std::ptrdiff_t>(offset), n, sector + start);
  }
  return image;
}

namespace {

// Writes the bits and bytes of an aPLib stream: bits go into tag bytes, most significant
// first, each tag byte placed where the stream stood when it was begun.
class BitWriter {
 public:
  void Byte(uint8_t b) { FOut.push_back(b); }
  void Bit(uint32_t bit) {
    if (FBitsLeft == 0) {
      FTagAt = FOut.size();
      FOut.push_back(0);
      FBitsLeft = 8;
    }
    --FBitsLeft;
    if (bit != 0) FOut[FTagAt] |= static_cast<uint8_t>(1u << FBitsLeft);
  }
  // The gamma code of value (at least 2).
  void Gamma(uint32_t value) {
    int top = 31;
    while (((value >> top) & 1u) == 0) --top;
    for (int i = top - 1; i >= 0; --i) {
      Bit((value >> i) & 1u);
      Bit(i > 0 ? 1 : 0);
    }
  }
  std::vector<uint8_t> Take() { return std::move(FOut); }

 private:
  std::vector<uint8_t> FOut;
  size_t FTagAt = 0;
  int FBitsLeft = 0;
};

}  // namespace

std::vector<uint8_t> APLibPack(const std::vector<uint8_t>& data) {
  BitWriter w;
  if (data.empty()) return {};
  w.Byte(data[0]);
  size_t i = 1;
  bool last_was_match = false;
  uint32_t last_offset = 0;
  while (i < data.size()) {
    // The longest match (up to 255 bytes) within 4000 bytes back, distance counted as offset.
    // The first offset of the longest; the search ends once no longer match is possible.
    // Through a pointer: byte by byte through the vector costs seconds under the sanitizers.
    size_t best_len = 0, best_offset = 0;
    const size_t window = std::min<size_t>(i, 4000);
    const size_t longest = std::min<size_t>(data.size() - i, 255);
    const uint8_t* at = data.data() + i;
    for (size_t offset = 1; offset <= window && best_len < longest; ++offset) {
      const uint8_t* from = at - offset;
      size_t len = 0;
      while (len < longest && at[len] == from[len]) ++len;
      if (len > best_len) {
        best_len = len;
        best_offset = offset;
      }
    }
    if (!last_was_match && last_offset != 0 && best_len >= 2) {
      size_t len = 0;
      while (i + len < data.size() && len < 255 && data[i + len] == data[i + len - last_offset])
        ++len;
      if (len >= 2) {  // 10 + gamma 2: the last offset again
        w.Bit(1);
        w.Bit(0);
        w.Gamma(2);
        w.Gamma(static_cast<uint32_t>(len));
        i += len;
        last_was_match = true;
        continue;
      }
    }
    if (best_len >= 2 && best_len <= 3 && best_offset < 128) {  // 110: short match
      w.Bit(1);
      w.Bit(1);
      w.Bit(0);
      w.Byte(static_cast<uint8_t>((best_offset << 1) | (best_len - 2)));
      i += best_len;
      last_offset = static_cast<uint32_t>(best_offset);
      last_was_match = true;
      continue;
    }
    const size_t extra = (best_offset >= 32000 ? 1 : 0) + (best_offset >= 1280 ? 1 : 0) +
                         (best_offset < 128 ? 2 : 0);
    if (best_len >= extra + 2 && best_len >= 4) {  // 10: long match
      w.Bit(1);
      w.Bit(0);
      w.Gamma(static_cast<uint32_t>((best_offset >> 8) + (last_was_match ? 2 : 3)));
      w.Byte(static_cast<uint8_t>(best_offset & 0xFF));
      w.Gamma(static_cast<uint32_t>(best_len - extra));
      i += best_len;
      last_offset = static_cast<uint32_t>(best_offset);
      last_was_match = true;
      continue;
    }
    if (data[i] == 0) {  // 111 with offset 0: a zero byte
      w.Bit(1);
      w.Bit(1);
      w.Bit(1);
      for (int b = 0; b < 4; ++b) w.Bit(0);
      ++i;
      last_was_match = false;
      continue;
    }
    size_t near = 0;  // 111: one byte from up to 15 back
    for (size_t offset = 1; offset <= std::min<size_t>(i, 15); ++offset) {
      if (data[i - offset] == data[i]) {
        near = offset;
        break;
      }
    }
    if (near != 0) {
      w.Bit(1);
      w.Bit(1);
      w.Bit(1);
      for (int b = 3; b >= 0; --b) w.Bit((near >> b) & 1u);
      ++i;
      last_was_match = false;
      continue;
    }
    w.Bit(0);  // literal
    w.Byte(data[i]);
    ++i;
    last_was_match = false;
  }
  w.Bit(1);  // 110 with offset 0: the end
  w.Bit(1);
  w.Bit(0);
  w.Byte(0);
  return w.Take();
}

std::vector<uint8_t> APsafePack(const std::vector<uint8_t>& data) {
  const std::vector<uint8_t> packed = APLibPack(data);
  std::vector<uint8_t> block(24);
  StoreLE<uint32_t>(block, 0, 0x32335041);
  StoreLE<uint32_t>(block, 4, 24);
  StoreLE<uint32_t>(block, 8, static_cast<uint32_t>(packed.size()));
  StoreLE<uint32_t>(
      block, 12, static_cast<uint32_t>(crc32(0, packed.data(), static_cast<uInt>(packed.size()))));
  StoreLE<uint32_t>(block, 16, static_cast<uint32_t>(data.size()));
  StoreLE<uint32_t>(block, 20,
                    static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  block.insert(block.end(), packed.begin(), packed.end());
  return block;
}

std::vector<uint8_t> ZLibCompress(const std::vector<uint8_t>& data, int level) {
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(length);
  if (compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(length);
  return out;
}

std::vector<uint8_t> BZip2Compress(const std::vector<uint8_t>& data) {
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::vector<uint8_t> out(length);
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                               const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 compress failed");
  }
  out.resize(length);
  return out;
}

}  // namespace ds::testing

#pragma once
// Reading whole streams and putting numbers into byte buffers and files, the way the image,
// device and wire tests do it: one definition each, so a test reads "what the reader serves"
// and builds a datagram or patches a fixture the same way everywhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/streams/Streams.h"

namespace ds::testing {

// The stream's bytes from position on, up to size bytes, read in pieces of at most piece
// bytes; reading stops at the first read that gives nothing, so a reader that ends early
// yields a shorter vector. A size past the end reads what lies there.
inline std::vector<uint8_t> ReadRange(TStream& stream, int64_t position, int64_t size,
                                      int32_t piece = 65536) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
  stream.SetPosition(position);
  size_t done = 0;
  while (done < bytes.size()) {
    const int32_t got = stream.Read(
        bytes.data() + done,
        static_cast<int32_t>(std::min<size_t>(bytes.size() - done, static_cast<size_t>(piece))));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// The same from position 0 up to size (the stream's own size when negative).
inline std::vector<uint8_t> ReadAll(TStream& stream, int32_t piece = 65536, int64_t size = -1) {
  return ReadRange(stream, 0, size < 0 ? stream.Size() : size, piece);
}

// What one read of up to count bytes at position gives: a reader that answers short shows it.
inline std::vector<uint8_t> ReadOnceAt(TStream& stream, int64_t position, int32_t count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(count, 0)));
  stream.SetPosition(position);
  bytes.resize(static_cast<size_t>(std::max(stream.Read(bytes.data(), count), 0)));
  return bytes;
}

// How a stream holding `expected` answers piece by piece: each piece of `piece` bytes from 0 to
// `expected`'s end (and one piece past it) is read afresh. A piece gives its right bytes
// whole, or fewer bytes (a failed read) whose bytes are right; a byte that differs is wrong.
struct PieceVerdicts {
  std::vector<int64_t> short_pieces;  // piece numbers read short (a failure or the end)
  std::vector<int64_t> wrong_pieces;  // piece numbers with a byte that differs
};
inline PieceVerdicts ReadPieces(TStream& stream, std::span<const uint8_t> expected, int32_t piece) {
  PieceVerdicts v;
  const auto count = static_cast<int64_t>(expected.size() + piece - 1) / piece;
  for (int64_t i = 0; i <= count; ++i) {
    const int64_t at = i * piece;
    const std::vector<uint8_t> got = ReadOnceAt(stream, at, piece);
    const auto wanted = static_cast<size_t>(
        std::clamp<int64_t>(static_cast<int64_t>(expected.size()) - at, 0, piece));
    const size_t same = std::min(got.size(), wanted);
    if (got.size() > wanted ||
        !std::equal(
            got.begin(), got.begin() + same,
            expected.begin() + static_cast<ptrdiff_t>(std::min<int64_t>(at, expected.size())))) {
      v.wrong_pieces.push_back(i);
    } else if (got.size() < wanted) {
      v.short_pieces.push_back(i);
    }
  }
  return v;
}

// What a sequential reader (a member's data reader, a decoder) gives from where it stands until
// a read gives nothing, or until limit bytes came (the last piece may pass it).
template <typename Reader>
std::vector<uint8_t> ReadToEnd(Reader& reader, int32_t piece = 65536,
                               int64_t limit = std::numeric_limits<int64_t>::max()) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(static_cast<size_t>(piece));
  while (static_cast<int64_t>(out.size()) < limit) {
    const int32_t got = reader.Read(buffer.data(), piece);
    if (got <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  }
  return out;
}

// Little- and big-endian numbers of `bytes` bytes at `at` of a buffer that holds them (checked:
// a test that reads or patches outside its bytes fails instead of going past them).
inline void CheckInside(size_t size, size_t at, int bytes) {
  if (at > size || size - at < static_cast<size_t>(bytes)) {
    throw std::out_of_range(std::to_string(bytes) + " bytes at " + std::to_string(at) +
                            " lie outside " + std::to_string(size) + " bytes");
  }
}
inline uint64_t GetLE(std::span<const uint8_t> b, size_t at, int bytes) {
  CheckInside(b.size(), at, bytes);
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
inline void PutLE(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
  }
}
inline uint64_t GetBE(std::span<const uint8_t> b, size_t at, int bytes) {
  CheckInside(b.size(), at, bytes);
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
inline void PutBE(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
  }
}
// The same with the width of a type: LoadLE<uint32_t>(file, 8), StoreBE<uint64_t>(file, 16, v).
template <typename T>
T LoadLE(std::span<const uint8_t> b, size_t at) {
  return static_cast<T>(GetLE(b, at, sizeof(T)));
}
template <typename T>
T LoadBE(std::span<const uint8_t> b, size_t at) {
  return static_cast<T>(GetBE(b, at, sizeof(T)));
}
template <typename T>
void StoreLE(std::vector<uint8_t>& b, size_t at, T v) {
  PutLE(b, at, static_cast<uint64_t>(v), sizeof(T));
}
template <typename T>
void StoreBE(std::vector<uint8_t>& b, size_t at, T v) {
  PutBE(b, at, static_cast<uint64_t>(v), sizeof(T));
}
// Appends a little-endian number of `bytes` bytes, or of the type's width.
inline void AppendLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
template <typename T>
void AppendLE(std::vector<uint8_t>& out, T v) {
  AppendLE(out, static_cast<uint64_t>(v), sizeof(T));
}

// Overwrites bytes of a file in place at `at` (a fixture made by another tool, broken in one
// field). The bytes must lie inside the file: a patch that would grow it throws instead.
inline void PatchFile(const std::filesystem::path& path, int64_t at,
                      std::span<const uint8_t> bytes) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || at < 0 || static_cast<uintmax_t>(at) > size ||
      size - static_cast<uintmax_t>(at) < bytes.size()) {
    throw std::out_of_range(std::to_string(bytes.size()) + " bytes at " + std::to_string(at) +
                            " lie outside " + path.string());
  }
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(at);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}
// The same with a little-endian number of `bytes` bytes: PatchFileLE(image, 20, 0, 4).
inline void PatchFileLE(const std::filesystem::path& path, int64_t at, uint64_t v, int bytes) {
  std::vector<uint8_t> le;
  AppendLE(le, v, bytes);
  PatchFile(path, at, le);
}

}  // namespace ds::testing

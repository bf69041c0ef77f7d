// Fuzz target of the SynLZ decompressor, which reads blocks a peer sends: arbitrary bytes
// must decode into a bounded buffer or be refused, exactly as the plain decoder of the
// tests decodes or refuses them; and compressing any input and decompressing the block,
// with either decoder, must give the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/compression/SynLZ.h"
#include "tests/support/SynLZReference.h"

namespace {

// Blocks that announce more are refused unread; a fuzzer's inputs of a few kilobytes rarely
// decode to more, and smaller buffers keep the runs fast.
constexpr size_t kMaxOutput = 256 * 1024;

void DecompressArbitrary(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> block(data, size);
  const auto announced = ds::SynLZDecompressedLength(block);
  // A buffer of exactly the announced size, so that any write past it is caught; a longer
  // announced length must be refused whatever the buffer.
  std::vector<uint8_t> out(announced && *announced <= kMaxOutput ? *announced : size % 64);
  const auto n = ds::SynLZDecompress(block, out);
  if (n && (*n != announced || *n > out.size())) std::abort();
  const auto plain = ds::SynLZReferenceDecompress(block, out.size());
  if (n.has_value() != plain.has_value()) std::abort();
  if (n && (plain->size() != *n || (*n > 0 && std::memcmp(plain->data(), out.data(), *n) != 0)))
    std::abort();
}

void RoundTrip(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::vector<uint8_t> block(ds::SynLZCompressDestLen(size));
  const size_t block_size = ds::SynLZCompress(input, block);
  if (block_size < 2 || block_size > block.size()) std::abort();
  block.resize(block_size);
  std::vector<uint8_t> out(size);
  const auto n = ds::SynLZDecompress(block, out);
  if (!n || *n != size || (size > 0 && std::memcmp(out.data(), data, size) != 0)) std::abort();
  const auto plain = ds::SynLZReferenceDecompress(block, size);
  if (!plain || plain->size() != size || (size > 0 && std::memcmp(plain->data(), data, size) != 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every other input goes through the portable table updates (the same where the CPU has
  // no AVX-512).
  ds::SetSynLZWideTableUpdates(size % 2 == 0);
  DecompressArbitrary(data, size);
  RoundTrip(data, size);
  return 0;
}

#pragma once
// PL_bzip2: decompressing whole bzip2 streams held in memory through libbz2 (linked in, so
// always available; tests may make it look missing). Re-entrant.
//   uint32_t length = out.size();
//   if (BZip2DecompressBuffer(out.data(), length, in.data(), in.size(), 0) == 0) ...
#include <cstdint>

namespace ds {

inline constexpr int32_t kBZOk = 0;
inline constexpr int32_t kBZMemError = -3;       // libbz2's BZ_MEM_ERROR
inline constexpr int32_t kBZOutbuffFull = -8;    // libbz2's BZ_OUTBUFF_FULL
inline constexpr int32_t kBZConfigError = -9;    // libbz2's BZ_CONFIG_ERROR
inline constexpr int32_t kBZUnexpectedEof = -7;  // libbz2's BZ_UNEXPECTED_EOF

// True when the bzip2 decompressor can be used.
bool BZip2Available();
// BZ2_bzBuffToBuffDecompress(dest, dest_len, source, source_len, small, 0): its code (0 and
// dest_len the decoded length on success), or -9 when the library is missing.
int32_t BZip2DecompressBuffer(void* dest, uint32_t& dest_len, const void* source,
                              uint32_t source_len, int32_t small);
// Makes the library look missing (true) or present again (false). Tests only.
void SetBZip2MissingForTests(bool missing);

}  // namespace ds

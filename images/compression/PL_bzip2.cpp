#include "images/compression/PL_bzip2.h"

#include <bzlib.h>

#include <atomic>

namespace ds {
namespace {
std::atomic<bool> g_missing{false};
}  // namespace

bool BZip2Available() { return !g_missing.load(); }

void SetBZip2MissingForTests(bool missing) { g_missing = missing; }

int32_t BZip2DecompressBuffer(void* dest, uint32_t& dest_len, const void* source,
                              uint32_t source_len, int32_t small) {
  if (!BZip2Available()) return kBZConfigError;
  unsigned int length = dest_len;
  const int code = BZ2_bzBuffToBuffDecompress(static_cast<char*>(dest), &length,
                                              const_cast<char*>(static_cast<const char*>(source)),
                                              source_len, small != 0 ? 1 : 0, 0);
  dest_len = length;
  return code;
}

}  // namespace ds

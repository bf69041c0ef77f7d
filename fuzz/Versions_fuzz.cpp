// Fuzz target of the version and date readers: the fixed-file-info scan of a program file's
// bytes (FindFixedFileVersion), and version and ISO date-time texts (StrToVersion,
// ISOStrToDateTime). Arbitrary bytes must give the first block a plain scan finds, and texts
// must convert or be refused with ds::Exception; what converts must format back to a text
// that converts to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/core/Exceptions.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/system/Utils.h"

namespace {

using namespace ds;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The first fixed-file-info block, found by trying every offset.
std::optional<TFileVersion> PlainScan(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  for (size_t at = 0; at + 52 <= bytes.size(); ++at) {
    if (r.LE32(at) == 0xFEEF04BD && r.LE32(at + 4) >> 16 == 1) {
      const uint32_t most = r.LE32(at + 8);
      const uint32_t least = r.LE32(at + 12);
      return TFileVersion{static_cast<int32_t>(most >> 16), static_cast<int32_t>(most & 0xFFFF),
                          static_cast<int32_t>(least >> 16), static_cast<int32_t>(least & 0xFFFF)};
    }
  }
  return std::nullopt;
}

void VersionText(std::string_view text) {
  TFileVersion version;
  try {
    version = StrToVersion(text);
  } catch (const Exception&) {
    return;
  }
  Check(version.Major >= 0 && version.Minor >= 0 && version.ReleaseNo >= 0 && version.BuildNo >= 0);
  if (version == TFileVersion{}) return;
  Check(StrToVersion(version.AsStandardString()) == version);
}

void DateText(std::string_view text) {
  TDateTime value = 0;
  try {
    value = ISOStrToDateTime(text);
  } catch (const Exception&) {
    return;
  }
  const std::string formatted = DateTimeToISOStr(value);
  Check(!formatted.empty() && ISOStrToDateTime(formatted) == value);
}

}  // namespace

// A fixed-file-info block among other bytes, and version and date texts.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<uint8_t> block(80, 0xBD);
  PutLE32(&block[9], 0xFEEF04BD);
  PutLE32(&block[13], 0x00010000);
  PutLE32(&block[17], 0x00040001);
  PutLE32(&block[21], 0x00000078);
  std::vector<std::vector<uint8_t>> seeds{block};
  for (const std::string_view text :
       {"Version 4.1.0.120 (build)", "2024-01-31T08:05:09.123Z", "1999-12-31T23:59"}) {
    seeds.emplace_back(text.begin(), text.end());
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  Check(FindFixedFileVersion(bytes) == PlainScan(bytes));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  VersionText(text);
  DateText(text);
  return 0;
}

#include "foundation/system/FileVersion.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "foundation/core/Exceptions.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/system/Version.h"
#include "foundation/text/Format.h"
#include "platform/DynamicLibrary.h"
#include "platform/Files.h"

namespace ds {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Fixed-file-info block of a version resource, little-endian, 52 bytes:
//    0  4  signature 0xFEEF04BD
//    4  4  structure version (1.0 is 0x00010000)
//    8  4  file version, most significant word (major << 16 | minor)
//   12  4  file version, least significant word (release << 16 | build)
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr size_t kFixedFileInfoSize = 52;
// Version resources sit in the file's resource section; a file is scanned up to this far.
constexpr uint64_t kMaxVersionScanBytes = uint64_t{256} << 20;
constexpr size_t kVersionScanChunk = size_t{1} << 20;

// The digits as a signed 32-bit number, as the platform's text-to-integer conversion reads
// them: a number beyond the range raises.
int32_t VersionNumber(std::string_view digits) {
  int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) {
      throw EConvertError(Sprintf("'%s' is not a valid integer value", std::string(digits)));
    }
  }
  return static_cast<int32_t>(value);
}

}  // namespace

TFileVersion TFileVersion::New(int32_t major, int32_t minor, int32_t release_no, int32_t build_no) {
  return {major, minor, release_no, build_no};
}

TFileVersion TFileVersion::NewFromFile(const std::string& filename) {
  return GetFileVersionRec(filename);
}

TFileVersion TFileVersion::NewFromModule(const void* address) {
  if (address == nullptr) return NewFromApplication();
  const std::optional<LoadedModule> module = ModuleOfAddress(address);
  if (!module) return {};
  if (module->is_program) return NewFromApplication();
  if (module->path.empty()) return {};
  return GetFileVersionRec(module->path);
}

TFileVersion TFileVersion::NewFromApplication() {
  return {kVersionMajor, kVersionMinor, kVersionRelease, kVersionBuild};
}

TFileVersion TFileVersion::NewFromString(std::string_view value) { return StrToVersion(value); }

std::string TFileVersion::AsString() const {
  if (BuildNo == 0) return Sprintf("v%d.%d.%d", Major, Minor, ReleaseNo);
  return Sprintf("v%d.%d.%d(%d)", Major, Minor, ReleaseNo, BuildNo);
}

std::string TFileVersion::AsStringWithVariantCode() const {
  if (BuildNo == 0) return Sprintf("v%d.%d.%d%s", Major, Minor, ReleaseNo, Variant);
  return Sprintf("v%d.%d.%d(%d%s)", Major, Minor, ReleaseNo, BuildNo, Variant);
}

std::string TFileVersion::AsStandardString() const {
  return Sprintf("%d.%d.%d.%d", Major, Minor, ReleaseNo, BuildNo);
}

std::string TFileVersion::AsStandardStringWithVariantCode() const {
  return AsStandardString() + std::string(Variant);
}

std::string TFileVersion::AsMajorString() const { return Sprintf("v%d.%d", Major, Minor); }

std::array<uint8_t, TFileVersion::kSize> TFileVersion::ToBytes() const {
  std::array<uint8_t, kSize> bytes{};
  PutLE32(&bytes[0], static_cast<uint32_t>(Major));
  PutLE32(&bytes[4], static_cast<uint32_t>(Minor));
  PutLE32(&bytes[8], static_cast<uint32_t>(ReleaseNo));
  PutLE32(&bytes[12], static_cast<uint32_t>(BuildNo));
  return bytes;
}

std::optional<TFileVersion> TFileVersion::FromBytes(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  const TFileVersion v{r.LEI32(0), r.LEI32(4), r.LEI32(8), r.LEI32(12)};
  if (!r.ok()) return std::nullopt;
  return v;
}

std::optional<TFileVersion> FindFixedFileVersion(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  const uint8_t first = kFixedFileInfoSignature & 0xFF;
  size_t at = 0;
  while (bytes.size() >= kFixedFileInfoSize && at <= bytes.size() - kFixedFileInfoSize) {
    const void* hit =
        std::memchr(bytes.data() + at, first, bytes.size() - kFixedFileInfoSize + 1 - at);
    if (hit == nullptr) break;
    at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes.data());
    if (r.LE32(at) == kFixedFileInfoSignature && (r.LE32(at + 4) >> 16) == 1) {
      const uint32_t most = r.LE32(at + 8);
      const uint32_t least = r.LE32(at + 12);
      return TFileVersion{static_cast<int32_t>(most >> 16), static_cast<int32_t>(most & 0xFFFF),
                          static_cast<int32_t>(least >> 16), static_cast<int32_t>(least & 0xFFFF)};
    }
    ++at;
  }
  return std::nullopt;
}

TFileVersion GetFileVersionRec(const std::string& filename) {
  // The open does not block, so that a FIFO or device name cannot stall the caller; only
  // regular files are read.
  int error = 0;
  File file = File::OpenReadOnly(filename, &error);
  if (!file.valid()) return {};
  const std::optional<FileStatus> status = file.Status();
  if (!status || status->kind != FileKind::kRegular) return {};
  const uint64_t limit =
      std::min<uint64_t>(static_cast<uint64_t>(status->size), kMaxVersionScanBytes);

  // Each chunk is searched together with the last bytes of the one before, so that a block
  // across a chunk border is found.
  constexpr size_t kCarry = kFixedFileInfoSize - 1;
  std::vector<uint8_t> buffer(kCarry + kVersionScanChunk);
  size_t kept = 0;
  uint64_t offset = 0;
  while (offset < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kVersionScanChunk, limit - offset));
    const int64_t got = file.ReadAt(buffer.data() + kept, want, static_cast<int64_t>(offset));
    if (got <= 0) break;
    offset += static_cast<uint64_t>(got);
    const size_t have = kept + static_cast<size_t>(got);
    if (const auto version = FindFixedFileVersion({buffer.data(), have})) return *version;
    kept = std::min(have, kCarry);
    std::memmove(buffer.data(), buffer.data() + have - kept, kept);
  }
  return {};
}

TFileVersion StrToVersion(std::string_view value) {
  // The first match of "\d+\.\d+\.\d+\.\d+". A match can only begin at the start of a digit
  // run: the first number must reach the dot, so it spans the rest of its run anyway.
  size_t start = 0;
  while (start < value.size()) {
    if (!IsDigit(value[start])) {
      ++start;
      continue;
    }
    std::array<std::string_view, 4> numbers;
    size_t at = start;
    bool matched = true;
    for (size_t i = 0; i < numbers.size() && matched; ++i) {
      const size_t begin = at;
      while (at < value.size() && IsDigit(value[at])) ++at;
      numbers[i] = value.substr(begin, at - begin);
      if (numbers[i].empty()) {
        matched = false;
      } else if (i < 3) {
        if (at < value.size() && value[at] == '.') {
          ++at;
        } else {
          matched = false;
        }
      }
    }
    if (matched) {
      return {VersionNumber(numbers[0]), VersionNumber(numbers[1]), VersionNumber(numbers[2]),
              VersionNumber(numbers[3])};
    }
    while (start < value.size() && IsDigit(value[start])) ++start;
  }
  return {};
}

int32_t CompareVersions(const TFileVersion& a, const TFileVersion& b) {
  for (const auto field : {&TFileVersion::Major, &TFileVersion::Minor, &TFileVersion::ReleaseNo,
                           &TFileVersion::BuildNo}) {
    if (a.*field > b.*field) return 1;
    if (a.*field < b.*field) return -1;
  }
  return 0;
}

}  // namespace ds

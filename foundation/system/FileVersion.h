#pragma once
// FileVersion: the four-part program version, as the handshake carries it and as version
// resources of program files hold it, and its comparison. Safe from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ds {

// A four-part version. 16 bytes: Major, Minor, ReleaseNo, BuildNo, each a signed 32-bit
// little-endian integer when written to a stream or datagram (the handshake answer starts
// with it). BuildNo 0 means "no build number" in the texts.
struct TFileVersion {
  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t ReleaseNo = 0;
  int32_t BuildNo = 0;

  static constexpr size_t kSize = 16;
  // The edition suffix of the texts "...WithVariantCode".
  static constexpr std::string_view Variant = "b";

  static TFileVersion New(int32_t major, int32_t minor, int32_t release_no, int32_t build_no);
  // The fixed file version of a file's version resource; all zero without one.
  static TFileVersion NewFromFile(const std::string& filename);
  // The version of the loaded module that holds the address: this program's built-in
  // version for the program itself (and for null), else the version of the module's file.
  static TFileVersion NewFromModule(const void* address);
  // The running program's version, built in.
  static TFileVersion NewFromApplication();
  // The first "n.n.n.n" in the text; all zero when there is none. Raises EConvertError
  // for a number beyond the 32-bit range.
  static TFileVersion NewFromString(std::string_view value);

  std::string AsString() const;                         // "v4.0.0(137)", "v4.0.0"
  std::string AsStringWithVariantCode() const;          // "v4.0.0(137b)", "v4.0.0b"
  std::string AsStandardString() const;                 // "4.0.0.137"
  std::string AsStandardStringWithVariantCode() const;  // "4.0.0.137b"
  std::string AsMajorString() const;                    // "v4.0"

  std::array<uint8_t, kSize> ToBytes() const;
  // nullopt when fewer than 16 bytes are given.
  static std::optional<TFileVersion> FromBytes(std::span<const uint8_t> bytes);

  bool operator==(const TFileVersion&) const = default;
};

// See TFileVersion::NewFromFile. Never raises: a missing or unreadable file gives zeros.
TFileVersion GetFileVersionRec(const std::string& filename);
// The fixed file version found in a file's bytes: the first fixed-file-info block (signature
// 0xFEEF04BD, structure version 1.x, 52 bytes) in them; nullopt when there is none.
std::optional<TFileVersion> FindFixedFileVersion(std::span<const uint8_t> bytes);
// See TFileVersion::NewFromString.
TFileVersion StrToVersion(std::string_view value);
// 1 when a is greater, -1 when smaller, 0 when equal; fields compared in order, signed.
int32_t CompareVersions(const TFileVersion& a, const TFileVersion& b);

}  // namespace ds

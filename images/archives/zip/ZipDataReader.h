#pragma once
// ZipDataReader: the data info of a compressed or encrypted ZIP member (TZipDataInfo) and its
// reader (TZipDataReader).
//
// The info's run covers the member from its local header to the end of its data (or, without a
// local header, a run of raw deflate). On its first read the reader expands the whole member
// into memory, at most 100 MiB of it: it skips the local header, decrypts (traditional PKWARE
// or WinZip AES, with the password the entry reader hands over), inflates raw deflate (any
// method but 0) and then serves reads from memory. Size is then what was expanded.
//
// A member whose password is wrong, missing, or whose decrypted data fail the check (the CRC-32
// for PKWARE and AE-1, the HMAC-SHA1 for AE-2) or do not expand to the stated size (then they
// cannot be checked) reads as 0 bytes with InvalidPassword set: never ciphertext, never
// garbage. So an encrypted member is decrypted and expanded to its end for the check, also
// past the 100 MiB that are kept.
//
// Record (after the byte-info record): u64 uncompressed size, i32 header size, i32 encryption,
// i32 method, little-endian. A reader belongs to one thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/streams/ByteStream.h"
#include "foundation/streams/DataReader.h"
#include "images/archives/zip/ZipDirectory.h"

namespace ds {

class TMemoryStream;
class TStream;

// The most bytes a member reader expands (100 MiB); larger members are cut there.
constexpr int64_t kZipExpandLimit = 104857600;

class TZipDataInfo : public TByteInfo {
 public:
  using TByteInfo::TByteInfo;

  static const DataReaderClassInfo* DataReaderClass();

  // The member's uncompressed size.
  int64_t DataSize() const override { return static_cast<int64_t>(FUncompressedSize); }
  void Assign(const TDataInfo* a_source) override;
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  uint64_t UncompressedSize() const { return FUncompressedSize; }
  void SetUncompressedSize(uint64_t value) { FUncompressedSize = value; }
  // The local header's bytes (30 + name + extra); 0 for a run of raw deflate.
  int32_t HeaderSize() const { return FHeaderSize; }
  void SetHeaderSize(int32_t value) { FHeaderSize = value; }
  TZipEncryption Encryption() const { return FEncryption; }
  void SetEncryption(TZipEncryption value) { FEncryption = value; }
  // The compression method of the plain data (for AES members the one in the AES field).
  int32_t Method() const { return FMethod; }
  void SetMethod(int32_t value) { FMethod = value; }
  // The stored CRC-32 of the plain data, and whether it may be checked (not AE-2).
  uint32_t Crc32() const { return FCrc32; }
  void SetCrc32(uint32_t value, bool checked) {
    FCrc32 = value;
    FCrcChecked = checked;
  }
  bool CrcChecked() const { return FCrcChecked; }

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 private:
  uint64_t FUncompressedSize = 0;
  int32_t FHeaderSize = 0;
  TZipEncryption FEncryption = zeNone;
  int32_t FMethod = 0;
  uint32_t FCrc32 = 0;
  bool FCrcChecked = false;
};

class TZipDataReader : public TManagedDataReader {
 public:
  // Expands on the first call, then copies from memory.
  int32_t Read(void* buffer, int32_t count) override;
  void SetDataInfo(TDataInfo* value) override;

  // The password was wrong or missing, or the decrypted data failed their check.
  bool InvalidPassword() const { return FInvalidPass; }
  // The member was cut at 100 MiB, or its data ended before its stated size.
  bool Truncated() const { return FTruncated; }

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void Expand();

  bool FExpanded = false;
  bool FInvalidPass = false;
  bool FTruncated = false;
  std::vector<uint8_t> FBuffer;
};

// The data info of member m of an archive read through stream, within parent (not owned): a
// TByteInfo over the data of a stored, unencrypted member, else a TZipDataInfo over local header
// and data. Null when the member's local header is not where the directory says.
std::unique_ptr<TDataInfo> MakeZipMemberInfo(TStream& stream, const ZipMember& m, TDataInfo* parent,
                                             const ZipDiskStart& disk_start = {});

// The buffer CopyStreamBytes moves data through (64 KiB).
constexpr int32_t kCopyBufferSize = 65536;

// Copies count bytes from source's position to dest; count 0: source from position 0, whole.
// Stops at a short read (after writing what arrived). Returns the bytes written.
int64_t CopyStreamBytes(TStream& source, TStream& dest, int64_t count);

// Copies source (from its position) to dest, inflating it as raw deflate when inflate_source:
// as many bytes as dest's current size (at most 100 MiB), or, when dest is empty, everything
// (inflated output bounded at 100 MiB). Corrupt deflate data ends the copy with what was
// inflated. False only when a stream is missing or source is empty.
bool InflateToStringStream(TMemoryStream* source, TStream* dest, bool inflate_source);

}  // namespace ds

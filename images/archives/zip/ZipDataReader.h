#pragma once
// ZipDataReader: the data info of a compressed or encrypted ZIP member (TZipDataInfo) and its
// reader (TZipDataReader), which decrypts and expands in bounded memory and never serves
// ciphertext. A reader belongs to one thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/datastreams/ByteStream.h"
#include "foundation/datastreams/DataReader.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/ZipMemberDecoder.h"

namespace ds {

class TMemoryStream;
class TStream;

// The most bytes InflateToStringStream writes (100 MiB).
constexpr int64_t kZipExpandLimit = 104857600;

// The info's run covers the member from its local header to the end of its data (or, without a
// local header, a run of raw deflate). The reader decodes the member as a stream
// (ZipMemberDecoder): it skips the local header, decrypts (traditional PKWARE or WinZip AES,
// with the password the entry reader hands over) and expands (stored, deflate, bzip2), in
// pieces, so a member of any size reads whole in bounded memory. Reads go forward through the
// decoder; a read before its position resumes from the decoder's nearest restart point (deflate)
// or starts the member again.
//
// Size is the stated size; no read goes past it. Data that end before it, run past it, do not
// decode or fail their CRC-32 make the reader Broken (what was read before stays); a method
// that cannot be decoded reads nothing and the status names it.
//
// An encrypted member is decoded once to its end before its first byte is served: a password
// that is wrong, missing, or whose decrypted data fail the check (the CRC-32 for PKWARE and
// AE-1, the HMAC-SHA1 for AE-2) or do not expand to the stated size reads as 0 bytes with
// InvalidPassword set: never ciphertext, never garbage.
// Record (after the byte-info record): u64 uncompressed size, i32 header size, i32 encryption,
// i32 method, little-endian. A reader belongs to one thread.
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
  TZipDataReader();
  ~TZipDataReader() override;
  // Plain bytes at the position, never past Size; 0 at the end or after a fault.
  int32_t Read(void* buffer, int32_t count) override;
  void SetDataInfo(TDataInfo* value) override;

  // The password was wrong or missing, or the decrypted data failed their check.
  bool InvalidPassword() const { return FInvalidPass; }
  // The data do not decode to the stated size and CRC-32 (known once read that far).
  bool Broken() const { return FStatus == ZipDecodeStatus::kBroken; }
  // The outcome so far and its message (empty while kOk).
  ZipDecodeStatus Status() const { return FStatus; }
  const std::string& ErrorMessage() const { return FMessage; }
  // Plain bytes decoded for reads so far, counting those decoded again to go back.
  int64_t Decoded() const { return FDecodedBefore + (FDecoder ? FDecoder->Decoded() : 0); }

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::unique_ptr<ZipMemberDecoder> MakeDecoder();
  void Note(const ZipMemberDecoder& decoder);

  bool FChecked = false;  // an encrypted member was decoded once to its end
  bool FInvalidPass = false;
  ZipDecodeStatus FStatus = ZipDecodeStatus::kOk;
  std::string FMessage;
  std::unique_ptr<ZipMemberDecoder> FDecoder;
  int64_t FDecodedBefore = 0;  // by decoders replaced
};

// The decoder's layout of the member an info describes; nullopt for an info that is none or
// has not exactly one run.
std::optional<ZipMemberLayout> ZipLayoutOf(const TDataInfo* info);

// The data info of member m of an archive read through stream, within parent (not owned): a
// TByteInfo over the data of a stored, unencrypted member whose two sizes agree, else a
// TZipDataInfo over local header and data. Null when the member's local header is not where the
// directory says.
std::unique_ptr<TDataInfo> MakeZipMemberInfo(TStream& stream, const ZipMember& m, TDataInfo* parent,
                                             const ZipDiskStart& disk_start = {});

// The buffer CopyStreamBytes moves data through (64 KiB).
constexpr int32_t kCopyBufferSize = 65536;

// Copies count bytes from source's position to dest; count 0: source from position 0, whole.
// Short reads are followed up; the copy stops where the source ends or fails (after writing what
// arrived). Returns the bytes written.
int64_t CopyStreamBytes(TStream& source, TStream& dest, int64_t count);

// Copies source (from its position) to dest, inflating it as raw deflate when inflate_source:
// as many bytes as dest's current size (at most 100 MiB), or, when dest is empty, everything
// (inflated output bounded at 100 MiB). Corrupt deflate data ends the copy with what was
// inflated. False only when a stream is missing or source is empty.
bool InflateToStringStream(TMemoryStream* source, TStream* dest, bool inflate_source);

}  // namespace ds

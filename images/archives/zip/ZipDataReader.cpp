#include "images/archives/zip/ZipDataReader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "images/archives/zip/ZipCrypto.h"
#include "images/archives/zip/zipdefs.h"

namespace ds {
namespace {

// Raw member bytes are read in pieces of this many bytes.
constexpr int32_t kPiece = 65536;
constexpr int32_t kAesMacLength = 10;

// Reads the info's one run from the parent stream, sequentially.
class RunSource {
 public:
  RunSource(TStream& parent, int64_t start, int64_t length)
      : FParent(parent), FStart(start), FLength(length) {}
  int64_t Remaining() const { return FLength - FAt; }
  // Up to count bytes (fewer at the end of the run or of the parent).
  int32_t Read(uint8_t* out, int32_t count) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, Remaining()));
    if (n <= 0) return 0;
    FParent.SetPosition(FStart + FAt);
    const int32_t got = FParent.Read(out, n);
    FAt += std::max(got, 0);
    return std::max(got, 0);
  }
  bool ReadExactly(uint8_t* out, int32_t count) { return Read(out, count) == count; }
  void Rewind() { FAt = 0; }
  void Shorten(int64_t by) { FLength = std::max<int64_t>(FAt, FLength - by); }

 private:
  TStream& FParent;
  int64_t FStart;
  int64_t FLength;
  int64_t FAt = 0;
};

}  // namespace

// ---- TZipDataInfo -----------------------------------------------------------------------

const DataInfoClassInfo& TZipDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TZipDataInfo>(
      "ZipDataReader.TZipDataInfo", "TZipDataInfo", &TByteInfo::StaticClass());
  return info;
}

const DataReaderClassInfo* TZipDataInfo::DataReaderClass() {
  return &TZipDataReader::StaticClass();
}

void TZipDataInfo::Assign(const TDataInfo* a_source) {
  TByteInfo::Assign(a_source);
  if (const auto* source = dynamic_cast<const TZipDataInfo*>(a_source)) {
    FUncompressedSize = source->FUncompressedSize;
    FHeaderSize = source->FHeaderSize;
    FEncryption = source->FEncryption;
    FMethod = source->FMethod;
    FCrc32 = source->FCrc32;
    FCrcChecked = source->FCrcChecked;
  }
}

void TZipDataInfo::LoadFromStream(TStream& stm_data) {
  TByteInfo::LoadFromStream(stm_data);
  FUncompressedSize = stm_data.ReadValue<uint64_t>();
  // Records of format 66 and older end after the size; their runs may start at the
  // compressed data itself (header size 0 from format 36 on, -1 before).
  const auto* version_stream = dynamic_cast<const TPLVersionStream*>(&stm_data);
  if (version_stream != nullptr && (version_stream->Version() & 0xFFFFFF) <= 66) {
    const uint32_t format = version_stream->Version() & 0xFFFFFF;
    FHeaderSize = format >= 36 ? 0 : -1;
    FEncryption = zeNone;
    FMethod = 0;
    return;
  }
  FHeaderSize = stm_data.ReadValue<int32_t>();
  const auto encryption = stm_data.ReadValue<int32_t>();
  FEncryption = encryption >= zeNone && encryption <= zeAES256
                    ? static_cast<TZipEncryption>(encryption)
                    : zeNone;
  FMethod = stm_data.ReadValue<int32_t>();
}

void TZipDataInfo::SaveToStream(TStream& stm_data) {
  TByteInfo::SaveToStream(stm_data);
  stm_data.WriteValue<uint64_t>(FUncompressedSize);
  stm_data.WriteValue<int32_t>(FHeaderSize);
  stm_data.WriteValue<int32_t>(FEncryption);
  stm_data.WriteValue<int32_t>(FMethod);
}

// ---- TZipDataReader ---------------------------------------------------------------------

const DataReaderClassInfo& TZipDataReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TZipDataReader>(
      "ZipDataReader.TZipDataReader", "TZipDataReader", &TManagedDataReader::StaticClass());
  return info;
}

void TZipDataReader::SetDataInfo(TDataInfo* value) {
  if (value != FDataInfo) {
    FExpanded = false;
    FInvalidPass = false;
    FTruncated = false;
    FBuffer.clear();
    FBuffer.shrink_to_fit();
  }
  TManagedDataReader::SetDataInfo(value);
}

int32_t TZipDataReader::Read(void* buffer, int32_t count) {
  if (!FExpanded) Expand();
  if (count <= 0 || FPosition < 0 || FPosition >= static_cast<int64_t>(FBuffer.size())) return 0;
  const auto n = static_cast<int32_t>(
      std::min<int64_t>(count, static_cast<int64_t>(FBuffer.size()) - FPosition));
  std::memcpy(buffer, FBuffer.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

void TZipDataReader::Expand() {
  FExpanded = true;
  FBuffer.clear();
  auto* info = dynamic_cast<TZipDataInfo*>(FDataInfo);
  if (info == nullptr || FParent == nullptr || info->RunCount() != 1) {
    FSize = 0;
    return;
  }
  const int64_t saved_position = FParent->Position();
  RunSource source(*FParent, info->GetParentPosition(0), info->BlockCount());

  // The local header, when the run starts with one; else the run is raw deflate.
  bool deflated = true;
  // The CRC the plain data must have. A data info loaded from a record has none (the record
  // does not keep it): then a PKWARE member takes the one of its local header.
  uint32_t expected_crc = info->Crc32();
  bool crc_checked = info->CrcChecked();
  uint8_t check_byte = static_cast<uint8_t>(expected_crc >> 24);
  uint8_t fixed[30];
  if (source.ReadExactly(fixed, 30) && ByteReader(fixed, 30).LE32(0) == kZipLocalSignature) {
    const auto h = DecodeZipFileHeader(std::span(fixed).subspan(4));
    const int32_t method = h->Method == kZipMethodAES ? info->Method() : h->Method;
    deflated = method != kZipMethodStored;
    // The password check byte: the high byte of the DOS time when the sizes follow the data,
    // else the high byte of the local header's CRC.
    if ((h->Flags & kZipFlagDescriptor) != 0) {
      check_byte = static_cast<uint8_t>(h->FileTime >> 8);
    } else {
      check_byte = static_cast<uint8_t>(h->Crc32 >> 24);
      if (!crc_checked && info->Encryption() == zePKWARE) {
        expected_crc = h->Crc32;
        crc_checked = true;
      }
    }
    std::vector<uint8_t> skip(static_cast<size_t>(h->DataOffset() - 30));
    if (!skip.empty()) source.ReadExactly(skip.data(), static_cast<int32_t>(skip.size()));
  } else {
    source.Rewind();
  }

  std::string password = FPassword;
  std::unique_ptr<ZipCryptoDecoder> pkware;
  std::unique_ptr<ZipAesDecoder> aes;
  bool password_ok = true;
  if (info->Encryption() == zePKWARE) {
    std::array<uint8_t, 12> header{};
    pkware = std::make_unique<ZipCryptoDecoder>(password);
    password_ok = !password.empty() && source.ReadExactly(header.data(), 12) &&
                  pkware->CheckHeader(header, check_byte);
  } else if (info->Encryption() >= zeAES128) {
    const int32_t strength = info->Encryption() - 1;
    std::array<uint8_t, 18> salt_and_verifier{};
    const int32_t salt_length = ZipAesDecoder::SaltLength(strength);
    aes = std::make_unique<ZipAesDecoder>();
    password_ok = !password.empty() &&
                  source.ReadExactly(salt_and_verifier.data(), salt_length + 2) &&
                  aes->Init(password, strength,
                            std::span(salt_and_verifier.data(), static_cast<size_t>(salt_length)),
                            std::span<const uint8_t, 2>(salt_and_verifier.data() + salt_length, 2));
    source.Shorten(kAesMacLength);
  }

  const int64_t limit = std::min<int64_t>(
      static_cast<int64_t>(std::min<uint64_t>(info->UncompressedSize(), INT64_MAX)),
      kZipExpandLimit);
  // Encrypted data are expanded to their end even past the limit (what lies beyond is only
  // counted), so that a wrong password that slipped through the header check is always caught
  // by the CRC or the MAC and its garbage never served.
  const bool verify = pkware || aes;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0;
  const auto keep = [&](const uint8_t* bytes, size_t n) {
    if (verify) crc = crc32_z(crc, bytes, n);
    produced += n;
    const auto take = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(n),
                          std::max<int64_t>(0, limit - static_cast<int64_t>(FBuffer.size()))));
    FBuffer.insert(FBuffer.end(), bytes, bytes + take);
  };
  // Beyond the limit only as long as the data stay within their stated size.
  const auto wanted = [&] {
    return static_cast<int64_t>(FBuffer.size()) < limit ||
           (verify && produced <= info->UncompressedSize());
  };
  bool complete = false;  // the member's data ended where they should
  if (password_ok) {
    z_stream z{};
    const bool z_ready = !deflated || inflateInit2(&z, -15) == Z_OK;
    std::vector<uint8_t> piece(kPiece);
    std::vector<uint8_t> out(kPiece);
    bool ended = !z_ready;
    while (!ended && wanted()) {
      const int32_t got = source.Read(piece.data(), kPiece);
      if (got <= 0) break;
      if (pkware) pkware->Decrypt(std::span(piece.data(), static_cast<size_t>(got)));
      if (aes) aes->Decrypt(std::span(piece.data(), static_cast<size_t>(got)));
      if (!deflated) {
        keep(piece.data(), static_cast<size_t>(got));
        continue;
      }
      z.next_in = piece.data();
      z.avail_in = static_cast<uInt>(got);
      while (z.avail_in > 0 && !ended && wanted()) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        keep(out.data(), out.size() - z.avail_out);
        if (rc == Z_STREAM_END) {
          ended = true;
          complete = true;
        } else if (rc != Z_OK) {
          ended = true;
        }
      }
    }
    if (deflated && z_ready) inflateEnd(&z);
    if (!deflated) complete = source.Remaining() == 0;
    complete = complete && produced == info->UncompressedSize();

    if (aes && complete) {
      // The MAC covers all ciphertext, also what inflate did not need.
      while (source.Remaining() > 0) {
        const int32_t got = source.Read(piece.data(), kPiece);
        if (got <= 0) break;
        aes->Decrypt(std::span(piece.data(), static_cast<size_t>(got)));
      }
      source.Shorten(-kAesMacLength);
      std::array<uint8_t, kAesMacLength> mac{};
      if (!crc_checked) {
        password_ok = source.ReadExactly(mac.data(), kAesMacLength) && aes->CheckMac(mac);
      }
    }
    // Encrypted data that cannot be checked (they do not expand to their stated size) are
    // taken as a wrong password: what they gave is not known to be the member's.
    if (verify && !complete) password_ok = false;
    if (verify && complete && crc_checked) password_ok = password_ok && crc == expected_crc;
  }
  FParent->SetPosition(saved_position);

  if (!password_ok) {
    // The size of the data info stays; nothing is readable.
    FInvalidPass = true;
    FBuffer.clear();
    FBuffer.shrink_to_fit();
    return;
  }
  FTruncated = static_cast<uint64_t>(FBuffer.size()) < info->UncompressedSize();
  FSize = static_cast<int64_t>(FBuffer.size());
}

std::unique_ptr<TDataInfo> MakeZipMemberInfo(TStream& stream, const ZipMember& m, TDataInfo* parent,
                                             const ZipDiskStart& disk_start) {
  const auto header_size = ZipLocalHeaderSize(stream, m, disk_start);
  if (!header_size) return nullptr;
  const std::optional<int64_t> base =
      disk_start ? disk_start(m.Disk) : (m.Disk == 0 ? std::optional<int64_t>(0) : std::nullopt);
  if (!base || m.LocalHeaderOffset > static_cast<uint64_t>(INT64_MAX / 2) ||
      m.CompressedSize > static_cast<uint64_t>(INT64_MAX / 2)) {
    return nullptr;
  }
  const int64_t at = *base + static_cast<int64_t>(m.LocalHeaderOffset);
  const auto compressed = static_cast<int64_t>(m.CompressedSize);
  if (m.Method == kZipMethodStored && m.Encryption == zeNone) {
    auto info = std::make_unique<TByteInfo>(parent);
    if (compressed > 0) info->RunInfo()->Add(at + *header_size, compressed);
    return info;
  }
  auto info = std::make_unique<TZipDataInfo>(parent);
  info->RunInfo()->Add(at, compressed + *header_size);
  info->SetUncompressedSize(m.UncompressedSize);
  info->SetHeaderSize(static_cast<int32_t>(*header_size));
  info->SetEncryption(m.Encryption);
  info->SetMethod(m.Method);
  info->SetCrc32(m.Crc32, m.AesVersion != 2);
  return info;
}

int64_t CopyStreamBytes(TStream& source, TStream& dest, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  if (count <= 0) return 0;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(count, kCopyBufferSize)));
  int64_t total = 0;
  while (count > 0) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(count, kCopyBufferSize));
    const int32_t got = source.Read(buffer.data(), want);
    if (got > 0) total += dest.Write(buffer.data(), got);
    if (got < want) break;
    count -= got;
  }
  return total;
}

namespace {

// Raw deflate from a source stream, as a read-only stream; the source is not owned.
class RawInflateStream : public TStream {
 public:
  explicit RawInflateStream(TStream& source) : FSource(source) {
    FReady = inflateInit2(&FZ, -15) == Z_OK;
  }
  ~RawInflateStream() override {
    if (FReady) inflateEnd(&FZ);
  }
  RawInflateStream(const RawInflateStream&) = delete;
  RawInflateStream& operator=(const RawInflateStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override {
    if (!FReady || FEnded || count <= 0) return 0;
    FZ.next_out = static_cast<Bytef*>(buffer);
    FZ.avail_out = static_cast<uInt>(count);
    while (FZ.avail_out > 0) {
      if (FZ.avail_in == 0) {
        const int32_t got = FSource.Read(FIn.data(), static_cast<int32_t>(FIn.size()));
        if (got <= 0) break;
        FZ.next_in = FIn.data();
        FZ.avail_in = static_cast<uInt>(got);
      }
      const int rc = inflate(&FZ, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        FEnded = true;
        break;
      }
      if (rc != Z_OK) {
        FEnded = true;  // corrupt data: what was inflated so far stays
        break;
      }
    }
    const int32_t made = count - static_cast<int32_t>(FZ.avail_out);
    FPosition += made;
    return made;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    return origin == SeekOrigin::kCurrent && offset == 0 ? FPosition : -1;
  }

 private:
  TStream& FSource;
  z_stream FZ{};
  bool FReady = false;
  bool FEnded = false;
  int64_t FPosition = 0;
  std::vector<uint8_t> FIn = std::vector<uint8_t>(65536);
};

}  // namespace

bool InflateToStringStream(TMemoryStream* source, TStream* dest, bool inflate_source) {
  if (source == nullptr || dest == nullptr || source->Size() == 0) return false;
  int64_t count = std::min<int64_t>(dest->Size(), kZipExpandLimit);
  if (inflate_source) {
    RawInflateStream inflater(*source);
    if (count == 0) {
      // "Everything": the inflater has no size of its own, so copy until it ends, bounded.
      std::vector<uint8_t> buffer(kCopyBufferSize);
      int64_t total = 0;
      while (total < kZipExpandLimit) {
        const int32_t got = inflater.Read(buffer.data(), kCopyBufferSize);
        if (got <= 0) break;
        total += dest->Write(buffer.data(), got);
      }
    } else {
      CopyStreamBytes(inflater, *dest, count);
    }
  } else {
    CopyStreamBytes(*source, *dest, count);
  }
  return true;
}

}  // namespace ds

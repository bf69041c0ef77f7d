/*
 * Defines the persisted info of a ZIP member that needs decoding, and the reader that serves its
 * plain bytes. MakeZipMemberInfo turns a directory entry into one of two infos. A stored,
 * unencrypted member with matching sizes becomes a plain TByteInfo over its data; any other member
 * becomes a TZipDataInfo whose single run spans local header and data. ZipLayoutOf turns that info
 * back into the layout a ZipMemberDecoder takes, and TZipDataReader::Read builds decoders from it,
 * keeping the first failure through Note. Stream-copy and raw-inflate helpers follow, bounded by
 * kCopyBufferSize and kZipExpandLimit.
 */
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

// ---- TZipDataInfo -----------------------------------------------------------------------

const DataInfoClassInfo& TZipDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TZipDataInfo>(
      "ZipDataReader.TZipDataInfo", "TZipDataInfo", &TByteInfo::StaticClass());
  return info;
}

const DataReaderClassInfo* TZipDataInfo::DataReaderClass() {
  return &TZipDataReader::StaticClass();
}

// Base fields first; ZIP fields are copied only from a TZipDataInfo source, so any other source
// leaves them unchanged.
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
  // Fields are read in the order SaveToStream writes them.
  FUncompressedSize = stm_data.ReadValue<uint64_t>();
  // Records of format 66 and older end after the size; their runs may start at the
  // compressed data itself (header size 0 from format 36 on, -1 before).
  const auto* version_stream = dynamic_cast<const TPLVersionStream*>(&stm_data);
  // Only a TPLVersionStream reports a format, in its low 24 bits; records from any other stream
  // are read in the current layout.
  if (version_stream != nullptr && (version_stream->Version() & 0xFFFFFF) <= 66) {
    const uint32_t format = version_stream->Version() & 0xFFFFFF;
    // For example, format 40 gives header size 0 and format 20 gives -1.
    FHeaderSize = format >= 36 ? 0 : -1;
    FEncryption = zeNone;
    FMethod = 0;
    return;
  }
  FHeaderSize = stm_data.ReadValue<int32_t>();
  const auto encryption = stm_data.ReadValue<int32_t>();
  // An out-of-range stored value falls back to zeNone instead of becoming an invalid enum.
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

TZipDataReader::TZipDataReader() = default;
TZipDataReader::~TZipDataReader() = default;

void TZipDataReader::SetDataInfo(TDataInfo* value) {
  // State is reset only when the info changes; setting the same info keeps the check result and
  // the current decoder.
  if (value != FDataInfo) {
    FChecked = false;
    FInvalidPass = false;
    FStatus = ZipDecodeStatus::kOk;
    FMessage.clear();
    FDecoder.reset();
    FDecodedBefore = 0;
  }
  TManagedDataReader::SetDataInfo(value);
}

std::optional<ZipMemberLayout> ZipLayoutOf(const TDataInfo* info) {
  const auto* zip = dynamic_cast<const TZipDataInfo*>(info);
  if (zip == nullptr || zip->RunCount() != 1) return std::nullopt;
  // Members below zeAES128 always get deflate here, whatever FMethod holds; AES members map method
  // 1 to deflate and keep any other method.
  return ZipMemberLayout{
      .Start = zip->GetParentPosition(0),
      .Length = zip->BlockCount(),
      .UncompressedSize = zip->UncompressedSize(),
      .Encryption = zip->Encryption(),
      // An AES member's method: 1 stands for deflate (what the archive extractor records).
      .Method = zip->Encryption() < zeAES128 ? kZipMethodDeflated
                : zip->Method() == 1         ? kZipMethodDeflated
                                             : zip->Method(),
      .Crc32 = zip->Crc32(),
      .CrcChecked = zip->CrcChecked()};
}

std::unique_ptr<ZipMemberDecoder> TZipDataReader::MakeDecoder() {
  const auto layout = ZipLayoutOf(FDataInfo);
  // Without a parent reader there is no decoder, and Read then returns 0.
  if (!layout || FParent == nullptr) return nullptr;
  return std::make_unique<ZipMemberDecoder>(*FParent, *layout, FPassword);
}

void TZipDataReader::Note(const ZipMemberDecoder& decoder) {
  // Only the first failure is kept: later statuses never replace it, and kOk never clears it.
  if (decoder.Status() == ZipDecodeStatus::kOk || FStatus != ZipDecodeStatus::kOk) return;
  FStatus = decoder.Status();
  FMessage = decoder.Message();
  if (FStatus == ZipDecodeStatus::kNoPassword || FStatus == ZipDecodeStatus::kWrongPassword) {
    FInvalidPass = true;
  }
}

int32_t TZipDataReader::Read(void* buffer, int32_t count) {
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const auto* info = dynamic_cast<TZipDataInfo*>(FDataInfo);
  if (info == nullptr) return 0;
  // Runs once per info, since SetDataInfo resets FChecked. A separate decoder does the check so
  // the serving decoder starts fresh; if none can be made, nothing is noted and Read later returns
  // 0.
  if (!FChecked && info->Encryption() != zeNone) {
    // Nothing of an encrypted member is served before all of it passed its check.
    FChecked = true;
    if (auto check = MakeDecoder()) {
      check->Verify();
      Note(*check);
    }
  }
  // After a failed password check or an unsupported method, every read returns 0.
  if (FInvalidPass || FStatus == ZipDecodeStatus::kMethodNotSupported) return 0;
  // A deflate decoder goes back, or far ahead, from its nearest restart point.
  if (FDecoder && FDecoder->Position() != FPosition) FDecoder->Resume(FPosition);
  // A decoder still ahead of the target after Resume is replaced by one starting at the member's
  // start; its count moves to FDecodedBefore so Decoded() keeps the total.
  if (!FDecoder || FDecoder->Position() > FPosition) {
    if (FDecoder) FDecodedBefore += FDecoder->Decoded();
    FDecoder = MakeDecoder();
    if (!FDecoder) return 0;
  }
  // A forward gap is closed by decoding and discarding bytes.
  if (FDecoder->Position() < FPosition) FDecoder->Skip(FPosition - FDecoder->Position());
  int32_t done = 0;
  // If the skip fell short because the data ended early, nothing is read and done stays 0.
  if (FDecoder->Position() == FPosition) {
    // For example, FSize 100, FPosition 90 and count 50 give want 10.
    const auto want = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < want) {
      const int32_t got = FDecoder->Read(out + done, want - done);
      if (got <= 0) break;
      done += got;
    }
    // At the stated end the decoder checks the data's end and CRC-32.
    if (FPosition + done == FSize) FDecoder->Read(out, 0);
  }
  // Noting after every read lets Broken and Status report faults found while reading.
  Note(*FDecoder);
  FPosition += done;
  return done;
}

std::unique_ptr<TDataInfo> MakeZipMemberInfo(TStream& stream, const ZipMember& m, TDataInfo* parent,
                                             const ZipDiskStart& disk_start) {
  const auto header_size = ZipLocalHeaderSize(stream, m, disk_start);
  // No local header at the directory's offset gives no info.
  if (!header_size) return nullptr;
  const std::optional<int64_t> base =
      disk_start ? disk_start(m.Disk) : (m.Disk == 0 ? std::optional<int64_t>(0) : std::nullopt);
  // Offsets and sizes above half the int64 range are refused before the sums below.
  if (!base || m.LocalHeaderOffset > static_cast<uint64_t>(INT64_MAX / 2) ||
      m.CompressedSize > static_cast<uint64_t>(INT64_MAX / 2)) {
    return nullptr;
  }
  const int64_t at = *base + static_cast<int64_t>(m.LocalHeaderOffset);
  const auto compressed = static_cast<int64_t>(m.CompressedSize);
  // Such data are the member byte for byte, so they are served from the parent with no decoder,
  // starting after the local header; a zero-length member gets no run.
  if (m.Method == kZipMethodStored && m.Encryption == zeNone &&
      m.CompressedSize == m.UncompressedSize) {
    auto info = std::make_unique<TByteInfo>(parent);
    if (compressed > 0) info->RunInfo()->Add(at + *header_size, compressed);
    return info;
  }
  auto info = std::make_unique<TZipDataInfo>(parent);
  // The run includes the local header; HeaderSize lets the decoder skip it.
  info->RunInfo()->Add(at, compressed + *header_size);
  info->SetUncompressedSize(m.UncompressedSize);
  info->SetHeaderSize(static_cast<int32_t>(*header_size));
  info->SetEncryption(m.Encryption);
  info->SetMethod(m.Method);
  // AE-2 members store no usable CRC-32, so no CRC check is made for them.
  info->SetCrc32(m.Crc32, m.AesVersion != 2);
  return info;
}

int64_t CopyStreamBytes(TStream& source, TStream& dest, int64_t count) {
  // Count 0 rewinds the source and takes its whole size; an empty source copies nothing.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  if (count <= 0) return 0;
  // The buffer is the smaller of count and 64 KiB.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(count, kCopyBufferSize)));
  int64_t total = 0;
  while (count > 0) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(count, kCopyBufferSize));
    const auto got = static_cast<int32_t>(source.ReadUpTo(buffer.data(), want));
    // Total counts what dest accepted, which may be less than got.
    if (got > 0) total += dest.Write(buffer.data(), got);
    // A short read ends the copy after writing what arrived.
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
    // Window bits -15 select raw deflate with no zlib header; if this fails, FReady stays false
    // and every Read returns 0.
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
    // Fills the caller's buffer until it is full, the source runs dry, or inflation ends.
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
    // Made is the count of bytes written to buffer by this call.
    const int32_t made = count - static_cast<int32_t>(FZ.avail_out);
    FPosition += made;
    return made;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    // Only the current-position query is answered; every other seek returns -1.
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
  // Dest's current size sets how much to copy; 0 means everything.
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
      // A non-zero count keeps CopyStreamBytes from rewinding, which the inflater could not do.
      CopyStreamBytes(inflater, *dest, count);
    }
  } else {
    // With count 0, CopyStreamBytes rewinds the source to position 0 and copies all of it.
    CopyStreamBytes(*source, *dest, count);
  }
  // True even when nothing was copied or inflation failed.
  return true;
}

}  // namespace ds

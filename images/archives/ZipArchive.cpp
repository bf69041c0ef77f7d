#include "images/archives/ZipArchive.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include <vector>

#include "foundation/streams/ByteStream.h"
#include "foundation/streams/DataInformation.h"
#include "foundation/streams/Streams.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/zipdefs.h"

namespace ds {
namespace {

constexpr uint32_t kAttributeDirectory = 0x10;
constexpr int32_t kCopyPiece = 65536;

class ZipArchive : public IDecompressArchive {
 public:
  explicit ZipArchive(TStream& stream) : FStream(stream) {}

  ArchiveFormat Format() const override { return ArchiveFormat::kZip; }

  void ListFiles() override {
    FItems.clear();
    FDirectory = ReadZipDirectory(FStream);
    if (FDirectory.Members.empty() && !FDirectory.Complete) {
      throw ECompressionFalse("the stream holds no ZIP archive that can be listed");
    }
    for (const ZipMember& m : FDirectory.Members) {
      ArchiveItemProperties item;
      item.PackedName = ToPackedName(m.Name);
      item.Directory = m.IsFolder();
      if (item.Directory) item.PackedName.pop_back();
      item.FileSize = m.UncompressedSize;
      item.PackedSize = m.CompressedSize;
      item.Attributes = m.ExternalAttributes | (item.Directory ? kAttributeDirectory : 0);
      item.LastWriteTime = WriteTime(m);
      item.Encrypted = m.Encryption != zeNone;
      item.Method = ZipMethodText(m.Method, m.Encryption);
      if (m.AesVersion != 2) item.Crc = m.Crc32;  // AE-2 members store 0
      if (m.Disk == 0 && m.LocalHeaderOffset <= static_cast<uint64_t>(INT64_MAX)) {
        item.Offset = static_cast<int64_t>(m.LocalHeaderOffset);
      }
      FItems.push_back(std::move(item));
    }
  }

  void ExtractSelected() override {
    ResetResults();
    for (int32_t i = 0; i < ItemCount(); ++i) {
      ArchiveItemProperties& item = FItems[static_cast<size_t>(i)];
      if (!item.Selected) continue;
      TStream* target = nullptr;
      const bool extract = AskTarget(i, target);
      item.Operated = true;
      if (!extract) continue;
      item.Result = Extract(FDirectory.Members[static_cast<size_t>(i)], item, target);
    }
  }

 private:
  static uint64_t WriteTime(const ZipMember& m) {
    try {
      if (m.UnixMTime) return UnixTimeToFileTime(*m.UnixMTime);
    } catch (const Exception&) {
      // Falls back to the DOS date below.
    }
    return DateTimeToFileTime(DosDateTimeToDateTime(m.FileDate, m.FileTime));
  }

  ArchiveExtractResult Extract(const ZipMember& m, ArchiveItemProperties& item, TStream* target) {
    if (item.Directory) return ArchiveExtractResult::kExtracted;
    if (m.Method != kZipMethodStored && m.Method != kZipMethodDeflated) {
      return ArchiveExtractResult::kMethodNotSupported;
    }
    if (m.Encryption == zeNone) return ExtractPlain(m, item, target);
    const std::string password = AskPassword();
    if (password.empty()) return ArchiveExtractResult::kNoPassword;
    TDataInfo root;
    auto info = MakeZipMemberInfo(FStream, m, &root);
    if (!info) return ArchiveExtractResult::kDataError;
    auto reader = info->CreateDataReader(&FStream);
    if (!reader) return ArchiveExtractResult::kDataError;
    reader->SetPassword(password);
    std::vector<uint8_t> piece(kCopyPiece);
    bool write_failed = false;
    while (true) {
      const int32_t got = reader->Read(piece.data(), kCopyPiece);
      if (got <= 0) break;
      if (target != nullptr && !write_failed && target->Write(piece.data(), got) != got) {
        write_failed = true;
      }
      item.BytesExtracted += static_cast<uint64_t>(got);
    }
    const auto* zip = dynamic_cast<TZipDataReader*>(reader.get());
    if (zip != nullptr && zip->InvalidPassword()) return ArchiveExtractResult::kWrongPassword;
    if (item.BytesExtracted != m.UncompressedSize) {
      // Cut at what a member reader keeps in memory; else the decrypted data did not expand,
      // which a wrong password that passed the header's check causes as well.
      return item.BytesExtracted >= static_cast<uint64_t>(kZipExpandLimit)
                 ? ArchiveExtractResult::kDataError
                 : ArchiveExtractResult::kWrongPassword;
    }
    if (write_failed) return ArchiveExtractResult::kWriteError;
    return ArchiveExtractResult::kExtracted;
  }

  // A member without encryption, streamed in pieces (so its size does not matter) and
  // checked against its CRC-32.
  ArchiveExtractResult ExtractPlain(const ZipMember& m, ArchiveItemProperties& item,
                                    TStream* target) {
    const auto header_size = ZipLocalHeaderSize(FStream, m);
    if (!header_size || !item.Offset || m.CompressedSize > static_cast<uint64_t>(INT64_MAX / 2) ||
        *item.Offset > INT64_MAX / 2) {
      return ArchiveExtractResult::kDataError;
    }
    int64_t at = *item.Offset + *header_size;
    uint64_t left = m.CompressedSize;
    const bool deflated = m.Method == kZipMethodDeflated;
    z_stream z{};
    if (deflated && inflateInit2(&z, -15) != Z_OK) return ArchiveExtractResult::kDataError;
    std::vector<uint8_t> in(kCopyPiece);
    std::vector<uint8_t> out(kCopyPiece);
    uLong crc = crc32(0, nullptr, 0);
    bool ended = !deflated && left == 0;
    ArchiveExtractResult result = ArchiveExtractResult::kExtracted;
    // Hands n bytes of plain data on; false when the target took fewer.
    const auto deliver = [&](const uint8_t* data, size_t n) {
      crc = crc32_z(crc, data, n);
      item.BytesExtracted += n;
      return target == nullptr ||
             target->Write(data, static_cast<int32_t>(n)) == static_cast<int32_t>(n);
    };
    while (!ended && result == ArchiveExtractResult::kExtracted) {
      const auto want = static_cast<int32_t>(std::min<uint64_t>(left, kCopyPiece));
      if (want == 0) {
        result = ArchiveExtractResult::kDataError;  // the deflate stream has no end
        break;
      }
      FStream.SetPosition(at);
      const int32_t got = FStream.Read(in.data(), want);
      if (got <= 0) {
        result = ArchiveExtractResult::kDataError;
        break;
      }
      at += got;
      left -= static_cast<uint64_t>(got);
      if (!deflated) {
        if (!deliver(in.data(), static_cast<size_t>(got)))
          result = ArchiveExtractResult::kWriteError;
        ended = left == 0;
        continue;
      }
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(got);
      while (z.avail_in > 0 && !ended && result == ArchiveExtractResult::kExtracted) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t made = out.size() - z.avail_out;
        if (made > 0 && !deliver(out.data(), made)) result = ArchiveExtractResult::kWriteError;
        if (rc == Z_STREAM_END) {
          ended = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          result = ArchiveExtractResult::kDataError;
        }
      }
    }
    if (deflated) inflateEnd(&z);
    if (result != ArchiveExtractResult::kExtracted) return result;
    if (item.BytesExtracted != m.UncompressedSize) return ArchiveExtractResult::kDataError;
    // AE-2 members aside (they are encrypted), the stored CRC-32 is the data's.
    if (static_cast<uint32_t>(crc) != m.Crc32) return ArchiveExtractResult::kDataError;
    return ArchiveExtractResult::kExtracted;
  }

  TStream& FStream;
  ZipDirectory FDirectory;
};

}  // namespace

std::string ZipMethodText(uint16_t method, int32_t encryption) {
  std::string text;
  switch (encryption) {
    case zePKWARE:
      text = "ZipCrypto ";
      break;
    case zeAES128:
      text = "AES-128 ";
      break;
    case zeAES192:
      text = "AES-192 ";
      break;
    case zeAES256:
      text = "AES-256 ";
      break;
    default:
      break;
  }
  switch (method) {
    case 0:
      return text + "Store";
    case 8:
      return text + "Deflate";
    case 9:
      return text + "Deflate64";
    case 12:
      return text + "BZip2";
    case 14:
      return text + "LZMA";
    case 93:
      return text + "Zstd";
    case 95:
      return text + "XZ";
    case 98:
      return text + "PPMd";
    default:
      return text + fmt::format("{}", method);
  }
}

std::unique_ptr<IDecompressArchive> OpenZipArchive(TStream& stream) {
  return std::make_unique<ZipArchive>(stream);
}

}  // namespace ds

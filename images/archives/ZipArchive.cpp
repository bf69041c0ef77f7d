#include "images/archives/ZipArchive.h"

#include <fmt/format.h>

#include <algorithm>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/datastreams/ByteStream.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/streams/Streams.h"
#include "images/archives/NameHash.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/ZipMemberDecoder.h"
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
    FListingShortfall.clear();
    FListingNotes.clear();
    FDirectory = ReadZipDirectory(FStream);
    // A walk that stopped at the first member's local header still names that member.
    if (FDirectory.Members.empty() && !FDirectory.Complete && !FDirectory.StoppedMember) {
      throw ECompressionFalse("the stream holds no ZIP archive that can be listed");
    }
    if (!FDirectory.Complete) {
      FListingShortfall =
          FDirectory.StoppedAt >= 0
              ? fmt::format("the listing stops at offset {}: {} (members read before it: {})",
                            FDirectory.StoppedAt, FDirectory.Stop, FDirectory.Members.size())
              : fmt::format(
                    "the listing stops after {} members: the archive's records end before all it "
                    "announced were read",
                    FDirectory.Members.size());
    }
    // A directory holding more records than its end record counts is listed whole; the count
    // is said, as is a record past the directory's stated size.
    if (!FDirectory.Disagrees.empty()) FListingShortfall = FDirectory.Disagrees;
    // Bytes after the end record are no member's: padding is a note, anything else is said
    // with the rest.
    if (const auto after = ZipAfterEndRecord(FStream, FDirectory.EndRecordOffset)) {
      if (after->Damage) {
        FListingShortfall += (FListingShortfall.empty() ? "" : "; ") + after->Text;
      } else {
        FListingNotes.push_back(after->Text);
      }
    }
    // The member the walk stopped at is named, so that its path can say why nothing of it is
    // extracted; it ends the list.
    const bool stopped_member = FDirectory.StoppedMember.has_value();
    if (stopped_member) FDirectory.Members.push_back(*FDirectory.StoppedMember);
    // A file name another member took already gets a suffix, so each keeps its own bytes.
    // Keyed hashes: no archive can aim its names at one bucket.
    std::unordered_set<std::string, NameHash> taken;
    std::unordered_map<std::string, int64_t, NameHash> next_suffix;
    for (const ZipMember& m : FDirectory.Members) {
      ArchiveItemProperties item;
      item.PackedName = ToPackedName(m.Name);
      item.Directory = m.IsFolder();
      if (item.Directory) item.PackedName.pop_back();
      if (!item.Directory && !taken.insert(item.PackedName).second) {
        int64_t& n = next_suffix[item.PackedName];
        n = std::max<int64_t>(n, 2);
        std::string name = ZipSuffixedName(item.PackedName, n++);
        while (!taken.insert(name).second) name = ZipSuffixedName(item.PackedName, n++);
        item.PackedName = std::move(name);
      }
      item.FileSize = m.UncompressedSize;
      item.PackedSize = m.CompressedSize;
      item.Attributes = m.ExternalAttributes | (item.Directory ? kAttributeDirectory : 0);
      item.LastWriteTime = WriteTime(m);
      item.Encrypted = m.Encryption != zeNone;
      item.Method = ZipMethodText(m.Method, m.Encryption);
      if (m.AesVersion != 2) item.Crc = m.Crc32;  // AE-2 members store 0
      // A member sharing its local data with another is broken: no offset, so no data.
      if (m.Disk == 0 && !m.Overlaps && m.LocalHeaderOffset <= static_cast<uint64_t>(INT64_MAX)) {
        item.Offset = static_cast<int64_t>(m.LocalHeaderOffset);
      }
      FItems.push_back(std::move(item));
    }
    if (stopped_member && !FItems.empty()) {
      ArchiveItemProperties& last = FItems.back();
      last.Fault = fmt::format("the listing stops at its local header at offset {}: {}",
                               FDirectory.StoppedAt, FDirectory.Stop);
      last.Offset.reset();
      last.Crc.reset();
    }
  }

  void ExtractSelected() override {
    ResetResults();
    for (int32_t i = 0; i < ItemCount(); ++i) {
      ArchiveItemProperties& item = FItems[static_cast<size_t>(i)];
      if (!item.Selected) continue;
      // A member known by its name alone: nothing of it is read.
      if (!item.Fault.empty()) {
        item.Result = ArchiveExtractResult::kDataError;
        continue;
      }
      // A member the archive cannot hold whole is refused before its target is asked for, so
      // nothing of it is written.
      if (RunsPastEnd(FDirectory.Members[static_cast<size_t>(i)], item)) {
        item.Result = ArchiveExtractResult::kPastEnd;
        continue;
      }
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

  // Whether the member's data, as its local header places them, end beyond the stream.
  bool RunsPastEnd(const ZipMember& m, const ArchiveItemProperties& item) {
    if (item.Directory || !item.Offset) return false;
    const auto header_size = ZipLocalHeaderSize(FStream, m);
    if (!header_size) return false;  // no member there: a data error when extracted
    // Sizes no stream reaches are past its end.
    if (m.CompressedSize > static_cast<uint64_t>(INT64_MAX / 2) || *item.Offset > INT64_MAX / 4) {
      return true;
    }
    return *item.Offset + *header_size + static_cast<int64_t>(m.CompressedSize) > FStream.Size();
  }

  ArchiveExtractResult Extract(const ZipMember& m, ArchiveItemProperties& item, TStream* target) {
    if (item.Directory) return ArchiveExtractResult::kExtracted;
    if (!ZipMethodDecodable(m.Method)) return ArchiveExtractResult::kMethodNotSupported;
    const auto header_size = ZipLocalHeaderSize(FStream, m);
    if (!header_size || !item.Offset || m.CompressedSize > static_cast<uint64_t>(INT64_MAX / 2) ||
        *item.Offset > INT64_MAX / 2) {
      return ArchiveExtractResult::kDataError;
    }
    const ZipMemberLayout layout{.Start = *item.Offset,
                                 .Length = *header_size + static_cast<int64_t>(m.CompressedSize),
                                 .UncompressedSize = m.UncompressedSize,
                                 .Encryption = m.Encryption,
                                 .Method = m.Method,
                                 .Crc32 = m.Crc32,
                                 .CrcChecked = m.AesVersion != 2};
    std::string password;
    if (m.Encryption != zeNone) {
      password = AskPassword();
      if (password.empty()) return ArchiveExtractResult::kNoPassword;
      // Nothing of an encrypted member goes to the target before all of it passed its check.
      ZipMemberDecoder check(FStream, layout, password);
      if (check.Verify() != ZipDecodeStatus::kOk) return Outcome(check.Status());
    }
    ZipMemberDecoder decoder(FStream, layout, password);
    std::vector<uint8_t>& piece = FPiece;
    piece.resize(kCopyPiece);
    bool write_failed = false;
    for (;;) {
      const int32_t got = decoder.Read(piece.data(), kCopyPiece);
      if (got <= 0) break;
      if (target != nullptr && !write_failed && target->Write(piece.data(), got) != got) {
        write_failed = true;
      }
      item.BytesExtracted += static_cast<uint64_t>(got);
    }
    decoder.Read(piece.data(), 0);  // a member of 0 bytes runs its end checks here
    if (decoder.Status() != ZipDecodeStatus::kOk) return Outcome(decoder.Status());
    if (write_failed) return ArchiveExtractResult::kWriteError;
    return ArchiveExtractResult::kExtracted;
  }

  static ArchiveExtractResult Outcome(ZipDecodeStatus status) {
    switch (status) {
      case ZipDecodeStatus::kOk:
        return ArchiveExtractResult::kExtracted;
      case ZipDecodeStatus::kNoPassword:
        return ArchiveExtractResult::kNoPassword;
      case ZipDecodeStatus::kWrongPassword:
        return ArchiveExtractResult::kWrongPassword;
      case ZipDecodeStatus::kMethodNotSupported:
        return ArchiveExtractResult::kMethodNotSupported;
      case ZipDecodeStatus::kBroken:
        break;
    }
    return ArchiveExtractResult::kDataError;
  }

  TStream& FStream;
  ZipDirectory FDirectory;
  std::vector<uint8_t> FPiece;  // the copy buffer, made once for all members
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
  return text + ZipMethodName(method);
}

std::unique_ptr<IDecompressArchive> OpenZipArchive(TStream& stream) {
  return std::make_unique<ZipArchive>(stream);
}

}  // namespace ds

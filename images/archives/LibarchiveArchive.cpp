#include "images/archives/LibarchiveArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "foundation/text/Text.h"
#include "platform/ThreadLocale.h"

namespace ds {
namespace {

constexpr int32_t kBlock = 65536;
// An extraction walks the headers again after a fault inside an item's data, at most this
// many times; the selected items after the last fault then end as data errors.
constexpr int32_t kMaxWalks = 64;
constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
constexpr uint32_t kAttributeUnixExtension = 0x8000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = 11644473600;

// libarchive looks for a 7z start header this far into the stream (self-extracting archives).
constexpr int64_t kSevenZipSearch = 0x40000;
constexpr int32_t kSevenZipStartHeader = 32;

// Whether the stream holds a 7z start header (at its start, or further in with a matching CRC)
// whose next header
// lies past the stream's end. libarchive would allocate the header's claimed size before
// reading it, so such a stream is refused before libarchive sees it.
bool SevenZipHeaderBeyondEnd(TStream& stream) {
  static constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  const int64_t size = stream.Size();
  std::vector<uint8_t> head(
      static_cast<size_t>(std::min<int64_t>(size, kSevenZipSearch + kSevenZipStartHeader)));
  if (head.size() < kSevenZipStartHeader || !stream.ReadExactAt(0, head.data(), head.size())) {
    return false;
  }
  for (size_t at = 0; at + kSevenZipStartHeader <= head.size(); ++at) {
    if (!std::equal(std::begin(kSignature), std::end(kSignature), head.begin() + at)) continue;
    ByteReader r(head.data() + at, kSevenZipStartHeader);
    // At the start libarchive takes the header without its CRC; further in only with it.
    if (at != 0 && crc32(0, head.data() + at + 12, 20) != r.LE32(8)) continue;
    const uint64_t offset = r.LE64(12);
    const uint64_t length = r.LE64(20);
    const auto room = static_cast<uint64_t>(size - static_cast<int64_t>(at) - kSevenZipStartHeader);
    if (offset > room || length > room - offset) return true;
  }
  return false;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<struct archive, ArchiveCloser>;

uint64_t ToFileTime(int64_t seconds, int64_t nanoseconds) {
  if (seconds < -kFileTimeEpochSeconds || seconds > INT64_MAX / 10000000 - kFileTimeEpochSeconds) {
    return 0;
  }
  const int64_t ticks = (seconds + kFileTimeEpochSeconds) * 10000000 +
                        std::clamp<int64_t>(nanoseconds, 0, 999999999) / 100;
  return static_cast<uint64_t>(ticks);
}

// The entry's name as UTF-8: libarchive's UTF-8 form when it has one, else the stored bytes,
// kept when they are well-formed UTF-8 and read as Latin-1 otherwise.
std::string EntryName(struct archive_entry* e) {
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return utf8;
  const char* raw = archive_entry_pathname(e);
  if (raw == nullptr) return {};
  std::string bytes(raw);
  if (IsWellFormedUtf8(bytes)) return bytes;
  std::string out;
  for (const char c : bytes) AppendUtf8(out, static_cast<uint8_t>(c));
  return out;
}

std::string LinkTarget(struct archive_entry* e) {
  if (const char* utf8 = archive_entry_symlink_utf8(e)) return utf8;
  const char* raw = archive_entry_symlink(e);
  return raw != nullptr ? std::string(raw) : std::string();
}

class LibarchiveArchive : public IDecompressArchive {
 public:
  LibarchiveArchive(TStream& stream, ArchiveFormat format, int32_t max_items)
      : FStream(stream),
        FFormat(format),
        FMaxItems(max_items),
        FStreamBlock(kBlock),
        FDataBlock(kBlock) {}

  ArchiveFormat Format() const override { return FFormat; }

  void ListFiles() override {
    const ScopedUtf8Locale utf8;  // names in UTF-8 whatever the process's locale
    FItems.clear();
    FListingShortfall.clear();
    FPasswordAsked = false;
    ArchiveHandle a = Open();
    struct archive_entry* e = nullptr;
    // Past the limit the headers are counted, not kept: memory stays bounded, and the
    // shortfall says how many items are missing from the list.
    int64_t past_limit = 0;
    while (true) {
      const int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        if (!FItems.empty()) {
          // Keep what was listed before the fault, and say where the list stops.
          FListingShortfall = fmt::format("the listing stops after {} item{}: {}", ItemCount(),
                                          ItemCount() == 1 ? "" : "s",
                                          Error(a.get(), "the next header cannot be read"));
          if (past_limit > 0) {
            FListingShortfall += fmt::format("; {} items past the first {} were counted before it",
                                             past_limit, FMaxItems);
          }
          return;
        }
        if (archive_read_has_encrypted_entries(a.get()) > 0 || HeaderEncrypted(a.get())) {
          AskPassword();
          throw ECompressionFalse("the archive's headers are encrypted and cannot be read here");
        }
        throw ECompressionFalse(Error(a.get(), "the archive cannot be listed"));
      }
      if (ItemCount() < FMaxItems) {
        FItems.push_back(Describe(a.get(), e));
      } else {
        ++past_limit;
      }
    }
    if (past_limit > 0) {
      FListingShortfall = fmt::format(
          "{} item{} past the first {} {} not listed: a listing keeps at most {}", past_limit,
          past_limit == 1 ? "" : "s", FMaxItems, past_limit == 1 ? "is" : "are", FMaxItems);
    }
  }

  void ExtractSelected() override {
    const ScopedUtf8Locale utf8;
    ResetResults();
    int32_t next = 0;  // the first item the current walk handles
    for (int32_t walks = 0; next < ItemCount(); ++walks) {
      if (walks == kMaxWalks) {
        MarkRest(next);
        break;
      }
      ArchiveHandle a = Open();
      const int32_t resume = next;
      next = ItemCount();
      for (int32_t i = 0; i < ItemCount(); ++i) {
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) {
          MarkRest(std::max(i, resume));
          break;
        }
        if (i < resume) continue;
        ArchiveItemProperties& item = FItems[static_cast<size_t>(i)];
        if (!item.Selected) continue;
        TStream* target = nullptr;
        const bool extract = AskTarget(i, target);
        item.Operated = true;
        if (!extract) continue;
        bool fatal = false;
        item.Result = Extract(a.get(), e, item, target, fatal);
        if (fatal) {
          next = i + 1;
          break;
        }
      }
    }
  }

 private:
  static la_ssize_t ReadCallback(struct archive*, void* self, const void** buffer) {
    auto* me = static_cast<LibarchiveArchive*>(self);
    *buffer = me->FStreamBlock.data();
    const int64_t got = me->FStream.ReadUpToAt(me->FPosition, me->FStreamBlock.data(), kBlock);
    if (got <= 0) return 0;
    me->FPosition += got;
    return got;
  }

  static la_int64_t SeekCallback(struct archive*, void* self, la_int64_t offset, int whence) {
    auto* me = static_cast<LibarchiveArchive*>(self);
    const int64_t size = me->FStream.Size();
    int64_t base = 0;
    if (whence == SEEK_CUR) base = me->FPosition;
    if (whence == SEEK_END) base = size;
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return ARCHIVE_FATAL;
    me->FPosition = base + offset;
    return me->FPosition;
  }

  static la_int64_t SkipCallback(struct archive*, void* self, la_int64_t request) {
    auto* me = static_cast<LibarchiveArchive*>(self);
    const int64_t left = std::max<int64_t>(0, me->FStream.Size() - me->FPosition);
    const int64_t step = std::clamp<int64_t>(request, 0, left);
    me->FPosition += step;
    return step;
  }

  // libarchive asks again after a password failed: each operation hands out one password.
  static const char* PassphraseCallback(struct archive*, void* self) {
    auto* me = static_cast<LibarchiveArchive*>(self);
    if (me->FPassphraseGiven) return nullptr;
    me->FPassphraseGiven = true;
    me->FPassphrase = me->AskPassword();
    return me->FPassphrase.empty() ? nullptr : me->FPassphrase.c_str();
  }

  ArchiveHandle Open() {
    if (SevenZipHeaderBeyondEnd(FStream)) {
      throw ECompressionFalse("the 7z archive's header lies beyond the end of the stream");
    }
    ArchiveHandle a(archive_read_new());
    if (!a) throw ECompressionFalse("libarchive could not make a reader");
    archive_read_support_format_7zip(a.get());
    archive_read_support_format_rar(a.get());
    archive_read_support_format_rar5(a.get());
    archive_read_support_format_zip(a.get());
    archive_read_set_passphrase_callback(a.get(), this, &PassphraseCallback);
    archive_read_set_seek_callback(a.get(), &SeekCallback);
    FPosition = 0;
    FPassphraseGiven = false;
    if (archive_read_open2(a.get(), this, nullptr, &ReadCallback, &SkipCallback, nullptr) !=
        ARCHIVE_OK) {
      throw ECompressionFalse(Error(a.get(), "the archive cannot be opened"));
    }
    return a;
  }

  static std::string Error(struct archive* a, const char* what) {
    const char* detail = archive_error_string(a);
    return detail != nullptr ? std::string(what) + ": " + detail : std::string(what);
  }

  static bool HeaderEncrypted(struct archive* a) {
    const char* detail = archive_error_string(a);
    return detail != nullptr && std::string_view(detail).find("ncrypt") != std::string_view::npos;
  }

  // Whether libarchive's last error says it cannot expand what it read (a compression method
  // or a feature it lacks) rather than that the data are broken.
  static bool Unsupported(struct archive* a) {
    const char* detail = archive_error_string(a);
    return detail != nullptr &&
           std::string_view(detail).find("nsupported") != std::string_view::npos;
  }

  // Whether libarchive decrypts data of the archive's format (ZIP only, in this version).
  static bool CanDecrypt(struct archive* a) {
    return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
  }

  ArchiveItemProperties Describe(struct archive* a, struct archive_entry* e) {
    ArchiveItemProperties item;
    item.PackedName = ToPackedName(EntryName(e));
    while (!item.PackedName.empty() && item.PackedName.back() == '\\') item.PackedName.pop_back();
    const mode_t type = archive_entry_filetype(e);
    item.Directory = type == AE_IFDIR;
    item.SymbolicLink = type == AE_IFLNK;
    if (item.SymbolicLink) {
      item.FileSize = LinkTarget(e).size();
    } else if (!item.Directory && archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      item.FileSize = static_cast<uint64_t>(archive_entry_size(e));
    }
    item.PackedSize = item.FileSize;
    const auto mode = static_cast<uint32_t>(archive_entry_mode(e));
    item.Attributes = (item.Directory ? kAttributeDirectory : kAttributeArchive) |
                      ((mode & 0200) == 0 ? kAttributeReadOnly : 0) | kAttributeUnixExtension |
                      ((mode & 0xFFFF) << 16);
    if (archive_entry_birthtime_is_set(e)) {
      item.CreationTime = ToFileTime(archive_entry_birthtime(e), archive_entry_birthtime_nsec(e));
    }
    if (archive_entry_mtime_is_set(e)) {
      item.LastWriteTime = ToFileTime(archive_entry_mtime(e), archive_entry_mtime_nsec(e));
    }
    if (archive_entry_atime_is_set(e)) {
      item.LastAccessTime = ToFileTime(archive_entry_atime(e), archive_entry_atime_nsec(e));
    }
    item.Encrypted = archive_entry_is_encrypted(e) != 0;
    item.Offset = archive_read_header_position(a);
    return item;
  }

  ArchiveExtractResult Extract(struct archive* a, struct archive_entry* e,
                               ArchiveItemProperties& item, TStream* target, bool& fatal) {
    if (item.Directory) return ArchiveExtractResult::kExtracted;
    if (item.SymbolicLink) {
      const std::string text = LinkTarget(e);
      item.BytesExtracted = text.size();
      if (target != nullptr && !text.empty() &&
          target->Write(text.data(), static_cast<int32_t>(text.size())) !=
              static_cast<int32_t>(text.size())) {
        return ArchiveExtractResult::kWriteError;
      }
      return ArchiveExtractResult::kExtracted;
    }
    const bool encrypted = archive_entry_is_data_encrypted(e) != 0 || item.Encrypted;
    if (encrypted && !CanDecrypt(a)) {
      AskPassword();
      return ArchiveExtractResult::kEncryptionNotSupported;
    }
    while (true) {
      const la_ssize_t got = archive_read_data(a, FDataBlock.data(), FDataBlock.size());
      if (got == 0) break;
      if (got < 0) {
        fatal = got == ARCHIVE_FATAL;
        if (encrypted) {
          return Password().empty() ? ArchiveExtractResult::kNoPassword
                                    : ArchiveExtractResult::kWrongPassword;
        }
        return Unsupported(a) ? ArchiveExtractResult::kMethodNotSupported
                              : ArchiveExtractResult::kDataError;
      }
      const int32_t written = target != nullptr
                                  ? target->Write(FDataBlock.data(), static_cast<int32_t>(got))
                                  : static_cast<int32_t>(got);
      item.BytesExtracted += static_cast<uint64_t>(std::max(written, 0));
      // A target that takes no more ends the item: the rest is not expanded for nothing.
      if (written != got) return ArchiveExtractResult::kWriteError;
    }
    if (archive_entry_size_is_set(e) && item.BytesExtracted != item.FileSize) {
      return ArchiveExtractResult::kDataError;
    }
    return ArchiveExtractResult::kExtracted;
  }

  // The walk broke off before item from: the selected items from there on end as data errors.
  void MarkRest(int32_t from) {
    for (int32_t i = from; i < ItemCount(); ++i) {
      ArchiveItemProperties& item = FItems[static_cast<size_t>(i)];
      if (item.Selected && item.Result == ArchiveExtractResult::kNotTried) {
        item.Result = ArchiveExtractResult::kDataError;
      }
    }
  }

  TStream& FStream;
  ArchiveFormat FFormat;
  int32_t FMaxItems;                  // the most items the list keeps
  std::vector<uint8_t> FStreamBlock;  // the block of the stream libarchive reads from
  std::vector<uint8_t> FDataBlock;    // one block of an item's data
  int64_t FPosition = 0;              // libarchive's position in the stream
  bool FPassphraseGiven = false;
  std::string FPassphrase;  // alive while libarchive may use it
};

}  // namespace

std::unique_ptr<IDecompressArchive> OpenLibarchiveArchive(TStream& stream, ArchiveFormat format,
                                                          int32_t max_items) {
  return std::make_unique<LibarchiveArchive>(stream, format, std::max(max_items, 1));
}

}  // namespace ds

#pragma once
// ArchiveInterface: what the archive extractor and member readers need of an archive library
// (IDecompressArchive over a stream it does not own). Packed names use "\" between levels and
// are never opened as paths. An archive belongs to one thread at a time.
//   auto archive = OpenLibarchiveArchive(stream, ArchiveFormat::k7z);
//   archive->ListFiles();   // raises ECompressionFalse on failure; then select, ExtractSelected
//   if (archive->Item(3).Result != ArchiveExtractResult::kExtracted) ...  // never empty success
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/Exceptions.h"

namespace ds {

class TStream;

// Raised by an archive operation that did not succeed: the archive cannot be listed (broken,
// or its headers are encrypted and cannot be read), or the extraction cannot go on.
class ECompressionFalse : public Exception {
 public:
  using Exception::Exception;
};

// What became of an item in the last extraction.
enum class ArchiveExtractResult : uint8_t {
  kNotTried,                // not selected, or the owner chose not to extract it
  kExtracted,               // every byte went to the target
  kNoPassword,              // encrypted, and no password was given
  kWrongPassword,           // the password did not open it, or the data failed their check
  kEncryptionNotSupported,  // encrypted in a way the library cannot decrypt
  kMethodNotSupported,      // compressed by a method the library cannot expand
  kDataError,               // broken or cut short; the bytes before the fault went to the target
  kWriteError,              // the target took fewer bytes than given
  kPastEnd,  // its data would run past the end of the archive: refused before any byte went out
};

// A short text for a result ("extracted", "encrypted: no password given", ...).
const char* ArchiveExtractResultText(ArchiveExtractResult result);

// One item of the list, as the library sees it.
struct ArchiveItemProperties {
  std::string PackedName;  // "\" between levels; empty for an item without a name
  bool Directory = false;
  bool SymbolicLink = false;  // its data is the link's target text; never followed here
  uint64_t FileSize = 0;      // unpacked bytes
  uint64_t PackedSize = 0;    // packed bytes; where the library cannot tell, the unpacked ones
  uint32_t Attributes = 0;    // Windows file attributes; high 16 bits the Unix mode when 8000h
  uint64_t CreationTime = 0;  // FILETIMEs; 0 when the archive holds none
  uint64_t LastWriteTime = 0;
  uint64_t LastAccessTime = 0;
  bool Encrypted = false;
  std::string Method;               // e.g. "Deflate", "AES-256 Deflate", "LZMA2:24"
  std::optional<int64_t> Offset{};  // where the item's header starts (ZIP: its local header)
  std::optional<uint32_t> Crc{};    // the CRC-32 of the data, when the archive keeps a usable one
  bool Selected = false;
  ArchiveExtractResult Result = ArchiveExtractResult::kNotTried;
  // Why the item cannot be extracted, known from the listing (a member the walk over the
  // archive stopped at: its name is known, its data are not); empty for any other item. Such
  // an item is never handed to the extraction handler: it ends as kDataError.
  std::string Fault;
  bool Operated = false;        // the last extraction handed the item to the extraction handler
  uint64_t BytesExtracted = 0;  // by the last extraction
};

enum class ArchiveFormat : uint8_t { kZip, k7z, kRar, kRar5 };

// Called for item index before its data are read: sets target (may stay null: the data are
// read and dropped) and answers whether to extract the item at all.
using ArchiveExtractHandler = std::function<bool(int32_t index, TStream*& target)>;
// Called when the archive meets encryption: sets password and answers whether one was given.
using ArchivePasswordHandler = std::function<bool(std::string& password)>;

// An archive is made over a stream (not owned), lists its items once and extracts the
// selected ones, asking its owner for a target stream item by item and for a password when
// it meets encryption. Packed names use "\" between levels, whatever the archive stores
// ("docs\a.txt"), so that all archive kinds look alike to their users. Names are data: they
// are never opened as paths here.
class IDecompressArchive {
 public:
  virtual ~IDecompressArchive() = default;

  virtual ArchiveFormat Format() const = 0;
  // Reads the item list (again). Raises ECompressionFalse when nothing can be listed; a list
  // cut short by a broken archive keeps the items read before the fault, and
  // ListingShortfall says so.
  virtual void ListFiles() = 0;
  // Extracts the selected items, in index order: the extraction handler is asked for each one
  // first. Each item's Result tells its outcome. Raises ECompressionFalse when the archive
  // cannot be read at all.
  virtual void ExtractSelected() = 0;
  // Selects every item, then ExtractSelected.
  void ExtractAll();

  int32_t ItemCount() const { return static_cast<int32_t>(FItems.size()); }
  // Why the last ListFiles did not list the whole archive (how many items it left out, where a
  // fault ended it, or bytes past the archive's end), or what its records state that the
  // listing does not bear out (a member count below the records found); empty when neither.
  const std::string& ListingShortfall() const { return FListingShortfall; }
  // What the last ListFiles met that is no fault of the archive (padding after its end), one
  // text each.
  const std::vector<std::string>& ListingNotes() const { return FListingNotes; }
  // Raises ECompressionFalse for an index outside the list.
  ArchiveItemProperties& Item(int32_t index);
  const ArchiveItemProperties& Item(int32_t index) const;

  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string value) { FPassword = std::move(value); }
  void SetOnExtract(ArchiveExtractHandler handler) { FOnExtract = std::move(handler); }
  void SetOnPassword(ArchivePasswordHandler handler) { FOnPassword = std::move(handler); }

 protected:
  // The password to use: the one set, else what the password handler gives (asked once per
  // operation, remembered as the password); empty when neither has one.
  std::string AskPassword();
  // Runs the extraction handler for item index; false (and no target) without one.
  bool AskTarget(int32_t index, TStream*& target);
  // Clears the results of the last extraction.
  void ResetResults();

  std::vector<ArchiveItemProperties> FItems;
  std::string FListingShortfall;
  std::vector<std::string> FListingNotes;
  std::string FPassword;
  bool FPasswordAsked = false;  // the handler was asked during this operation
  ArchiveExtractHandler FOnExtract;
  ArchivePasswordHandler FOnPassword;
};

// "\" for every "/" of a stored name.
std::string ToPackedName(std::string name);

}  // namespace ds

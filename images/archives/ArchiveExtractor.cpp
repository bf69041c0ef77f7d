/*
 * Lists an archive through an IDecompressArchive and builds entries for it. Intialize makes an
 * entry per named item, creates the folders its path needs against a size-based budget, and links
 * everything deepest first. ExtractAll then drives the archive's extraction callbacks and maps
 * each item index back to its entry by binary search. It announces each folder once, outermost
 * first, marks handled entries with ufSaved, and finishes members the archive never reached.
 * TZipArchiveExtractor also gives ZIP members data infos that read the local header and data in
 * place. Archive passwords come from the credential list and are wiped from memory when replaced
 * or destroyed.
 */
#include "images/archives/ArchiveExtractor.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/NamedEntries.h"
#include "entries/data/VirtualEntries.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "foundation/trace/UDebug.h"
#include "images/archives/ArchiveEntries.h"
#include "images/archives/ZipArchive.h"
#include "images/archives/zip/ZIPDriver.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/archives/zip/zipdefs.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Folds only ASCII A to Z on both sides, so "aes-256" matches "AES-256".
bool ContainsIgnoringCase(const std::string& text, std::string_view part) {
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string wanted(part);
  for (char& c : wanted) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded.find(wanted) != std::string::npos;
}

}  // namespace

// ---- The archive password credential ------------------------------------------------------

TArchivePasswordCredential::~TArchivePasswordCredential() {
  // Overwrites the bytes before the string's storage is released.
  if (!FPassword.empty()) OPENSSL_cleanse(FPassword.data(), FPassword.size());
}

void TArchivePasswordCredential::SetValue(const std::string& in_str) {
  // Wipes the old password before the assignment can reuse or free its buffer.
  if (!FPassword.empty()) OPENSSL_cleanse(FPassword.data(), FPassword.size());
  FPassword = in_str;
}

std::string TArchivePasswordCredential::ToString() const {
  // Any non-empty password shows as the same eight asterisks, revealing neither content nor
  // length.
  return FPassword.empty() ? std::string() : std::string("********");
}

const FactoryClassInfo& TArchivePasswordCredential::StaticClass() {
  static const FactoryClassInfo info = MakeFactoryClassInfo<TArchivePasswordCredential>(
      "ArchiveExtractor.TArchivePasswordCredential", "TArchivePasswordCredential",
      &TCredential::StaticClass());
  return info;
}

// Credentials with an empty password are passed over, so the first non-empty one wins.
std::optional<std::string> CredentialArchivePassword() {
  for (TCredential* credential : GlobalCredentialList()) {
    if (const auto* password = dynamic_cast<const TArchivePasswordCredential*>(credential)) {
      if (!password->Password().empty()) return password->Password();
    }
  }
  return std::nullopt;
}

// ---- Names ----------------------------------------------------------------------------------

std::pair<std::string, std::string> SplitPackedName(const std::string& name) {
  // Either separator counts. "a/b\\c.txt" gives {"a/b", "c.txt"}, "x" gives {"", "x"}, and "dir/"
  // gives {"dir", ""}.
  const size_t at = name.find_last_of("/\\");
  if (at == std::string::npos) return {std::string(), name};
  return {name.substr(0, at), name.substr(at + 1)};
}

// ---- The extractor --------------------------------------------------------------------------

TArchiveExtractor::TArchiveExtractor(TDataEntry* parent, TStream* stream,
                                     std::unique_ptr<IDecompressArchive> archive)
    : FParent(parent),
      FArchive(std::move(archive)),
      FArchiveStream(stream),
      FPasswordSource(&CredentialArchivePassword) {
  // The callbacks capture this, which is why the extractor cannot be copied. Without an archive,
  // no callbacks are set.
  if (FArchive) {
    FArchive->SetOnPassword([this](std::string& password) { return OnPassword(password); });
    FArchive->SetOnExtract(
        [this](int32_t index, TStream*& target) { return OnExtractItem(index, target); });
  }
}

TArchiveExtractor::~TArchiveExtractor() = default;

const ClassInfo& TArchiveExtractor::StaticClass() {
  static const ClassInfo info{"ArchiveExtractor.TArchiveExtractor", "TArchiveExtractor",
                              &TObject::StaticClass(), nullptr};
  return info;
}

const ClassInfo& TZipArchiveExtractor::StaticClass() {
  static const ClassInfo info{"ArchiveExtractor.TZipArchiveExtractor", "TZipArchiveExtractor",
                              &TArchiveExtractor::StaticClass(), nullptr};
  return info;
}

void RegisterZipArchiveExtractor() {
  // A null stream yields no processor; otherwise the extractor owns the ZIP reader opened over
  // that stream.
  SetZipEntryProcessorFactory(
      [](TDataEntry* a_data_entry, TStream* a_data_stream) -> std::unique_ptr<TObject> {
        if (a_data_stream == nullptr) return nullptr;
        return std::make_unique<TZipArchiveExtractor>(a_data_entry, a_data_stream,
                                                      OpenZipArchive(*a_data_stream));
      });
}

int32_t TArchiveExtractor::CompareByItemIndex(const TDataEntry* l, const TDataEntry* r) {
  if (l == r) return 0;
  if (r == nullptr) return 1;
  if (l == nullptr) return -1;
  // Compares item index first. Entries with record numbers 3 and 5 order by that alone, without
  // looking at status.
  if (l->RecordNumber() != r->RecordNumber()) return l->RecordNumber() < r->RecordNumber() ? -1 : 1;
  const bool l_moved = l->Status().Contains(dstMoved);
  const bool r_moved = r->Status().Contains(dstMoved);
  const bool l_deleted = l->Status().Contains(dstDeleted);
  const bool r_deleted = r->Status().Contains(dstDeleted);
  // For equal indices, a moved or deleted entry sorts after one that is neither. Otherwise the IDs
  // decide.
  if (l_moved || r_moved || l_deleted || r_deleted) {
    if (l_moved && !r_moved) return 1;
    if (l_deleted && !r_deleted) return 1;
    if (!l_moved && r_moved) return -1;
    if (!l_deleted && r_deleted) return -1;
  }
  if (l->ID() != r->ID()) return l->ID() < r->ID() ? -1 : 1;
  return 0;
}

size_t TArchiveExtractor::FolderKeyHash::operator()(const FolderKey& k) const {
  // The parent's address spread over the word; the name's hash is keyed.
  const auto parent = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k.Parent));
  // Mixes the keyed name hash with the parent pointer, so equal names under different folders
  // spread apart.
  return static_cast<size_t>(names(k.Name) ^ (parent * 0x9E3779B97F4A7C15ULL));
}

TDataEntry* TArchiveExtractor::FindFolder(const TDataEntry* parent, std::string_view name) const {
  const auto it = FFolders.find(FolderKey{parent, std::string(name)});
  return it == FFolders.end() ? nullptr : it->second.Entry;
}

TArchiveExtractor::Folder TArchiveExtractor::MakeFolder(const Folder& parent,
                                                        std::string_view name) {
  // A folder made from a path has record number -1, so ResultOf reports it as not tried and
  // AccountForTheRest skips it.
  auto made = NewEntry<TActualEntry>();
  made->SetStatus({dstFolder});
  made->SetEntryNameUTF8(name);
  made->SetRecordNumber(-1);
  TDataEntry* folder = made.release();
  FExportEntries.Add(folder);
  Link(folder, parent);
  FMadeFolders.push_back(folder);
  const Folder made_folder{folder, parent.Depth + 1};
  // Registered under its parent and name so that later items with the same path prefix reuse this
  // entry.
  FFolders.emplace(FolderKey{parent.Entry, std::string(name)}, made_folder);
  return made_folder;
}

void TArchiveExtractor::Link(TDataEntry* entry, const Folder& parent) {
  if (parent.Entry != nullptr) {
    FLinks.push_back({entry, parent.Entry, parent.Depth + 1});
  } else {
    // Only reachable when the extractor has no parent entry; top-level entries are then detached.
    entry->SetParent(nullptr);
  }
}

std::optional<TArchiveExtractor::Folder> TArchiveExtractor::FolderLookup(const std::string& path,
                                                                         bool named,
                                                                         int64_t& missing) {
  // Level by level from the top, not by recursion: a member's name may hold tens of thousands
  // of levels. Empty levels (doubled or trailing separators) name no folder.
  std::vector<std::string_view> levels;
  for (size_t from = 0; from < path.size();) {
    size_t end = path.find_first_of("/\\", from);
    if (end == std::string::npos) end = path.size();
    const std::string_view level(path.data() + from, end - from);
    // Empty levels are dropped and "." is renamed. "a/./b//" gives the levels "a", kDotFolderName
    // and "b".
    if (!level.empty()) levels.push_back(level == "." ? std::string_view(kDotFolderName) : level);
    from = end + 1;
  }
  Folder folder{FParent, 0};
  size_t found = 0;
  for (; found < levels.size(); ++found) {
    TDataEntry* next = FindFolder(folder.Entry, levels[found]);
    if (next == nullptr) break;
    folder = Folder{next, folder.Depth + 1};
  }
  // The folders the path lacks, counted before any is made; a folder item names its own.
  missing = static_cast<int64_t>(levels.size() - found);
  if (named && missing > 0) --missing;
  // The budget is charged before anything is made, so a refusal leaves no half-built path.
  if (!FBudget.Take(missing)) return std::nullopt;
  for (; found < levels.size(); ++found) folder = MakeFolder(folder, levels[found]);
  return folder;
}

bool TArchiveExtractor::Intialize(int64_t& count, int64_t& total_unpacked_size) {
  count = 0;
  total_unpacked_size = 0;
  FFailure.clear();
  // Without an archive there is nothing to list, and Failure() stays empty.
  if (!FArchive) return false;
  try {
    FArchive->ListFiles();
  } catch (const ECompressionFalse& e) {
    // A listing failure returns before the old folder map and links are cleared.
    CompressionFalse(e.what());
    return false;
  }
  FFolders.clear();
  FLeftOut.clear();
  FLinks.clear();
  FMadeFolders.clear();
  // The folder budget is sized from the archive stream's length, or zero without a stream.
  FBudget = FolderBudget(FArchiveStream != nullptr ? FArchiveStream->Size() : 0);
  // A list that is not the whole archive marks the archive's entry and says why.
  std::vector<std::string> faults;
  if (const std::string& shortfall = FArchive->ListingShortfall(); !shortfall.empty()) {
    faults.push_back(shortfall);
  }
  // What is no fault of the archive (padding after its end) is said, not marked.
  for (const std::string& note : FArchive->ListingNotes()) {
    Debugger().SendEvent("TArchiveExtractor", note);
  }
  // For 7z, the packed size is taken to be the same as the unpacked size.
  const bool whole_size_physical = FArchive->Format() == ArchiveFormat::k7z;
  for (int32_t i = 0; i < FArchive->ItemCount(); ++i) {
    const ArchiveItemProperties& item = FArchive->Item(i);
    // Items without a name get no entry here; AccountForTheRest reports them.
    if (item.PackedName.empty()) continue;
    TDataEntry* entry = nullptr;
    int64_t missing = 0;
    // A directory item's whole name is its folder path, with the last level as its own name.
    const auto [folder_part, name_part] =
        item.Directory ? std::pair<std::string, std::string>{item.PackedName, {}}
                       : SplitPackedName(item.PackedName);
    const auto folder = FolderLookup(folder_part, item.Directory, missing);
    if (!folder) {
      const std::string member = item.Offset ? fmt::format("the member at offset {}", *item.Offset)
                                             : fmt::format("archive item {}", i);
      // The refusal text goes to LeftOut() and to the faults, so the parent is marked corrupt.
      FLeftOut.emplace_back(i, FBudget.Refusal(member, missing));
      faults.push_back(FLeftOut.back().second);
      continue;
    }
    if (item.Directory) {
      entry = folder->Entry;
      // A directory name made only of separators resolves to the archive's own entry, which must
      // not be overwritten.
      if (entry == FParent) continue;  // a name of separators alone
    } else {
      auto made = NewEntry<TActualEntry>();
      made->SetEntryNameUTF8(name_part);
      entry = made.release();
      FExportEntries.Add(entry);
      Link(entry, *folder);
    }
    // The record number ties the entry to its item, and EntryOfItem searches on it.
    entry->SetRecordNumber(i);
    // Sizes above INT64_MAX are clamped so the signed setters never see a negative value.
    const auto logical = static_cast<int64_t>(std::min<uint64_t>(item.FileSize, INT64_MAX));
    entry->SetLogicalSize(logical);
    entry->SetPhysicalSize(
        whole_size_physical ? logical
                            : static_cast<int64_t>(std::min<uint64_t>(item.PackedSize, INT64_MAX)));
    entry->SetAttributes(item.Attributes);
    entry->SetCreated(FileTimeToDateTime(item.CreationTime, false));
    entry->SetModified(FileTimeToDateTime(item.LastWriteTime, false));
    entry->SetAccessed(FileTimeToDateTime(item.LastAccessTime, false));
    TDataStatuses status = entry->Status();
    if (item.Encrypted) status.Include(dstEncrypted);
    if (item.Directory) status.Include(dstFolder);
    if (!item.Fault.empty()) status.Include(dstCorrupt);
    entry->SetStatus(status);
    if (!item.Directory && MakesZipDataInfos()) MakeZipDataInfo(entry, item);
    // Sizes are the archive's claims: the total stops at the largest value it can hold.
    total_unpacked_size += std::min(logical, INT64_MAX - total_unpacked_size);
  }
  // Linked deepest first, so that no link walks the whole path above it; then the folders are
  // announced, outermost first.
  AttachChildren(FLinks, nullptr);
  // Assigning an empty vector releases the links' memory, not just their contents.
  FLinks = {};
  if (FOnExtractEntry) {
    // Path-made folders have no archive item, so they go through OnExtractEntry here once, and the
    // stream the handler sets is ignored.
    for (TDataEntry* folder : FMadeFolders) {
      TStream* unused = nullptr;
      FOnExtractEntry(*this, folder, unused);
    }
  }
  FMadeFolders = {};
  MarkArchiveFaults(FParent, faults, "TArchiveExtractor");
  // An archive without items still gets its faults marked, but reports failure.
  if (FArchive->ItemCount() == 0) return false;
  // The count includes the folders made from paths, not only the archive's items.
  count = FExportEntries.Count();
  return true;
}

void TArchiveExtractor::MakeZipDataInfo(TDataEntry* entry, const ArchiveItemProperties& item) {
  // The first encrypted member to arrive while the archive has no password pulls one from the
  // password source.
  if (item.Encrypted && FArchive->Password().empty() && FPasswordSource) {
    if (auto password = FPasswordSource()) FArchive->SetPassword(std::move(*password));
  }
  if (!item.Offset || FArchiveStream == nullptr) return;
  T7zDataInfoSetter setter;
  setter.SetOffset(*item.Offset);
  const int64_t offset = setter.Offset();
  // A negative offset, or one above INT64_MAX / 2, is refused, so offset plus header plus size
  // cannot overflow.
  if (offset < 0 || offset > INT64_MAX / 2) return;
  // The local header: its signature and the 26 bytes after it, or no data info at all.
  std::array<uint8_t, 30> fixed{};
  // 30 bytes: the 4-byte signature and the 26 fixed bytes after it.
  if (!FArchiveStream->ReadExactAt(offset, fixed.data(), fixed.size())) return;
  ByteReader r(fixed.data(), fixed.size());
  if (r.LE32(0) != kZipLocalSignature) return;
  // The name length sits at byte 26 and the extra-field length at byte 28. With a name of 8 and an
  // extra field of 4, header_size is 42.
  const int64_t name_length = r.LE16(26);
  const int64_t extra_length = r.LE16(28);
  const int64_t header_size = 30 + name_length + extra_length;
  const int64_t physical = entry->PhysicalSize();

  std::unique_ptr<TDataInfo> info;
  // Stored data whose two sizes disagree go through the ZIP member reader, which hands out no
  // more than the plain size and calls the member broken.
  if (item.Method == "Store" && item.PackedSize == item.FileSize) {
    auto bytes = std::make_unique<TByteInfo>(FParent != nullptr ? FParent->DataInfo() : nullptr);
    bytes->RunInfo()->Add(offset + header_size, physical);
    info = std::move(bytes);
  } else {
    auto zip = std::make_unique<TZipDataInfo>(FParent != nullptr ? FParent->DataInfo() : nullptr);
    zip->SetHeaderSize(static_cast<int32_t>(header_size));
    // The run covers the header too, and the header size lets the reader step past it.
    zip->RunInfo()->Add(offset, header_size + physical);
    zip->SetUncompressedSize(item.FileSize);
    TZipEncryption encryption = zeNone;
    // Checked from AES-256 down to AES-128. An encrypted member with no AES name falls back to
    // PKWARE.
    if (ContainsIgnoringCase(item.Method, "AES-256")) {
      encryption = zeAES256;
    } else if (ContainsIgnoringCase(item.Method, "AES-192")) {
      encryption = zeAES192;
    } else if (ContainsIgnoringCase(item.Method, "AES-128")) {
      encryption = zeAES128;
    } else if (item.Encrypted) {
      encryption = zePKWARE;
    }
    zip->SetEncryption(encryption);
    // Method 0 is stored and 1 is any other; the CRC carries a flag saying whether the archive
    // gave one.
    zip->SetMethod(ContainsIgnoringCase(item.Method, "store") ? 0 : 1);
    zip->SetCrc32(item.Crc.value_or(0), item.Crc.has_value());
    info = std::move(zip);
  }
  entry->SetDataInfo(info.release());
}

bool TArchiveExtractor::OnPassword(std::string& password) {
  // Recorded even when no password can be given, so that CompressionFalse can mark the parent
  // encrypted.
  FRequiresPassword = true;
  if (FParent == nullptr || !FPasswordSource) return false;
  auto given = FPasswordSource();
  if (!given) return false;
  password = std::move(*given);
  return true;
}

TDataEntry* TArchiveExtractor::EntryOfItem(int32_t index) {
  // One dummy entry is reused as the search key. The search needs FExportEntries sorted by
  // CompareByItemIndex, which ExtractAll does first.
  if (!FDummySearchEntry) FDummySearchEntry = std::make_unique<TDummyIDEntry>(0);
  FDummySearchEntry->SetRecordNumber(index);
  int32_t at = 0;
  FExportEntries.BinarySearch(FDummySearchEntry.get(), at, &CompareByItemIndex);
  // Reset to -1 so that the dummy matches no real item between searches.
  FDummySearchEntry->SetRecordNumber(-1);
  // BinarySearch leaves at at the match or at the insertion point, so the index is checked again.
  if (at < FExportEntries.Count() && FExportEntries[at]->RecordNumber() == index) {
    return FExportEntries[at];
  }
  return nullptr;
}

bool TArchiveExtractor::OnExtractItem(int32_t index, TStream*& stream) {
  // The member before this one is finished before the next begins.
  FinishCurrent();
  stream = nullptr;
  if (FArchive->Item(index).PackedName.empty()) return false;
  TDataEntry* entry = EntryOfItem(index);
  // The item exists but has no entry because the folder budget left it out; true is answered with
  // no target stream.
  if (entry == nullptr) return true;
  AnnounceAncestors(entry->DataParent());
  // Held as current so that the next callback, or the end of ExtractAll, reports it finished.
  FCurrentEntry = entry;
  if (!FOnExtractEntry) return false;
  const bool extract = FOnExtractEntry(*this, entry, stream);
  // Marked after the handler so that AccountForTheRest does not finish it a second time.
  MarkSaved(entry);
  return extract;
}

void TArchiveExtractor::ExtractAll() {
  if (!FArchive) return;
  // Sorting is required before any callback, because EntryOfItem relies on it.
  FExportEntries.Sort(&CompareByItemIndex);
  try {
    if (FMinDecompressedSize == 0) {
      FArchive->ExtractAll();
      for (int32_t i = 0; i < FArchive->ItemCount(); ++i) {
        // Directory items the archive did not operate on are passed through here so their folders
        // still get events.
        if (FArchive->Item(i).Directory && !FArchive->Item(i).Operated) {
          TStream* unused = nullptr;
          OnExtractItem(i, unused);
        }
      }
    } else {
      bool any = false;
      for (int32_t i = 0; i < FArchive->ItemCount(); ++i) {
        ArchiveItemProperties& item = FArchive->Item(i);
        // Strictly larger. With a minimum of 1024, a 1024-byte member is skipped, announced
        // through OnSkippedEntry and never selected.
        item.Selected = !item.Directory && item.FileSize > FMinDecompressedSize;
        if (item.Selected) {
          any = true;
          continue;
        }
        TDataEntry* entry = EntryOfItem(i);
        if (entry == nullptr) continue;
        AnnounceAncestors(entry->DataParent());
        if (!IsSaved(entry)) {
          MarkSaved(entry);
          if (FOnSkippedEntry) FOnSkippedEntry(*this, entry);
        }
      }
      // Extraction runs only when some member was selected.
      if (any) FArchive->ExtractSelected();
    }
  } catch (const ECompressionFalse& e) {
    CompressionFalse(e.what());
  }
  // Finishes the last member extracted.
  FinishCurrent();
  AccountForTheRest();
  for (int32_t i = 0; i < FExportEntries.Count(); ++i) {
    // The ufSaved marks only meant "handled in this pass", so they are cleared for the next one.
    FExportEntries[i]->ChangeUpdateFlag(ufSaved, false);
  }
}

void TArchiveExtractor::AccountForTheRest() {
  // FExportEntries is in item-index order here, so the members are finished in that order.
  for (int32_t i = 0; i < FExportEntries.Count(); ++i) {
    TDataEntry* entry = FExportEntries[i];
    const int64_t index = entry->RecordNumber();
    // Skips path-made folders (-1), directories, and members already handled.
    if (index < 0 || index >= FArchive->ItemCount() || entry->IsDirectory() || IsSaved(entry)) {
      continue;
    }
    // Items the archive operated on were finished through OnExtractItem already.
    if (FArchive->Item(static_cast<int32_t>(index)).Operated) continue;
    AnnounceAncestors(entry->DataParent());
    MarkSaved(entry);
    FCurrentEntry = entry;
    FinishCurrent();
  }
  if (!FOnLeftOutItem) return;
  // In index order: FLeftOut is.
  size_t next_left_out = 0;
  for (int32_t i = 0; i < FArchive->ItemCount(); ++i) {
    if (next_left_out < FLeftOut.size() && FLeftOut[next_left_out].first == i) {
      FOnLeftOutItem(*this, i, FLeftOut[next_left_out++].second);
      continue;
    }
    const std::string& name = FArchive->Item(i).PackedName;
    // Names that are empty or consist only of separators never got an entry, so they are reported
    // here.
    if (name.find_first_not_of("/\\") == std::string::npos && EntryOfItem(i) == nullptr) {
      FOnLeftOutItem(*this, i, fmt::format("archive item {} has no name", i));
    }
  }
}

const std::vector<std::string>& TArchiveExtractor::Notes() const {
  // A static empty list keeps the returned reference valid without an archive.
  static const std::vector<std::string> kNone;
  return FArchive ? FArchive->ListingNotes() : kNone;
}

ArchiveExtractResult TArchiveExtractor::ResultOf(const TDataEntry* entry) const {
  if (entry == nullptr || !FArchive) return ArchiveExtractResult::kNotTried;
  const int64_t index = entry->RecordNumber();
  if (index < 0 || index >= FArchive->ItemCount()) return ArchiveExtractResult::kNotTried;
  return FArchive->Item(static_cast<int32_t>(index)).Result;
}

void TArchiveExtractor::FinishCurrent() {
  TDataEntry* entry = FCurrentEntry;
  // Cleared before the handler runs, so a nested callback cannot finish the same entry twice.
  FCurrentEntry = nullptr;
  if (entry != nullptr && FOnExtractEntryFinished) FOnExtractEntryFinished(*this, entry);
}

void TArchiveExtractor::AnnounceAncestors(TDataEntry* entry) {
  // The unannounced folders from entry upwards, announced outermost first.
  std::vector<TDataEntry*> pending;
  // Stops at the archive's entry or at the first folder already announced, because that folder's
  // ancestors were announced before it.
  for (TDataEntry* e = entry; e != nullptr && e != FParent && !IsSaved(e); e = e->DataParent()) {
    pending.push_back(e);
  }
  // For a member under a/b with nothing announced yet, pending is [b, a], and a is announced
  // before b.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (FOnSkippedEntry) FOnSkippedEntry(*this, *it);
    MarkSaved(*it);
    FCurrentEntry = *it;
    FinishCurrent();
  }
}

bool TArchiveExtractor::IsSaved(const TDataEntry* entry) const {
  return entry->UpdateState().Contains(ufSaved);
}

void TArchiveExtractor::MarkSaved(TDataEntry* entry) { entry->ChangeUpdateFlag(ufSaved, true); }

void TArchiveExtractor::CompressionFalse(const std::string& reason) {
  // Failure() is never empty after a failure; a reason-less one gets a fixed text.
  FFailure = reason.empty() ? std::string("the archive library gave no reason") : reason;
  // Marked encrypted only when the archive asked for a password during this extractor's life.
  if (FRequiresPassword && FParent != nullptr) {
    TDataStatuses status = FParent->Status();
    status.Include(dstEncrypted);
    FParent->SetStatus(status);
  }
  MarkArchiveFaults(FParent, {FFailure}, "TArchiveExtractor");
}

}  // namespace ds

#pragma once
// ArchiveExtractor: turns an archive's members into entries under the archive's own entry
// (Intialize), then extracts them in one pass (ExtractAll); the owner picks, member by member,
// the stream that receives the bytes. One thread at a time.
//   TArchiveExtractor extractor(entry, &stream, OpenLibarchiveArchive(stream, ArchiveFormat::k7z));
//   extractor.SetOnExtractEntry(handler);
//   if (extractor.Intialize(count, total)) extractor.ExtractAll();
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entries/credentials/Credentials.h"
#include "entries/data/ListOfEntries.h"
#include "foundation/core/ClassInfo.h"
#include "images/archives/ArchiveEntries.h"
#include "images/archives/ArchiveInterface.h"
#include "images/archives/FolderBudget.h"
#include "images/archives/NameHash.h"

namespace ds {

class TDataEntry;
class TDummyIDEntry;
class TStream;
class TArchiveExtractor;

using TOnExtractEntryNotify = std::function<void(TArchiveExtractor& sender, TDataEntry* entry)>;
using TOnExtractEntry =
    std::function<bool(TArchiveExtractor& sender, TDataEntry* entry, TStream*& stream)>;
// An archive item that got no entry, by its index in the archive's list, and why (it has no
// name; its path would pass the folder budget).
using TOnLeftOutItem =
    std::function<void(TArchiveExtractor& sender, int32_t index, const std::string& reason)>;
// The password for an encrypted archive; nullopt when there is none.
using ArchivePasswordSource = std::function<std::optional<std::string>()>;

// The name given to a folder named ".".
inline constexpr const char* kDotFolderName = "_.";

// A password for encrypted archives, held in the credential list. Its save line and its shown
// text never carry the password; the password is wiped when the credential goes.
class TArchivePasswordCredential : public TCredential {
 public:
  ~TArchivePasswordCredential() override;
  void SetValue(const std::string& in_str) override;
  std::string ToString() const override;
  const std::string& Password() const { return FPassword; }

  static const FactoryClassInfo& StaticClass();
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::string FPassword;
};

// The first archive password of the process's credential list; nullopt when it has none.
std::optional<std::string> CredentialArchivePassword();

// Receives an item's offset from the archive's properties.
class T7zDataInfoSetter {
 public:
  void SetOffset(int64_t value) { FOffset = value; }
  int64_t Offset() const { return FOffset; }

 private:
  int64_t FOffset = 0;
};

// Entries are TActualEntry objects, children of their folder entries; RecordNumber is the
// archive item index (-1 for a folder made only from a member's path). The extractor keeps
// them in ExportEntries but owns none: they belong to whoever owns the tree (free them through
// ExportEntries().ClearAndFreeItems() when nothing else does). The extractor owns the archive,
// not its stream.
//
// Folders: every level of a member's path is a folder entry, as deep as the path goes, found
// by a keyed hash of its parent and name (no archive can aim its names at one bucket). The
// folders that no item names are bounded by the archive's size (FolderBudget, as in the ZIP
// and TAR listings): an item whose path would pass the budget gets no entry; the parent entry
// is marked corrupt, the reason traced and kept in LeftOut(), and OnLeftOutItem tells of it at
// the end of ExtractAll. Time and memory grow with the items' names, not with their depth.
//
// Events: OnExtractEntry (the handler sets the target stream, which stays its own, and answers
// whether to extract), OnSkippedEntry (a folder announced before its first member, or a member
// not extracted because of MinDecompressedSize) and OnExtractEntryFinished. Every folder above
// an extracted or skipped member is announced once, outermost first, before the member. When
// OnExtractEntryFinished runs for a member, ResultOf tells what became of it: a member that
// cannot be extracted (for instance encrypted in a way the library cannot decrypt) reports so,
// never an empty success. A member the archive never reached (its walk broke off before it)
// gets OnExtractEntryFinished at the end of ExtractAll all the same, so that every member is
// accounted for. An item whose name is empty or separators alone ("/") gets no entry and is
// never extracted; ExtractAll tells OnLeftOutItem of each one at its end, with the items the
// folder budget left out.
//
// Passwords: an encrypted archive's password is taken from the process's credential list (the
// first TArchivePasswordCredential), never from an entry's metadata, which is exported in
// clear; it is never logged. SetPasswordSource replaces the source.
class TArchiveExtractor : public TObject {
 public:
  // parent: the archive's entry (not owned); stream: the archive's stream (not owned).
  TArchiveExtractor(TDataEntry* parent, TStream* stream,
                    std::unique_ptr<IDecompressArchive> archive);
  ~TArchiveExtractor() override;
  TArchiveExtractor(const TArchiveExtractor&) = delete;
  TArchiveExtractor& operator=(const TArchiveExtractor&) = delete;

  // Lists the archive and makes the entries. False (count 0) for an archive without items or
  // one that cannot be listed: the parent entry is then marked corrupt with the archive
  // library's reason (Failure(), and the trace), and also encrypted when the archive asked for
  // a password. The name, spelt so, is the one the extractor's callers know.
  bool Intialize(int64_t& count, int64_t& total_unpacked_size);
  // Extracts in one pass; see the events above. An extraction the archive library cannot go
  // on with marks the parent entry as Intialize does.
  void ExtractAll();
  // Why the last Intialize or ExtractAll could not list or extract the archive, as the archive
  // library said it; empty when nothing failed so.
  const std::string& Failure() const { return FFailure; }
  // What the last Intialize met that is no fault of the archive (padding after its end), one
  // text each; traced, the parent entry not marked for it.
  const std::vector<std::string>& Notes() const;

  // What became of entry's item in the extraction (kNotTried for a folder made from a path).
  ArchiveExtractResult ResultOf(const TDataEntry* entry) const;

  uint64_t MinDecompressedSize() const { return FMinDecompressedSize; }
  // 0: extract everything; else only members larger than value.
  void SetMinDecompressedSize(uint64_t value) { FMinDecompressedSize = value; }
  void SetOnSkippedEntry(TOnExtractEntryNotify value) { FOnSkippedEntry = std::move(value); }
  void SetOnExtractEntry(TOnExtractEntry value) { FOnExtractEntry = std::move(value); }
  void SetOnExtractEntryFinished(TOnExtractEntryNotify value) {
    FOnExtractEntryFinished = std::move(value);
  }
  void SetOnLeftOutItem(TOnLeftOutItem value) { FOnLeftOutItem = std::move(value); }
  void SetPasswordSource(ArchivePasswordSource value) { FPasswordSource = std::move(value); }

  bool RequiresPassword() const { return FRequiresPassword; }
  // The items the last Intialize made no entry for because of the folder budget: index and
  // reason.
  const std::vector<std::pair<int32_t, std::string>>& LeftOut() const { return FLeftOut; }
  TDataEntry* Parent() const { return FParent; }
  TListOfEntries& ExportEntries() { return FExportEntries; }
  IDecompressArchive& Archive() { return *FArchive; }

  // The item-index order: by RecordNumber, then moved and deleted entries after the others,
  // then by id. A null entry sorts first.
  static int32_t CompareByItemIndex(const TDataEntry* l, const TDataEntry* r);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Whether members get ZIP data infos.
  virtual bool MakesZipDataInfos() const { return false; }

 private:
  // A folder entry and its level below the archive's entry (1 for the top).
  struct Folder {
    TDataEntry* Entry = nullptr;
    uint32_t Depth = 0;
  };
  // The folder of path, found or made level by level; named: its last level is a folder
  // item's own (not counted against the budget). Nullopt, making nothing, when the folders it
  // lacks would pass the budget (missing: how many).
  std::optional<Folder> FolderLookup(const std::string& path, bool named, int64_t& missing);
  // The folder name under parent; null when there is none.
  TDataEntry* FindFolder(const TDataEntry* parent, std::string_view name) const;
  Folder MakeFolder(const Folder& parent, std::string_view name);
  // Links entry below parent once Intialize has made every entry (deepest first then).
  void Link(TDataEntry* entry, const Folder& parent);
  TDataEntry* EntryOfItem(int32_t index);
  void MakeZipDataInfo(TDataEntry* entry, const ArchiveItemProperties& item);
  bool OnPassword(std::string& password);
  bool OnExtractItem(int32_t index, TStream*& stream);
  void FinishCurrent();
  void AnnounceAncestors(TDataEntry* entry);
  bool IsSaved(const TDataEntry* entry) const;
  void MarkSaved(TDataEntry* entry);
  // The archive library gave up (reason): the parent entry is marked with the reason.
  void CompressionFalse(const std::string& reason);
  // The end of ExtractAll: members the archive never reached are finished, nameless items
  // reported.
  void AccountForTheRest();

  TDataEntry* FParent;
  TListOfEntries FExportEntries;
  std::unique_ptr<TDummyIDEntry> FDummySearchEntry;
  uint64_t FMinDecompressedSize = 0;
  std::unique_ptr<IDecompressArchive> FArchive;
  TStream* FArchiveStream;
  bool FRequiresPassword = false;
  std::string FFailure;
  TDataEntry* FCurrentEntry = nullptr;
  TOnExtractEntryNotify FOnSkippedEntry;
  TOnExtractEntry FOnExtractEntry;
  TOnExtractEntryNotify FOnExtractEntryFinished;
  TOnLeftOutItem FOnLeftOutItem;
  ArchivePasswordSource FPasswordSource;
  // The folders by parent and name, keyed so that no archive can aim its names at a bucket.
  struct FolderKey {
    const TDataEntry* Parent;
    std::string Name;
    bool operator==(const FolderKey& o) const { return Parent == o.Parent && Name == o.Name; }
  };
  struct FolderKeyHash {
    NameHash names;
    size_t operator()(const FolderKey& k) const;
  };
  std::unordered_map<FolderKey, Folder, FolderKeyHash> FFolders;
  FolderBudget FBudget;
  std::vector<std::pair<int32_t, std::string>> FLeftOut;
  std::vector<ChildLink> FLinks;          // while Intialize runs
  std::vector<TDataEntry*> FMadeFolders;  // announced once linked, in the order made
};

// Also gives every ZIP member a data info that reads it in place: a TByteInfo over a stored
// member's data, else a TZipDataInfo over local header and data. The local header must carry
// its signature and all 26 bytes after it; otherwise the member gets no data info. The ZIP
// driver hands one out from its EntryProcessor once RegisterZipArchiveExtractor has run (the
// image-reader registry calls it when it is made).
class TZipArchiveExtractor : public TArchiveExtractor {
 public:
  using TArchiveExtractor::TArchiveExtractor;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  bool MakesZipDataInfos() const override { return true; }
};

// Splits a packed name at its last "/" or "\": the folder part (empty without a separator)
// and the name part.
std::pair<std::string, std::string> SplitPackedName(const std::string& name);

// Makes TZIPDriver::EntryProcessor hand out a TZipArchiveExtractor over the entry's stream,
// which owns a ZIP archive reader over that stream.
void RegisterZipArchiveExtractor();

}  // namespace ds

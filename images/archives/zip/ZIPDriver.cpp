#include "images/archives/zip/ZIPDriver.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/text/FormatSettings.h"
#include "foundation/trace/UDebug.h"
#include "images/archives/ArchiveEntries.h"
#include "images/archives/ArchiveLines.h"
#include "images/archives/NameHash.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/archives/zip/ZipFileList.h"
#include "images/archives/zip/ZipMemberDecoder.h"
#include "images/archives/zip/zipdefs.h"

namespace ds {
namespace {

constexpr uint32_t kZipDriverNumber = 142;
constexpr uint32_t kZipEncryptedDriverNumber = 422;
constexpr uint32_t kZipItemDriverNumber = 421;
constexpr int64_t kFolderAttribute = 0x10;
constexpr const char* kZipLongName = "ZIP Archive";
constexpr const char* kReadingEntriesMessage = "Reading ZIP entries of %s";
constexpr const char* kEncryptedLabel = "Encrypted";
constexpr const char* kTraceSource = "TZIPDriver";

const bool kZipNumbered = [] {
  FileDriverNumbers()[kZipDriverNumber] = &TZIPDriver::StaticClass();
  FileDriverNumbers()[kZipEncryptedDriverNumber] = &TZip_Encrypted_Driver::StaticClass();
  FileDriverNumbers()[kZipItemDriverNumber] = &TZIPItemDriver::StaticClass();
  return true;
}();

struct ZipHooks {
  std::mutex lock;  // guards both members
  std::vector<TFileDriverClass> sub_drivers;
  ZipEntryProcessorFactory entry_processor;
};

ZipHooks& Hooks() {
  static ZipHooks hooks;
  return hooks;
}

bool IsZipSignature(uint32_t sig) {
  return sig == kZipLocalSignature || sig == kZipDescriptorSignature || sig == kZipSpannedSignature;
}

// The first four bytes of the stream as a signature; nullopt when they cannot be read.
std::optional<uint32_t> FirstSignature(TStream& stream) {
  uint8_t head[4];
  if (!stream.ReadExactAt(0, head, 4)) return std::nullopt;
  return ByteReader(head, 4).LE32(0);
}

// The list of the archive: from the central directory, else by the local walk.
bool FillList(TStream& stream, TZipFileList& list, int64_t logical_size, TPAC* progress,
              int32_t max_files, const std::vector<int64_t>& disk_start, bool& zip64) {
  stream.SetPosition(0);
  if (PopulateFromCentralDir(stream, list, logical_size, true, progress, max_files, disk_start,
                             &zip64)) {
    return true;
  }
  int64_t intact = 0;
  int64_t calculated = 0;
  bool corrupted = false;
  stream.SetPosition(0);
  return PopulateZipList(stream, list, intact, calculated, corrupted, progress, max_files, &zip64);
}

// The data info of a member: a plain run for stored, unencrypted data, else a TZipDataInfo
// over local header and data that carries the encryption, so the reader decrypts it (or
// reads nothing), never hands out ciphertext.
std::unique_ptr<TDataInfo> MakeItemInfo(const TZipFileItem& item, TDataInfo* parent) {
  const ZipMember& m = item.Member();
  const int64_t compressed = item.CompressedSize();
  if (compressed < 0 || compressed > INT64_MAX / 2 || item.HeaderOffset() > INT64_MAX / 2) {
    return nullptr;
  }
  const bool encrypted = item.Header().IsEncrypted();
  // Stored data whose two sizes disagree go through the member reader, which hands out no
  // more than the plain size and calls the member broken.
  if (item.CompressionMethod() == kZipMethodStored && !encrypted &&
      compressed == item.UncompressedSize()) {
    auto info = std::make_unique<TByteInfo>(parent);
    if (compressed > 0) info->RunInfo()->Add(item.DataOffset(), compressed);
    return info;
  }
  auto info = std::make_unique<TZipDataInfo>(parent);
  info->RunInfo()->Add(item.HeaderOffset(), compressed + item.HeaderSize());
  info->SetUncompressedSize(static_cast<uint64_t>(item.UncompressedSize()));
  info->SetHeaderSize(static_cast<int32_t>(item.HeaderSize()));
  if (encrypted) {
    info->SetEncryption(m.Encryption == zeNone ? zePKWARE : m.Encryption);
    info->SetMethod(m.Encryption >= zeAES128 ? m.Method : item.CompressionMethod());
  }
  info->SetCrc32(item.CRC(), m.AesVersion != 2);
  return info;
}

// The option text as an integer; 0 for text that is not one.
int32_t OptionInteger(const std::string& text) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int32_t>(v);
  } catch (...) {
    return 0;
  }
}

TPropertyNode* RootOf(std::unique_ptr<TPropertyNode>& a_property_list, std::string_view name,
                      TStream* in_stream, int64_t run_start, int64_t run_length) {
  if (!a_property_list) {
    a_property_list = std::make_unique<TPropertyParent>(name, in_stream);
  } else {
    a_property_list->SetPropName(name);
  }
  if (auto* root = dynamic_cast<TPropertyParent*>(a_property_list.get())) {
    root->PropSourceInfo()->RunInfo()->Add(run_start, run_length);
  }
  return a_property_list.get();
}

}  // namespace

int64_t ZipTreeNodeBudget(int64_t archive_size) {
  const int64_t size = std::max<int64_t>(archive_size, 0);
  return kZipFreeTreeNodes + size / kZipArchiveBytesPerHeader * kZipTreeNodesPerHeader;
}

void RegisterZipSubDriver(TFileDriverClass driver_class) {
  if (driver_class == nullptr) return;
  ZipHooks& hooks = Hooks();
  std::scoped_lock guard(hooks.lock);
  if (std::find(hooks.sub_drivers.begin(), hooks.sub_drivers.end(), driver_class) ==
      hooks.sub_drivers.end()) {
    hooks.sub_drivers.push_back(driver_class);
  }
}

std::vector<TFileDriverClass> ZipSubDriverClasses() {
  ZipHooks& hooks = Hooks();
  std::scoped_lock guard(hooks.lock);
  return hooks.sub_drivers;
}

void SetZipEntryProcessorFactory(ZipEntryProcessorFactory factory) {
  ZipHooks& hooks = Hooks();
  std::scoped_lock guard(hooks.lock);
  hooks.entry_processor = std::move(factory);
}

// --- class descriptors and details

const FileDriverClassInfo& TZIPDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TZIPDriver>(
      "ZIPDriver.TZIPDriver", "TZIPDriver", &TFileDriver::StaticClass());
  return info;
}

const FileDriverClassInfo& TZip64_Driver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TZip64_Driver>(
      "ZIPDriver.TZip64_Driver", "TZip64_Driver", &TZIPDriver::StaticClass());
  return info;
}

const FileDriverClassInfo& TZip_Encrypted_Driver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TZip_Encrypted_Driver>(
      "ZIPDriver.TZip_Encrypted_Driver", "TZip_Encrypted_Driver", &TZIPDriver::StaticClass());
  return info;
}

const FileDriverClassInfo& TZip64_Encrypted_Driver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TZip64_Encrypted_Driver>(
      "ZIPDriver.TZip64_Encrypted_Driver", "TZip64_Encrypted_Driver",
      &TZip64_Driver::StaticClass());
  return info;
}

const FileDriverClassInfo& TZIPItemDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TZIPItemDriver>(
      "ZIPDriver.TZIPItemDriver", "TZIPItemDriver", &TFileDriver::StaticClass());
  return info;
}

const EntryClassInfo& TZipDataEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TZipDataEntry>(
      "ZIPDriver.TZipDataEntry", "TZipDataEntry", &TOSDataEntry::StaticClass());
  return info;
}

void TZipDataEntry::Init() {
  TOSDataEntry::Init();
  SetAttributes(0);
}

TDriverInformation TZIPDriver::Details() {
  TDriverInformation info = TFileDriver::Details();
  info.SetShortDisplayName("Zip");
  info.LongDisplayName = [] { return std::string(kZipLongName); };
  info.ImageNumber = 24;
  info.DriverType = {dtCOMMON, dtARCHIVE};
  info.PreviewType = ptFileList;
  info.FileDriverNumber = kZipDriverNumber;
  info.DataInfoType = {fddtContainer, fddtCompound};
  return info;
}

TDriverInformation TZip64_Driver::Details() {
  TDriverInformation info = TZIPDriver::Details();
  info.SetShortDisplayName("Zip64");
  info.LongDisplayName = [] { return std::string(kZipLongName) + "64"; };
  return info;
}

TDriverInformation TZip_Encrypted_Driver::Details() {
  TDriverInformation info = TZIPDriver::Details();
  info.SetShortDisplayName("Zip (Encrypted)");
  info.LongDisplayName = [] { return std::string(kZipLongName) + " (Encrypted)"; };
  info.FileDriverNumber = kZipEncryptedDriverNumber;
  info.Encrypted = true;
  info.CanBeEncrypted = true;
  return info;
}

TDriverInformation TZip64_Encrypted_Driver::Details() {
  TDriverInformation info = TZip64_Driver::Details();
  info.SetShortDisplayName("Zip64 (Encrypted)");
  info.LongDisplayName = [] { return std::string(kZipLongName) + "64 (Encrypted)"; };
  return info;
}

TDriverInformation TZIPItemDriver::Details() {
  TDriverInformation info = TFileDriver::Details();
  info.SetShortDisplayName("Zip Item");
  info.LongDisplayName = [] { return std::string(kZipLongName); };
  info.ImageNumber = 24;
  info.DriverType = {};
  info.PreviewType = ptNone;
  info.FileDriverNumber = kZipItemDriverNumber;
  return info;
}

TFileExtensionArray TZIPDriver::GetValidExtensions() {
  return {"zip", "zipx", "jar", "afz", "ipa", "ipsw"};
}

// --- detection

TZIPDriver::TZIPDriver() { SetCanHaveChildren(true); }

void TZIPDriver::InitDriver() {
  if (&ClassType() != &StaticClass()) return;  // descendants have no sub-drivers
  for (TFileDriverClass sub : ZipSubDriverClasses()) AddSubDriver(sub);
  AddSubDriver(&TZip_Encrypted_Driver::StaticClass());
}

TFDValidResult TZIPDriver::ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size) {
  if (buffer == nullptr || buffer_size < 4) {
    buffer_size = 4;
    return fdrBufferTooSmall;
  }
  return IsZipSignature(ByteReader(buffer, 4).LE32(0)) ? fdrValid : fdrNotValid;
}

TFileDriverClass TZIPDriver::ValidType() {
  FFileSize = 0;
  TStream* stream = DriverStream();
  if (stream == nullptr) return nullptr;
  const auto sig = FirstSignature(*stream);
  if (!sig || !IsZipSignature(*sig)) return nullptr;
  TFileDriverClass result = &ClassType();
  if (FModes.Contains(dmNoSubDrivers) || !AnySubDriverEnabled()) return result;
  TZipFileList list;
  bool filled = false;
  FIsZip64 = false;
  if (FModes.Contains(dmKnownSize)) {
    filled = PopulateFromCentralDir(*stream, list, stream->Size(), false, nullptr, 0,
                                    FDiskStartPosition, &FIsZip64);
  }
  if (!filled) {
    int64_t intact = 0;
    int64_t calculated = 0;
    stream->SetPosition(0);
    PopulateZipList(*stream, list, intact, calculated, FCorrupted, nullptr, 0, &FIsZip64);
  }
  // Said here, once: the sub-drivers look members up in this list and say nothing of it.
  NoteRefused(list);
  if (FIsZip64) result = &TZip64_Driver::StaticClass();
  if (TFileDriverClass found = SubDrivers()->FindDriver(stream, &list)) return found;
  for (const auto& item : list) {
    if (item->Header().IsEncrypted()) {
      return FIsZip64 ? &TZip64_Encrypted_Driver::StaticClass()
                      : &TZip_Encrypted_Driver::StaticClass();
    }
  }
  return result;
}

std::unique_ptr<TObject> TZIPDriver::EntryProcessor(TDataEntry* a_data_entry,
                                                    TStream* a_data_stream) {
  if (a_data_stream == nullptr) return nullptr;
  const auto sig = FirstSignature(*a_data_stream);
  if (!sig || !IsZipSignature(*sig)) return nullptr;
  ZipEntryProcessorFactory factory;
  {
    ZipHooks& hooks = Hooks();
    std::scoped_lock guard(hooks.lock);
    factory = hooks.entry_processor;
  }
  a_data_stream->SetPosition(0);
  return factory ? factory(a_data_entry, a_data_stream) : nullptr;
}

// --- entries

bool TZIPDriver::ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream,
                              TListOfEntries* out_list, TPAC* progress) {
  if (a_data_entry == nullptr || a_data_stream == nullptr || out_list == nullptr) return false;
  FRefused.clear();
  uint8_t pk[2];
  const bool starts_pk = a_data_stream->ReadExactAt(0, pk, 2) && pk[0] == 'P' && pk[1] == 'K';
  TZipFileList list;
  FIsZip64 = false;
  // An archive with a program in front (self-extracting) lists through its directory.
  bool listed = PopulateFromCentralDir(*a_data_stream, list, a_data_entry->LogicalSize(), true,
                                       progress, 0, FDiskStartPosition, &FIsZip64);
  if (!listed && !starts_pk) return false;
  if (!listed) {
    if (progress != nullptr) {
      progress->Initialize(a_data_entry->LogicalSize(),
                           fmt::sprintf(kReadingEntriesMessage, a_data_entry->EntryName()));
    }
    int64_t intact = 0;
    int64_t calculated = 0;
    a_data_stream->SetPosition(0);
    listed = PopulateZipList(*a_data_stream, list, intact, calculated, FCorrupted, progress, 0,
                             &FIsZip64);
  }
  FRefused = list.Refused();
  NoteNotes(list);
  const int64_t archive_size = a_data_stream->Size();
  TDataInfo* parent_info = a_data_entry->DataInfo();
  // Folders sort first, and a folder before the folders in it: a folder's entry and depth
  // exist before its members'.
  std::vector<ChildLink> links;
  links.reserve(static_cast<size_t>(list.Count()));
  std::unordered_map<const TZipFileItem*, uint32_t> depths;
  std::vector<std::string> unexpandable;
  for (const auto& item : list) {
    auto made = NewEntry<TZipDataEntry>();
    TZipDataEntry* entry = made.get();
    entry->SetRecordLocation(item->HeaderOffset());
    entry->SetLogicalSize(item->UncompressedSize());
    entry->SetPhysicalSize(item->CompressedSize());
    if (item->ModifiedTime() != 0) {
      entry->SetModified(UnixTimeToDateTime(item->ModifiedTime()));
    } else if (const TDateTime t = item->ModifiedDateAsDateTime(); t != 0) {
      entry->SetModified(t);
    }
    if (item->AccessedTime() != 0) entry->SetAccessed(UnixTimeToDateTime(item->AccessedTime()));
    if (item->CreatedTime() != 0) entry->SetCreated(UnixTimeToDateTime(item->CreatedTime()));
    TDataStatuses status{};
    if (item->Header().IsEncrypted()) status.Include(dstEncrypted);
    if (item->IsFolder()) {
      status.Include(dstFolder);
      entry->SetAttributes(kFolderAttribute);
    }
    if (item->IsCorrupt()) status.Include(dstCorrupt);
    // Data that run past the archive's end: the member is listed as its headers say, with
    // the bytes there are, and marked.
    if (!item->IsFolder() && item->HeaderOffset() >= 0) {
      const int64_t held = std::max<int64_t>(0, archive_size - item->DataOffset());
      if (item->CompressedSize() > held) {
        status.Include(dstCorrupt);
        FRefused.push_back(fmt::format(
            "the member \"{}\" at offset {} claims {} bytes of data; the archive holds {} of them",
            item->FullName(), item->HeaderOffset(), item->CompressedSize(), held));
      }
    }
    const bool dot = item->FileName() == ".";
    entry->SetEntryNameUTF8(dot ? std::string_view(kZipDotFolderName) : item->FileName());
    // A corrupt member (no local header where the directory says, or data shared with another
    // member) is listed without data.
    if (item->HeaderOffset() >= 0 && !item->IsCorrupt()) {
      if (auto info = MakeItemInfo(*item, parent_info)) {
        entry->SetDataInfo(info.release());
      } else {
        status.Include(dstCorrupt);
      }
    }
    // Data compressed by a method the member reader lacks read as nothing: said, not left as
    // an empty member.
    if (!item->IsFolder() && !ZipMethodDecodable(item->Member().Method)) {
      status.Include(dstCorrupt);
      const uint16_t method = item->Member().Method;
      const std::string name = ZipMethodName(method);
      unexpandable.push_back(fmt::format(
          "the member \"{}\" at offset {} is compressed by {}, which cannot be expanded here: "
          "none of its {} bytes can be read",
          item->FullName(), item->HeaderOffset(),
          name == std::to_string(method) ? fmt::format("method {}", method)
                                         : fmt::format("{} (method {})", name, method),
          item->UncompressedSize()));
    }
    entry->SetStatus(status);
    const TZipFileItem* folder = item->Parent();
    const bool in_folder = folder != nullptr && folder->Data() != nullptr;
    uint32_t depth = 0;
    if (in_folder) {
      const auto it = depths.find(folder);
      depth = it != depths.end() ? it->second + 1 : 1;
    }
    if (item->IsFolder()) depths.emplace(item.get(), depth);
    item->SetData(entry);
    out_list->Add(made.release());
    links.push_back({entry, in_folder ? folder->Data() : a_data_entry, depth});
  }
  AttachChildren(links, nullptr);
  out_list->ApplyTZBiases(progress);
  MarkArchiveFaults(a_data_entry, FRefused, kTraceSource);
  // The archive itself is sound: only the members are marked.
  MarkArchiveFaults(nullptr, unexpandable, kTraceSource);
  FRefused.insert(FRefused.end(), unexpandable.begin(), unexpandable.end());
  return listed;
}

// --- metadata lists

namespace {

// The text the lines may hold with every folder's full path on a line of its own: 16 MiB, and
// 4 bytes for every byte of the archive (a member's line is its name and some 60 bytes of
// fields, which its records in the archive outweigh).
constexpr int64_t kFreeLineBytes = int64_t{16} << 20;
constexpr int64_t kLineBytesPerArchiveByte = 4;
// The fields of a line besides its name, at most.
constexpr int64_t kLineFieldBytes = 64;

// A folder that no member names: made for the paths of the items below it.
bool IsImpliedFolder(const TZipFileItem& item) {
  return item.IsFolder() && item.HeaderOffset() < 0;
}

// The folders that no member names whose one child is another such folder: the path of that
// child's line (or of the line of the folder its chain ends in) starts with theirs.
std::unordered_set<const TZipFileItem*> FoldersInChains(const TZipFileList& list) {
  struct Children {
    int64_t count = 0;
    bool named = false;  // one of them is a member's item
  };
  std::unordered_map<const TZipFileItem*, Children> children;
  for (const auto& item : list) {
    if (item->Parent() == nullptr) continue;
    Children& c = children[item->Parent()];
    ++c.count;
    if (!IsImpliedFolder(*item)) c.named = true;
  }
  std::unordered_set<const TZipFileItem*> chained;
  for (const auto& [folder, c] : children) {
    if (IsImpliedFolder(*folder) && c.count == 1 && !c.named) chained.insert(folder);
  }
  return chained;
}

// Notes as one text.
std::string JoinedNotes(const std::vector<std::string>& notes) {
  std::string text;
  for (const std::string& note : notes) text += (text.empty() ? "" : "; ") + note;
  return text;
}

// One line per item: its full name (folders ending in "/" when folder_slash), its date and its
// two sizes. Lines whose text would pass what the archive's size allows (kFreeLineBytes, and
// kLineBytesPerArchiveByte per byte) leave out the folders that no member names whose one
// child is another such folder: a member D levels deep costs two lines, not D lines of up to
// D levels each. Every folder left out is the start of the path of a line after it, so the
// lines then hold at most a few bytes for every byte of the archive.
void AddItemLines(const TZipFileList& list, ArchiveLines& lines, bool folder_slash,
                  int64_t archive_size) {
  int64_t text = 0;
  for (const auto& item : list) {
    text += static_cast<int64_t>(item->FullName().size()) + kLineFieldBytes;
  }
  const int64_t allowed =
      kFreeLineBytes + std::min(archive_size, INT64_MAX / 8) * kLineBytesPerArchiveByte;
  std::unordered_set<const TZipFileItem*> chained;
  if (text > allowed) {
    chained = FoldersInChains(list);
    Debugger().SendEvent(
        kTraceSource,
        fmt::format("the lines leave out {} folders that no member names: each is the start of the "
                    "path of a line after it, and lines of their own would take {} bytes, past "
                    "the {} that an archive of {} bytes may have",
                    chained.size(), text, allowed, archive_size));
  }
  lines.Lines.reserve(static_cast<size_t>(list.Count()) - chained.size());
  for (const auto& item : list) {
    if (chained.contains(item.get())) continue;
    const std::string_view slash = folder_slash && item->IsFolder() ? "/" : "";
    lines.Lines.push_back(fmt::format("{}{}\v{}\v{}\v{}", item->FullName(), slash,
                                      item->ModifiedDateAsString(), item->UncompressedSize(),
                                      item->CompressedSize()));
  }
}

}  // namespace

bool TZIPDriver::ProcessFile(TProcessMetaDataList* process_meta_data_list) {
  ResetFile();
  if (process_meta_data_list == nullptr || DriverStream() == nullptr) return false;
  auto lines = std::make_unique<ArchiveLines>();
  ArchiveLines* out = lines.get();
  process_meta_data_list->PutObj(lines.release(), true);
  TZipFileList list;
  DriverStream()->SetPosition(0);
  PopulateZipList(*DriverStream(), list, FIntactSize, FFileSize, FCorrupted, nullptr, 0, &FIsZip64);
  NoteRefused(list);
  SetSkippable(!FCorrupted);
  process_meta_data_list->Add("Files", list.Count());
  if (!list.Comment().empty()) process_meta_data_list->Add("Comments", list.Comment());
  if (!FNotes.empty()) process_meta_data_list->Add("Notes", JoinedNotes(FNotes));
  AddItemLines(list, *out, false, DriverStream()->Size());
  return list.Count() > 0;
}

bool TZIPDriver::PreviewFile(TProcessMetaDataList* process_meta_data_list) {
  ResetFile();
  if (process_meta_data_list == nullptr || DriverStream() == nullptr) return false;
  auto lines = std::make_unique<ArchiveLines>();
  ArchiveLines* out = lines.get();
  process_meta_data_list->PutObj(lines.release(), true);
  TZipFileList list;
  TStream& stream = *DriverStream();
  stream.SetPosition(0);
  if (!PopulateFromCentralDir(stream, list, stream.Size(), true, nullptr, kZipPreviewMaxFiles,
                              FDiskStartPosition, &FIsZip64)) {
    int64_t intact = 0;
    int64_t calculated = 0;
    stream.SetPosition(0);
    PopulateZipList(stream, list, intact, calculated, FCorrupted, nullptr, kZipPreviewMaxFiles,
                    &FIsZip64);
  }
  NoteRefused(list);
  // The preview's own cap leaves members out: said as a fault of the listing.
  if (!list.Capped().empty()) {
    FRefused.push_back(list.Capped());
    FCorrupted = true;
    MarkArchiveFaults(nullptr, {list.Capped()}, kTraceSource);
  }
  if (!FNotes.empty()) process_meta_data_list->Add("Notes", JoinedNotes(FNotes));
  AddItemLines(list, *out, true, stream.Size());
  return list.Count() > 0;
}

void TZIPDriver::NoteRefused(const TZipFileList& list) {
  FRefused = list.Refused();
  if (!FRefused.empty()) FCorrupted = true;
  MarkArchiveFaults(nullptr, FRefused, kTraceSource);
  NoteNotes(list);
}

void TZIPDriver::NoteNotes(const TZipFileList& list) {
  FNotes = list.Notes();
  for (const std::string& note : FNotes) Debugger().SendEvent(kTraceSource, note);
}

// --- property trees

bool TZIPDriver::ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                   TStream* in_stream, int64_t record_location,
                                   std::unique_ptr<TPropertyNode>& a_property_list) {
  if (an_entry_class == nullptr || in_stream == nullptr) return false;
  TPropertyNode* root = RootOf(a_property_list, "ZIP Data", in_stream, 0, in_stream->Size());
  const std::string option = root->GetOption(kZipMaxOption);
  int32_t max_files = OptionInteger(option);
  if (max_files > 1) --max_files;
  const int64_t logical = an_entry != nullptr ? an_entry->LogicalSize() : in_stream->Size();
  TZipFileList list;
  bool zip64 = false;
  FillList(*in_stream, list, logical, nullptr, max_files, {0}, zip64);
  MarkArchiveFaults(an_entry, list.Refused(), kTraceSource);
  // Members the tree's option leaves out are said and mark the entry, as every listing that is
  // not the whole archive does: its "Files" counts fewer than the archive holds.
  if (!list.Capped().empty()) {
    MarkArchiveFaults(
        an_entry,
        {fmt::format("{} (the option {} is \"{}\")", list.Capped(), kZipMaxOption, option)},
        kTraceSource);
  }
  std::vector<uint8_t> name;
  // The names come from the local headers, which the directory's members may share (or which
  // may overlap): together they are shown up to as many bytes as the archive holds.
  int64_t name_budget = in_stream->Size();
  int64_t names_not_shown = 0;
  // A local header that several directory records name is shown once; the headers shown take
  // at most the nodes an archive of this size holds when each has its own records.
  const int64_t node_budget = ZipTreeNodeBudget(in_stream->Size());
  int64_t nodes = 0;
  int64_t headers_shown = 0;
  int64_t shared = 0;
  int64_t past_budget = 0;
  std::unordered_set<int64_t, OffsetHash> shown;
  for (const auto& item : list) {
    if (item->HeaderOffset() == -1) continue;
    const TZIPFileHeader& h = item->Header();
    const int64_t at = item->HeaderOffset();
    if (shown.contains(at)) {
      ++shared;
      continue;
    }
    if (nodes + kZipTreeNodesPerHeader > node_budget) {
      ++past_budget;
      continue;
    }
    shown.insert(at);
    nodes += kZipTreeNodesPerHeader;
    ++headers_shown;
    TPropertyNode* node =
        root->AddChildListProperty(fmt::format("ZIP File Header ID {:08X}", kZipLocalSignature), at,
                                   static_cast<int32_t>(item->HeaderSize()));
    node->AddNodeProperty("Header", kZipLocalSignature, "PK0304", at, 4, false, 0);
    node->AddNodeProperty("Version", h.VersionNeeded, "", at + 4, 2, false, 0);
    if (h.IsEncrypted()) {
      TPropertyNode* flag =
          node->AddDetailedChildlistProperty("General Flag", h.Flags, "", at + 6, 2, false);
      flag->AddNodeProperty(kEncryptedLabel, true, "", 0, -1, false, 0);
    } else {
      node->AddNodeProperty("General Flag", h.Flags, "", at + 6, 2, false, 0);
    }
    node->AddNodeProperty("Compression Method", h.Method, "", at + 8, 2, false, 0);
    node->AddNodeProperty("File Date", (uint32_t{h.FileDate} << 16) | h.FileTime,
                          item->ModifiedDateAsString(), at + 10, 4, false, 0);
    node->AddNodeProperty("CRC 32", h.Crc32, "", at + 14, 4, false, 0);
    node->AddNodeProperty("Compressed Size", h.CompressedSize, "", at + 18, 4, false, 0);
    node->AddNodeProperty("Uncompressed Size", h.UncompressedSize, "", at + 22, 4, false, 0);
    node->AddNodeProperty("Filename Length", h.NameLength, "", at + 26, 2, false, 0);
    node->AddNodeProperty("Extra Field Length", h.ExtraLength, "", at + 28, 2, false, 0);
    if (h.NameLength > name_budget) {
      ++names_not_shown;
    } else if (h.NameLength >= 1) {
      name_budget -= h.NameLength;
      name.resize(h.NameLength);
      if (in_stream->ReadExactAt(at + 30, name.data(), h.NameLength)) {
        const std::string text =
            DecodeZipName(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()),
                          (h.Flags & kZipFlagUtf8) != 0);
        node->AddNodeProperty("Filename", text, "", at + 30, h.NameLength, false, 0);
      }
    }
  }
  if (shared > 0) {
    MarkArchiveFaults(an_entry,
                      {fmt::format("{} directory records name local headers that other records "
                                   "name already: each of those headers is shown once",
                                   shared)},
                      kTraceSource);
  }
  if (past_budget > 0) {
    MarkArchiveFaults(
        an_entry,
        {fmt::format(
            "the local headers of {} members are not shown: the {} shown take the {} "
            "nodes that a tree of an archive of {} bytes may have ({} and {} per {} bytes)",
            past_budget, headers_shown, node_budget, in_stream->Size(), kZipFreeTreeNodes,
            kZipTreeNodesPerHeader, kZipArchiveBytesPerHeader)},
        kTraceSource);
  }
  if (names_not_shown > 0) {
    MarkArchiveFaults(an_entry,
                      {fmt::format("the file names of {} local headers are not shown: the names "
                                   "shown already take the {} bytes the archive holds (its "
                                   "members share or overlap local headers)",
                                   names_not_shown, in_stream->Size())},
                      kTraceSource);
  }
  if (list.EndOfCentralHeaderOffset() > 0) {
    const int64_t at = list.EndOfCentralHeaderOffset();
    TPropertyNode* node = root->AddChildListProperty(
        fmt::format("ZIP Central Header ID {:08X}", kZipEndSignature), at, 22);
    if (!list.Comment().empty()) {
      node->AddNodeProperty("Comments", list.Comment(), "", at + 22,
                            list.EndOfCentralHeader().CommentLength, false, 0);
    }
  }
  root->AddNodeProperty("Files", list.Count(), "", 0, -1, false, 0);
  root->AddNodeProperty("Number Items", list.Count(), "", 0, -1, false, 0);
  if (!list.Notes().empty()) {
    for (const std::string& note : list.Notes()) Debugger().SendEvent(kTraceSource, note);
    root->AddNodeProperty("Notes", JoinedNotes(list.Notes()), "", 0, -1, false, 0);
  }
  (void)record_location;
  return list.Count() > 0;
}

bool TZIPItemDriver::ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                       TStream* in_stream, int64_t record_location,
                                       std::unique_ptr<TPropertyNode>& a_property_list) {
  (void)an_entry;
  if (an_entry_class == nullptr || in_stream == nullptr || record_location < 0) return false;
  uint8_t fixed[30];
  if (!in_stream->ReadExactAt(record_location, fixed, 30)) return false;
  if (ByteReader(fixed, 30).LE32(0) != kZipLocalSignature) return false;
  const TZIPFileHeader h = *DecodeZipFileHeader(std::span(fixed).subspan(4));
  TPropertyNode* root =
      RootOf(a_property_list, "ZIP Item", in_stream, record_location, h.DataOffset());
  const int64_t at = record_location;
  root->AddNodeProperty("PK ID", kZipLocalSignature, "PK Local Header", at, 4, false, 0);
  root->AddNodeProperty("Version", h.VersionNeeded, "", at + 4, 2, false, 0);
  root->AddNodeProperty("General purpose flag", h.Flags, "", at + 6, 2, false, 0);
  root->AddNodeProperty("Compression method", h.Method, "", at + 8, 2, false, 0);
  const TDateTime date = h.GetDateTime();
  root->AddNodeProperty("File date", (uint32_t{h.FileDate} << 16) | h.FileTime,
                        date > 0 ? FormatDateTime("c", date) : std::string(), at + 10, 4, false, 0);
  root->AddNodeProperty("CRC", h.Crc32, "", at + 14, 4, false, 0);
  root->AddNodeProperty("Compressed size", h.CompressedSize, "", at + 18, 4, false, 0);
  root->AddNodeProperty("Uncompressed size", h.UncompressedSize, "", at + 22, 4, false, 0);
  root->AddNodeProperty("Filename length", h.NameLength, "", at + 26, 2, false, 0);
  root->AddNodeProperty("Extrafield length", h.ExtraLength, "", at + 28, 2, false, 0);
  if (h.NameLength >= 1) {
    std::string name(h.NameLength, '\0');
    const bool whole = in_stream->ReadExactAt(at + 30, name.data(), h.NameLength);
    root->AddNodeProperty("Filename", DecodeZipName(name, whole && (h.Flags & kZipFlagUtf8) != 0),
                          "", at + 30, h.NameLength, false, 0);
    if (whole && h.ExtraLength != 0) {
      root->AddNodeProperty("Extrafield", Variant(), "", at + 30 + h.NameLength, h.ExtraLength,
                            false, 0);
    }
  }
  return true;
}

}  // namespace ds

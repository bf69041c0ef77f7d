#include "images/archives/zip/ZipFileList.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/text/FormatSettings.h"
#include "foundation/text/Text.h"
#include "images/archives/NameHash.h"

namespace ds {
namespace {

// Progress texts.
constexpr const char* kLinkingFoldersMessage = "Linking ZIP folders";
constexpr const char* kReadingDirectoryMessage = "Reading the ZIP directory";

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Equal names; two views of the same bytes (a folder made from its member's name) without
// comparing them.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}

bool Running(TPAC* progress) { return progress == nullptr || progress->IsRunning(); }

// Gives a member name that the list already holds for another member (the same name, or one
// differing only in case) a suffix, " (2)", " (3)", ..., before its extension, so every member
// keeps an item and its own bytes. Folders named twice stay one item: they hold no bytes.
class UniqueZipNames {
 public:
  std::string Take(TZipFileList& list, const std::string& name) {
    if (list.FindFile(name) == nullptr) return name;
    // Counted per name without case, so many repeats of one name cost one lookup each.
    std::string key = name;
    for (char& c : key) c = FoldAscii(c);
    int64_t& n = FNext[key];
    if (n < 2) n = 2;
    for (;; ++n) {
      std::string candidate = ZipSuffixedName(name, n);
      if (list.FindFile(candidate) == nullptr) {
        ++n;
        return candidate;
      }
    }
  }

 private:
  // Keyed like the list's index: repeated names cannot be aimed at one bucket either.
  std::unordered_map<std::string, int64_t, NameHash> FNext;
};

// The item of a member name: a trailing separator makes a folder; a file name already taken
// by another member gets a suffix.
TZipFileItem* ItemOf(TZipFileList& list, UniqueZipNames& names, const std::string& name) {
  if (!name.empty() && IsSeparator(name.back())) {
    return list.FindFolder(std::string_view(name).substr(0, name.size() - 1), true);
  }
  return list.FindFile(names.Take(list, name), true);
}

uint32_t UnixTime(const std::optional<int64_t>& t) { return t ? static_cast<uint32_t>(*t) : 0u; }

// The local header a central record stands for, as the list keeps it: 32-bit sizes saturate.
TZIPFileHeader HeaderOfMember(const ZipMember& m) {
  return TZIPFileHeader{
      .VersionNeeded = m.VersionNeeded,
      .Flags = m.Flags,
      .Method = static_cast<uint16_t>(m.HeaderMethod & 0x7F),
      .FileTime = m.FileTime,
      .FileDate = m.FileDate,
      .Crc32 = m.Crc32,
      .CompressedSize =
          m.CompressedSize > 0xFFFFFFFE ? 0xFFFFFFFF : static_cast<uint32_t>(m.CompressedSize),
      .UncompressedSize =
          m.UncompressedSize > 0xFFFFFFFE ? 0xFFFFFFFF : static_cast<uint32_t>(m.UncompressedSize),
      .NameLength = m.NameLength,
      .ExtraLength = m.ExtraLength};
}

// The offset of a member's local header in the stream; -1 when its part is missing.
int64_t LocalHeaderOffset(const ZipMember& m, const ZipDiskStart& starts) {
  const std::optional<int64_t> base =
      starts ? starts(m.Disk) : (m.Disk == 0 ? std::optional<int64_t>(0) : std::nullopt);
  if (base && m.LocalHeaderOffset <= static_cast<uint64_t>(INT64_MAX - *base)) {
    return *base + static_cast<int64_t>(m.LocalHeaderOffset);
  }
  return -1;
}

// What a member's local header adds to its directory record: its name and extra lengths,
// the AES field's values and the time stamps of its extra field.
struct LocalHeaderFacts {
  bool Found = false;  // a local header is where the directory says
  uint16_t NameLength = 0;
  uint16_t ExtraLength = 0;
  bool ExtraRead = false;
  ZipMember Extra;  // the values the extra field gave (Encryption, Method, AesVersion, times)
};

LocalHeaderFacts ReadLocalFacts(TStream& stream, int64_t offset, const ZipMember& m,
                                std::vector<uint8_t>& local) {
  LocalHeaderFacts facts;
  uint8_t fixed[30];
  if (!stream.ReadExactAt(offset, fixed, sizeof fixed) ||
      ByteReader(fixed, 30).LE32(0) != kZipLocalSignature) {
    return facts;
  }
  facts.Found = true;
  const auto lh = DecodeZipFileHeader(std::span(fixed).subspan(4));
  facts.NameLength = lh->NameLength;
  facts.ExtraLength = lh->ExtraLength;
  local.resize(size_t{lh->NameLength} + lh->ExtraLength);
  if (!stream.ReadExactAt(offset + 30, local.data(), local.size())) return facts;
  facts.ExtraRead = true;
  facts.Extra.Method = m.Method;
  ApplyZipExtraFields(std::span<const uint8_t>(local).subspan(lh->NameLength), facts.Extra, false,
                      false);
  return facts;
}

// The local header at offset applied to member m and its item. A header that several records
// name is read once: facts_at keeps what each header read gave.
void ReadLocalExtras(TStream& stream, int64_t offset, ZipMember& m, TZipFileItem& item,
                     std::vector<uint8_t>& local,
                     std::unordered_map<int64_t, LocalHeaderFacts, OffsetHash>& facts_at) {
  auto it = facts_at.find(offset);
  if (it == facts_at.end()) {
    it = facts_at.emplace(offset, ReadLocalFacts(stream, offset, m, local)).first;
  }
  const LocalHeaderFacts& facts = it->second;
  if (!facts.Found) {
    item.SetIsCorrupt(true);  // no local header where the directory says
    return;
  }
  TZIPFileHeader& h = item.Header();
  h.NameLength = facts.NameLength;
  h.ExtraLength = facts.ExtraLength;
  if (!facts.ExtraRead) return;
  const ZipMember& extra_values = facts.Extra;
  if (extra_values.Encryption >= zeAES128) {
    m.Encryption = extra_values.Encryption;
    m.Method = extra_values.Method;
    m.AesVersion = extra_values.AesVersion;
    item.SetEncryptionMethod(m.Encryption - 1);
  }
  // The local field, when it has times, holds all of them (the central one often only the
  // modification time).
  if (extra_values.UnixMTime || extra_values.UnixATime || extra_values.UnixCTime) {
    item.SetTimes(UnixTime(extra_values.UnixMTime), UnixTime(extra_values.UnixATime),
                  UnixTime(extra_values.UnixCTime));
  }
}

}  // namespace

TZipFileItem::TZipFileItem(std::string_view full_name) {
  if (!full_name.empty() && IsSeparator(full_name.back())) {
    full_name.remove_suffix(1);
    FIsFolder = true;
  }
  FOwnName = std::string(full_name);
  SetName(FOwnName);
}

TZipFileItem::TZipFileItem(std::string_view full_name, SharedName) : FIsFolder(true) {
  SetName(full_name);
}

void TZipFileItem::SetName(std::string_view full_name) {
  FFullName = full_name;
  FCut = FFullName.find_last_of("/\\");
}

int64_t TZipFileItem::CompressedSize() const {
  return FCompressedSize > 0 ? FCompressedSize : int64_t{FHeader.CompressedSize};
}

int64_t TZipFileItem::UncompressedSize() const {
  return FUnCompressedSize > 0 ? FUnCompressedSize : int64_t{FHeader.UncompressedSize};
}

TDateTime TZipFileItem::ModifiedDateAsDateTime() const {
  if (FHeader.FileDate == 0 && FHeader.FileTime == 0) return 0;
  return FHeader.GetDateTime();
}

std::string TZipFileItem::ModifiedDateAsString() const {
  const TDateTime t = ModifiedDateAsDateTime();
  return t > 0 ? FormatDateTime("c", t) : std::string();
}

int CompareZipNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // Two views of one name (a folder and its descendant made from the same member name): the
  // shorter is the start of the longer.
  if (a.data() == b.data()) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  // Equal bytes are equal folded: a common start is passed a block at a time (the names of a
  // deep path share all but their last level with their neighbours in the list).
  constexpr size_t kBlock = 64;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  for (; i < n; ++i) {
    const auto x = static_cast<uint8_t>(FoldAscii(a[i]));
    const auto y = static_cast<uint8_t>(FoldAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string CleanZipComment(std::string_view comment) {
  std::string out;
  out.reserve(comment.size());
  for (const char c : comment) {
    if (c == '\n') continue;
    out.push_back(c == '\r' || c == '\t' ? ' ' : c);
  }
  const auto blank = [](char c) { return static_cast<uint8_t>(c) <= 32; };
  size_t first = 0;
  while (first < out.size() && blank(out[first])) ++first;
  size_t last = out.size();
  while (last > first && blank(out[last - 1])) --last;
  return out.substr(first, last - first);
}

TZipFileList::TZipFileList() { FList.reserve(128); }

TZipFileList::~TZipFileList() = default;

const ClassInfo& TZipFileList::StaticClass() {
  static const ClassInfo info{"ZipDrv.TZipFileList", "TZipFileList", &TObject::StaticClass(),
                              nullptr};
  return info;
}

void TZipFileList::Clear() {
  FIndex.clear();
  FList.clear();
  FBudget = FolderBudget();
  FRefused.clear();
  FNotes.clear();
  FCapped.clear();
  FSorted = true;
  FCentralHeader = {};
  FCentralHeaderOffset = 0;
  FEndOfCentralHeader = {};
  FEndOfCentralHeader64 = {};
  FEndOfCentralHeaderOffset = 0;
  FComment.clear();
}

namespace {

// The list's order: folders before files; then by name without ASCII case.
bool SortsBefore(bool folder, std::string_view name, bool other_folder,
                 std::string_view other_name) {
  if (folder != other_folder) return folder;
  return CompareZipNames(name, other_name) < 0;
}

}  // namespace

bool TZipFileList::KeyEqual::operator()(const Key& a, const Key& b) const {
  return a.Folder == b.Folder && a.Hash == b.Hash && a.Name.size() == b.Name.size() &&
         CompareZipNames(a.Name, b.Name) == 0;
}

void TZipFileList::Sort() const {
  if (FSorted) return;
  std::sort(FList.begin(), FList.end(),
            [](const std::unique_ptr<TZipFileItem>& a, const std::unique_ptr<TZipFileItem>& b) {
              return SortsBefore(a->IsFolder(), a->FullName(), b->IsFolder(), b->FullName());
            });
  FSorted = true;
}

TZipFileItem* TZipFileList::Add(std::unique_ptr<TZipFileItem> item, uint64_t hash) {
  TZipFileItem* made = item.get();
  FIndex.emplace(Key{made->FullName(), hash, made->IsFolder()}, made);
  // Added in order (a listing in name order), the list needs no sorting.
  if (FSorted && !FList.empty()) {
    const TZipFileItem& last = *FList.back();
    FSorted = SortsBefore(last.IsFolder(), last.FullName(), made->IsFolder(), made->FullName());
  }
  FList.push_back(std::move(item));
  return made;
}

TZipFileItem* TZipFileList::Find(std::string_view name, bool folder, bool create) {
  // Items are named without one trailing separator; so is the key, or it would never match.
  // The item made from name is named as the key ("a//" makes "a/").
  std::string_view key = name;
  if (!key.empty() && IsSeparator(key.back())) key.remove_suffix(1);
  // The hash of every start of the key, in one pass: the ancestors' keys are starts of it.
  FPrefixHashes.resize(key.size() + 1);
  uint64_t h = FHasher.Empty();  // over the folded bytes
  FPrefixHashes[0] = h;
  for (size_t i = 0; i < key.size(); ++i) {
    h = FHasher.Next(h, FoldAscii(key[i]));
    FPrefixHashes[i + 1] = h;
  }
  if (const auto it = FIndex.find(Key{key, h, folder}); it != FIndex.end()) return it->second;
  if (!create) return nullptr;
  // The ancestors the name lacks, counted first: refused when they would pass the budget.
  int64_t missing = 0;
  for (std::string_view rest = key;;) {
    const size_t cut = rest.find_last_of("/\\");
    if (cut == std::string_view::npos || cut == 0) break;  // no folder above
    std::string_view dir = rest.substr(0, cut);
    if (IsSeparator(dir.back())) dir.remove_suffix(1);
    if (FIndex.find(Key{dir, FPrefixHashes[dir.size()], true}) != FIndex.end()) break;
    ++missing;
    rest = dir;
  }
  if (!FBudget.Take(missing)) {
    FMissingFolders = missing;
    return nullptr;
  }
  auto item = std::make_unique<TZipFileItem>(name);
  item->SetIsFolder(folder);
  TZipFileItem* made = Add(std::move(item), h);
  // Missing ancestors are created upwards, in a loop (a hostile name of thousands of levels
  // must not recurse as deep), each a view of the start of the new item's name.
  const std::string_view whole = made->FullName();
  TZipFileItem* child = made;
  while (!child->DirName().empty()) {
    std::string_view dir = child->DirName();
    if (IsSeparator(dir.back())) dir.remove_suffix(1);
    const uint64_t dir_hash = FPrefixHashes[dir.size()];
    if (const auto it = FIndex.find(Key{dir, dir_hash, true}); it != FIndex.end()) {
      child->SetParent(it->second);
      break;
    }
    TZipFileItem* parent = Add(std::unique_ptr<TZipFileItem>(new TZipFileItem(
                                   whole.substr(0, dir.size()), TZipFileItem::SharedName{})),
                               dir_hash);
    child->SetParent(parent);
    child = parent;
  }
  return made;
}

TZipFileItem* TZipFileList::FindFolder(std::string_view file_name, bool create) {
  return Find(file_name, true, create);
}

TZipFileItem* TZipFileList::FindFile(std::string_view file_name, bool create) {
  return Find(file_name, false, create);
}

TZipFileItem* TZipFileList::FindFirstFile(const std::vector<std::string>& file_names) const {
  Sort();
  for (const auto& item : FList) {
    for (const std::string& name : file_names) {
      if (CompareZipNames(item->FileName(), name) == 0) return item.get();
    }
  }
  return nullptr;
}

void TZipFileList::LinkFolders(TPAC* progress) {
  if (progress != nullptr) progress->Initialize(Count(), kLinkingFoldersMessage);
  // The items there are now: FindFolder may add folders while the walk goes on.
  const size_t count = FList.size();
  TZipFileItem* last_folder = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (!Running(progress)) break;
    if (progress != nullptr) progress->IncCurrentProgress(1);
    TZipFileItem* item = FList[i].get();
    const std::string_view dir = item->DirName();
    if (dir.empty()) {
      item->SetParent(nullptr);
      continue;
    }
    if (item->Parent() != nullptr && SameName(item->Parent()->FullName(), dir)) continue;
    if (last_folder == nullptr || !SameName(last_folder->FullName(), dir)) {
      last_folder = FindFolder(dir, true);
    }
    item->SetParent(last_folder);
  }
}

bool PopulateZipList(TStream& stream, TZipFileList& list, int64_t& intact_size,
                     int64_t& calculated_size, bool& corrupted, TPAC* progress, int32_t max_files,
                     bool* is_zip64) {
  list.Clear();
  list.FBudget = FolderBudget(stream.Size());
  bool zip64 = false;
  UniqueZipNames names;
  int64_t members = 0;
  bool capped = false;
  const auto go_on = [&] {
    capped = max_files > 0 && list.Count() > max_files;
    return !capped;
  };
  const ZipLocalWalkEnd end =
      WalkZipLocal(stream, ZipLocalWalkOptions{.Progress = progress}, [&](ZipLocalRecord&& record) {
        ++members;
        const TZIPFileHeader& h = record.Header;
        ZipMember& m = record.Member;
        const bool member64 =
            m.Zip64 && (h.CompressedSize == 0xFFFFFFFF || h.UncompressedSize == 0xFFFFFFFF ||
                        (h.Flags & kZipFlagDescriptor) != 0);
        if (member64) zip64 = true;
        TZipFileItem* item = ItemOf(list, names, m.Name);
        if (item == nullptr) {
          list.FRefused.push_back(list.FBudget.Refusal(record.Offset, list.FMissingFolders));
          return go_on();
        }
        item->Header() = h;
        item->SetHeaderOffset(record.Offset);
        item->SetSizes(static_cast<int64_t>(std::min<uint64_t>(m.CompressedSize, INT64_MAX)),
                       static_cast<int64_t>(std::min<uint64_t>(m.UncompressedSize, INT64_MAX)));
        // The walk takes the DOS date.
        m.UnixMTime.reset();
        m.UnixATime.reset();
        m.UnixCTime.reset();
        if (m.Encryption >= zeAES128) item->SetEncryptionMethod(m.Encryption - 1);
        item->Member() = std::move(m);
        return go_on();
      });
  intact_size = end.IntactSize;
  calculated_size = end.CalculatedSize;
  corrupted = end.Corrupted;
  // What follows the record the walk stopped at is not listed: said, as for a refused member.
  if (end.StoppedAt >= 0) {
    list.FRefused.push_back(
        fmt::format("the listing stops at offset {}: {} (members read before it: {})",
                    end.StoppedAt, end.Stop, members));
  }
  if (end.CentralHeader) {
    list.FCentralHeaderOffset = end.CentralHeaderOffset;
    list.FCentralHeader = *end.CentralHeader;
  }
  // What the cap leaves unread: anything but the central directory or the end record after
  // the last member read (more members, or whatever fault the walk would have met there).
  uint8_t next[4];
  const bool directory_next = stream.ReadExactAt(end.CalculatedSize, next, 4) &&
                              (ByteReader(next, 4).LE32(0) == kZipCentralSignature ||
                               ByteReader(next, 4).LE32(0) == kZipEndSignature);
  if (capped && !directory_next) {
    list.FCapped = fmt::format(
        "the listing stops at offset {} after {} members: it lists at most {} items, {}",
        end.CalculatedSize, members, max_files,
        end.CalculatedSize < stream.Size()
            ? "and the records from there on are not read"
            : "and the archive ends there, before its central directory");
  }
  if (end.EndRecord) {
    list.FEndOfCentralHeaderOffset = end.EndRecordOffset;
    list.FEndOfCentralHeader = *end.EndRecord;
    if (!end.Comment.empty()) list.FComment = CleanZipComment(DecodeZipName(end.Comment, true));
    if (auto after = ZipAfterEndRecord(stream, end.EndRecordOffset)) {
      (after->Damage ? list.FRefused : list.FNotes).push_back(std::move(after->Text));
    }
  } else if (end.EndRecordOffset > 0) {
    list.FRefused.push_back(fmt::format(
        "the end record at offset {} is cut short by the end of the archive", end.EndRecordOffset));
  }
  if (is_zip64 != nullptr) *is_zip64 = zip64;
  if (list.Count() == 0) return false;
  list.LinkFolders(progress);
  return true;
}

bool PopulateFromCentralDir(TStream& stream, TZipFileList& list, int64_t logical_size,
                            bool read_extra_fields, TPAC* progress, int32_t max_files,
                            const std::vector<int64_t>& disk_start, bool* is_zip64) {
  list.Clear();
  list.FBudget = FolderBudget(stream.Size());
  if (is_zip64 != nullptr) *is_zip64 = false;
  ZipDiskStart starts;
  if (disk_start.size() > 1) {
    starts = [&disk_start](uint32_t disk) -> std::optional<int64_t> {
      if (disk >= disk_start.size() || disk_start[disk] < 0) return std::nullopt;
      return disk_start[disk];
    };
  }
  auto dir = ReadZipCentralDirectory(stream, starts);
  if (!dir || dir->Members.empty()) return false;
  list.FEndOfCentralHeaderOffset = dir->EndRecordOffset;
  uint8_t end[18];
  if (dir->EndRecordOffset >= 0 && stream.ReadExactAt(dir->EndRecordOffset + 4, end, 18)) {
    list.FEndOfCentralHeader = *DecodeEndOfCentralHeader(end);
    if (auto after = ZipAfterEndRecord(stream, dir->EndRecordOffset)) {
      (after->Damage ? list.FRefused : list.FNotes).push_back(std::move(after->Text));
    }
  }
  if (!dir->Complete) {
    list.FRefused.push_back(
        fmt::format("the central directory ends short of the members its end record at offset {} "
                    "announces: {} of its records could be read",
                    dir->EndRecordOffset, dir->Members.size()));
  }
  // Records past a count that is too low are listed all the same; the count is said, as is a
  // record past the directory's stated size.
  if (!dir->Disagrees.empty()) list.FRefused.push_back(dir->Disagrees);
  list.FComment = CleanZipComment(dir->Comment);
  size_t n = dir->Members.size();
  if (max_files > 0 && static_cast<size_t>(max_files) < n) {
    n = static_cast<size_t>(max_files);
    list.FCapped =
        fmt::format("the listing holds the first {} of the {} members the central directory names",
                    n, dir->Members.size());
  }
  // Room for the members (their folders may add more): no rehashing as the index grows.
  list.FList.reserve(n);
  list.FIndex.reserve(n);
  if (progress != nullptr) {
    progress->Initialize(static_cast<int64_t>(n), kReadingDirectoryMessage);
  }
  (void)logical_size;  // the stream's own size bounds every read
  bool zip64 = false;
  UniqueZipNames names;
  std::vector<uint8_t> local;
  std::unordered_map<int64_t, LocalHeaderFacts, OffsetHash> facts_at;
  for (size_t i = 0; i < n; ++i) {
    if (progress != nullptr) progress->IncCurrentProgress(1);
    ZipMember& m = dir->Members[i];
    const int64_t offset = LocalHeaderOffset(m, starts);
    TZipFileItem* item = ItemOf(list, names, m.Name);
    if (item == nullptr) {
      list.FRefused.push_back(list.FBudget.Refusal(offset, list.FMissingFolders));
      continue;
    }
    // A member sharing its local data with another is broken: listed, never read.
    if (m.Overlaps) item->SetIsCorrupt(true);
    const TZIPFileHeader& h = item->Header() = HeaderOfMember(m);
    if (m.Zip64 || h.CompressedSize == 0xFFFFFFFF || h.UncompressedSize == 0xFFFFFFFF) {
      zip64 = true;
    }
    item->SetSizes(static_cast<int64_t>(std::min<uint64_t>(m.CompressedSize, INT64_MAX)),
                   static_cast<int64_t>(std::min<uint64_t>(m.UncompressedSize, INT64_MAX)));
    if (m.Encryption >= zeAES128) item->SetEncryptionMethod(m.Encryption - 1);
    item->SetTimes(UnixTime(m.UnixMTime), UnixTime(m.UnixATime), UnixTime(m.UnixCTime));
    item->SetHeaderOffset(offset);
    if (read_extra_fields && offset >= 0) {
      ReadLocalExtras(stream, offset, m, *item, local, facts_at);
    }
    item->Member() = std::move(m);
  }
  if (is_zip64 != nullptr) *is_zip64 = zip64;
  list.LinkFolders(progress);
  return true;
}

}  // namespace ds

#include "images/archives/tar/TARDriver.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/text/FormatSettings.h"
#include "images/archives/ArchiveEntries.h"
#include "images/archives/ArchiveLines.h"
#include "images/archives/FolderBudget.h"
#include "images/archives/NameHash.h"
#include "images/archives/tar/TarLister.h"

namespace ds {
namespace {

constexpr uint32_t kTarDriverNumber = 117;
const bool kTarNumbered =
    (FileDriverNumbers()[kTarDriverNumber] = &TTARDriver::StaticClass(), true);

constexpr int64_t kFolderAttribute = 0x10;
constexpr const char* kTarLongName = "TAR Archive";
constexpr const char* kReadingTarMessage = "Reading TAR archive";
constexpr const char* kSortingMessage = "Sorting directories";

using Block = std::array<uint8_t, 512>;

// The rows of a header block: name, offset, length.
struct HeaderRow {
  const char* name;
  int32_t offset;
  int32_t length;
};
constexpr std::array<HeaderRow, 15> kHeaderRows = {{{"Name", 0, 100},
                                                    {"Mode", 100, 8},
                                                    {"UID", 108, 8},
                                                    {"GID", 116, 8},
                                                    {"Size", 124, 12},
                                                    {"Date/Time", 136, 12},
                                                    {"Chksum", 148, 8},
                                                    {"Typeflag", 156, 1},
                                                    {"Linkname", 157, 100},
                                                    {"Magic", 257, 8},
                                                    {"Uname", 265, 32},
                                                    {"Gname", 297, 32},
                                                    {"Major version", 329, 8},
                                                    {"Minor version", 337, 8},
                                                    {"Prefix", 345, 167}}};

std::string FieldText(const Block& b, int32_t offset, int32_t length) {
  const auto* begin = reinterpret_cast<const char*>(b.data()) + offset;
  return std::string(begin, std::find(begin, begin + length, '\0'));
}

// A header the walks accept: all 512 bytes, a valid checksum and a size with a value.
struct WalkedHeader {
  Block block;
  uint64_t size;
  int64_t blocks;  // the header and its data, in 512-byte blocks
};

std::optional<WalkedHeader> ReadHeader(TStream& stream, int64_t at) {
  WalkedHeader h{};
  if (!stream.ReadExactAt(at, h.block.data(), h.block.size())) return std::nullopt;
  if (!TarChecksumValid(std::span<const uint8_t, 512>(h.block))) return std::nullopt;
  const auto size = ParseTarNumber(std::span(h.block).subspan(124, 12));
  if (!size || *size > static_cast<uint64_t>(INT64_MAX / 2)) return std::nullopt;
  h.size = *size;
  h.blocks = 1 + static_cast<int64_t>((*size + 511) / 512);
  return h;
}

// A modification time, formatted; 1970-01-01 when there is none.
std::string TimeText(std::optional<int64_t> unix_time) {
  const TDateTime value = UnixTimeToDateTime(unix_time.value_or(0));
  return FormatDateTime("c", value != 0 ? value : UnixTimeToDateTime(0));
}

// The modification time of a header, formatted; 1970-01-01 when the field has no value.
std::string HeaderTimeText(const Block& b) {
  const auto t = ParseTarNumber(std::span(b).subspan(136, 12));
  return TimeText(t && *t <= static_cast<uint64_t>(INT64_MAX)
                      ? std::optional(static_cast<int64_t>(*t))
                      : std::nullopt);
}

// The bytes a member takes in the archive: its header blocks (long-name and pax blocks
// included) and its data, padded to whole blocks.
int64_t MemberSpan(const TarMember& m) {
  const bool has_data = m.TypeFlag != '1' && m.TypeFlag != '2' && m.TypeFlag != '3' &&
                        m.TypeFlag != '4' && m.TypeFlag != '5' && m.TypeFlag != '6';
  const int64_t data =
      has_data ? static_cast<int64_t>(std::min<uint64_t>((m.Size + 511) / 512 * 512, INT64_MAX / 4))
               : 0;
  return int64_t{512} * m.HeaderBlocks + data;
}

// The value nodes of one header under node, at header position at. member_tree: the date's
// value is the formatted time and its shown text the field's text (the archive tree has them
// the other way round). member: the member the header describes, whose names (long names and
// pax paths included, as the listing reads them) are the values of "Name" and "Linkname".
void AddHeaderRows(TPropertyNode* node, const WalkedHeader& h, int64_t at, bool member_tree,
                   const TarMember* member = nullptr) {
  for (const HeaderRow& row : kHeaderRows) {
    const std::string text = FieldText(h.block, row.offset, row.length);
    const int64_t offset = at + row.offset;
    if (member != nullptr && std::string_view(row.name) == "Name") {
      node->AddNodeProperty(row.name, member->Name, "", offset, row.length, false, 0);
    } else if (member != nullptr && std::string_view(row.name) == "Linkname") {
      node->AddNodeProperty(row.name, member->LinkName, "", offset, row.length, false, 0);
    } else if (std::string_view(row.name) == "Size") {
      node->AddNodeProperty(row.name, h.size, text, offset, row.length, false, 0);
    } else if (std::string_view(row.name) == "Date/Time") {
      const std::string time = HeaderTimeText(h.block);
      if (member_tree) {
        node->AddNodeProperty(row.name, time, text, offset, row.length, false, 0);
      } else {
        node->AddNodeProperty(row.name, text, time, offset, row.length, false, 0);
      }
    } else {
      node->AddNodeProperty(row.name, text, "", offset, row.length, false, 0);
    }
  }
}

TPropertyNode* RootOf(std::unique_ptr<TPropertyNode>& a_property_list, std::string_view name,
                      TStream* in_stream) {
  if (!a_property_list) {
    a_property_list = std::make_unique<TPropertyParent>(name, in_stream);
  } else {
    a_property_list->SetPropName(name);
  }
  if (auto* root = dynamic_cast<TPropertyParent*>(a_property_list.get())) {
    root->PropSourceInfo()->RunInfo()->Add(0, in_stream->Size());
  }
  return a_property_list.get();
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Below zero when a sorts before b, zero for names equal but for case, above zero after: ASCII
// letters compared without case.
int FoldedCompare(std::string_view a, std::string_view b) {
  // Two views of one member's name (the member and a folder made from it): the shorter is
  // the start of the longer.
  if (a.data() != b.data()) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      const auto x = static_cast<unsigned char>(FoldAscii(a[i]));
      const auto y = static_cast<unsigned char>(FoldAscii(b[i]));
      if (x != y) return x < y ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

constexpr size_t kNoRecord = SIZE_MAX;

// One archive path while the tree is built. Its name is a view of a member's name in the
// listing: a folder made for a path holds the start of that path, not a copy.
struct TFileRecord {
  std::string_view fullname;            // without one trailing "/"
  size_t cut = std::string_view::npos;  // the last "/" in fullname
  bool IsDir = false;
  bool WasAdded = false;
  bool Refused = false;  // not listed: its path passes the folder budget, or its folder's did
  const TarMember* anItem = nullptr;  // null for an added folder
  size_t parent = kNoRecord;          // the record of its folder; none at the archive's root
  // An added folder: the record of the first member in the archive below it, which orders it
  // among folders of the same name but for case.
  size_t first = kNoRecord;
  TDataEntry* anEntry = nullptr;

  std::string_view dirname() const {
    return cut == std::string_view::npos ? std::string_view() : fullname.substr(0, cut);
  }
  std::string_view filename() const {
    return cut == std::string_view::npos ? fullname : fullname.substr(cut + 1);
  }
  static TFileRecord FromPath(std::string_view path) {
    TFileRecord r;
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    r.fullname = path;
    r.cut = path.rfind('/');
    return r;
  }
};

// Why a compressed TAR lists nothing.
std::string CompressedTarReason(const char* compression) {
  return fmt::format(
      "the archive is {}-compressed (a compressed TAR), which the TAR driver does not read: it "
      "lists uncompressed TAR archives only, so nothing is listed",
      compression);
}

// Why a listing stopped before the archive's end.
std::string StoppedReason(const TarListing& listing) {
  return fmt::format(
      "the listing stops at offset {}: the header there does not decode (members read before it: "
      "{})",
      listing.StoppedAt, listing.Members.size());
}

// The archive's members, the walk's progress shown as "Reading TAR archive" in percent.
TarListing ListMembers(TStream& stream, TPAC* progress) {
  if (progress != nullptr) progress->Initialize(100, kReadingTarMessage);
  TarProgress report;
  if (progress != nullptr) {
    report = [progress](int32_t percent) {
      progress->SetCurrentPosition(percent);
      return progress->IsRunning();
    };
  }
  return ListTar(stream, report);
}

// Folder names as stored (case included) to their records, looked up by a keyed hash of the
// name computed once per member for every start of its path.
class FolderIndex {
 public:
  // The hash of every start of name: Hash(n) is that of its first n bytes.
  void HashStarts(std::string_view name) {
    FHashes.resize(name.size() + 1);
    uint64_t h = FHasher.Empty();
    FHashes[0] = h;
    for (size_t i = 0; i < name.size(); ++i) {
      h = FHasher.Next(h, name[i]);
      FHashes[i + 1] = h;
    }
  }
  uint64_t Hash(size_t length) const { return FHashes[length]; }
  // The record of a folder named name (a start of the name last hashed); kNoRecord when none.
  size_t Find(std::string_view name) const {
    const auto it = FFolders.find(Key{name, Hash(name.size())});
    return it == FFolders.end() ? kNoRecord : it->second;
  }
  // Keeps the first record given for a name.
  void Add(std::string_view name, size_t record) {
    FFolders.emplace(Key{name, Hash(name.size())}, record);
  }

 private:
  struct Key {
    std::string_view name;
    uint64_t hash;
    bool operator==(const Key& o) const {
      return hash == o.hash && name.size() == o.name.size() &&
             (name.data() == o.name.data() || name == o.name);
    }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.hash); }
  };
  std::unordered_map<Key, size_t, KeyHash> FFolders;
  // Keyed per index: no archive can aim its folder names at one bucket.
  NameHasher FHasher;
  std::vector<uint64_t> FHashes;
};

// A member name longer than this is refused (with its reason) and the rest listed: the
// longest a ZIP can hold, and far beyond any file system's path.
constexpr size_t kTarMaxNameLength = 65535;

// The records of listing (which they point into), each linked to its folder's record; folders
// named only in member paths are added, as many as the archive's size allows (FolderBudget).
// Folders are told apart by their names as stored, case included: "Dir/a" and "dir/a" are two
// members in two folders, each shown with its own name. Members whose names are too long are
// left out, and those whose paths pass the budget (or lie below a folder member that did) are
// marked Refused; their reasons are added to refused.
std::vector<TFileRecord> LinkedRecords(const TarListing& listing, int64_t archive_size,
                                       std::vector<std::string>& refused) {
  std::vector<TFileRecord> records;
  records.reserve(listing.Members.size());
  for (const TarMember& m : listing.Members) {
    if (m.Name.size() > kTarMaxNameLength) {
      refused.push_back(fmt::format(
          "the member at offset {} is not listed: its name of {} bytes is longer than the {} "
          "bytes a name may hold",
          m.HeaderOffset, m.Name.size(), kTarMaxNameLength));
      continue;
    }
    TFileRecord r = TFileRecord::FromPath(m.Name);
    r.anItem = &m;
    r.IsDir = m.IsDirectory() || m.IsHardLink();  // a hard link is listed as a folder
    records.push_back(r);
  }
  FolderIndex folders;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i].IsDir) continue;
    folders.HashStarts(records[i].fullname);
    folders.Add(records[i].fullname, i);
  }
  const size_t members = records.size();
  // Folder members first, shorter names first: a folder member is linked, or refused, before
  // any member below it looks for it.
  std::vector<size_t> link_order(members);
  std::iota(link_order.begin(), link_order.end(), size_t{0});
  std::stable_sort(link_order.begin(), link_order.end(), [&records](size_t a, size_t b) {
    if (records[a].IsDir != records[b].IsDir) return records[a].IsDir;
    return records[a].IsDir && records[a].fullname.size() < records[b].fullname.size();
  });
  FolderBudget budget(archive_size);
  for (const size_t i : link_order) {
    if (records[i].dirname().empty()) continue;
    // Every folder above the member is a start of its name.
    const std::string_view whole = records[i].anItem->Name;
    folders.HashStarts(whole);
    // The folders its path lacks, counted before any is made.
    int64_t missing = 0;
    size_t above = kNoRecord;
    for (std::string_view rest = records[i].fullname;;) {
      const size_t cut = rest.rfind('/');
      if (cut == std::string_view::npos || cut == 0) break;
      std::string_view dir = whole.substr(0, cut);
      above = folders.Find(dir);
      if (above != kNoRecord) break;
      ++missing;
      if (dir.back() == '/') dir.remove_suffix(1);
      rest = dir;
    }
    if (above != kNoRecord && records[above].Refused) {
      records[i].Refused = true;
      refused.push_back(fmt::format(
          "the member at offset {} is not listed: the folder member above it, at offset {}, is "
          "not listed",
          records[i].anItem->HeaderOffset, records[above].anItem->HeaderOffset));
      continue;
    }
    if (!budget.Take(missing)) {
      records[i].Refused = true;
      refused.push_back(budget.Refusal(records[i].anItem->HeaderOffset, missing));
      continue;
    }
    size_t child = i;
    while (!records[child].dirname().empty()) {
      const std::string_view dir = whole.substr(0, records[child].dirname().size());
      const size_t found = folders.Find(dir);
      if (found != kNoRecord) {
        records[child].parent = found;
        break;
      }
      TFileRecord added = TFileRecord::FromPath(dir);
      added.IsDir = true;
      added.WasAdded = true;
      folders.Add(dir, records.size());
      records[child].parent = records.size();
      child = records.size();
      records.push_back(added);
    }
  }
  // Members are linked folder members first: an added folder takes its place among names equal
  // but for case from the first member of the archive below it, as if linked in the archive's
  // order. Each walk stops at a folder an earlier member reached.
  for (size_t i = 0; i < members; ++i) {
    if (records[i].Refused) continue;
    for (size_t p = records[i].parent;
         p != kNoRecord && records[p].WasAdded && records[p].first == kNoRecord;
         p = records[p].parent) {
      records[p].first = i;
    }
  }
  return records;
}

// The records' order, refused ones left out: by full name without ASCII case; of equal names,
// members in the archive's order, then added folders in the order of the first member below
// each.
std::vector<size_t> SortedOrder(const std::vector<TFileRecord>& records, TPAC* progress) {
  if (progress != nullptr)
    progress->Initialize(static_cast<int64_t>(records.size()), kSortingMessage);
  std::vector<size_t> order;
  order.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i].Refused) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&records](size_t a, size_t b) {
    if (const int c = FoldedCompare(records[a].fullname, records[b].fullname); c != 0) return c < 0;
    const TFileRecord& ra = records[a];
    const TFileRecord& rb = records[b];
    if (ra.WasAdded != rb.WasAdded) return rb.WasAdded;
    return ra.WasAdded && ra.first < rb.first;
  });
  return order;
}

// The entry of one record: a folder, or a member with its sizes, header location, time and
// data run (parent_info: the archive's data, which the run is placed in; may be null). A
// member whose data run past the archive's end (archive_size) is listed with the size its
// header claims and the bytes there are, marked corrupt, its reason added to cut.
std::unique_ptr<TTARFileEntry> MakeMemberEntry(const TFileRecord& r, TDataInfo* parent_info,
                                               int64_t archive_size,
                                               std::vector<std::string>& cut) {
  auto entry = NewEntry<TTARFileEntry>();
  entry->SetAttributes(0);
  TDataStatuses status{dstFSAllocated, dstPLAssigned};
  if (r.WasAdded || r.IsDir) {
    status.Include(dstFolder);
    entry->SetAttributes(kFolderAttribute);
  }
  if (const TarMember* m = r.anItem) {
    const int64_t logical =
        static_cast<int64_t>(std::min<uint64_t>(m->Sparse ? m->RealSize : m->Size, INT64_MAX / 2));
    const int64_t size = r.IsDir ? 0 : logical;
    entry->SetLogicalSize(size);
    entry->SetPhysicalSize((size + 511) / 512 * 512);
    entry->SetRecordLocation(parent_info != nullptr
                                 ? parent_info->GetRootParentPosition(m->HeaderOffset)
                                 : m->HeaderOffset);
    if (m->IsSymbolicLink()) status.Include(dstSymbolicLink);
    const TDateTime t = m->MTime ? UnixTimeToDateTime(*m->MTime) : 0;
    entry->SetModified(t != 0 ? t : UnixTimeToDateTime(0));
    entry->SetUTCStatus(true);
    // The run is the member's logical size: the padding to 512 bytes is not its data.
    if (!r.IsDir && !m->IsSymbolicLink()) {
      const auto held = static_cast<uint64_t>(std::max<int64_t>(0, archive_size - m->DataOffset()));
      if (m->Size > held) {
        status.Include(dstCorrupt);
        cut.push_back(fmt::format(
            "the member \"{}\" at offset {} claims {} bytes; the archive holds {} of them", m->Name,
            m->HeaderOffset, m->Size, held));
      }
      if (auto info = MakeTarMemberInfo(*m, parent_info)) {
        entry->SetDataInfo(info.release());
      } else {
        status.Include(dstCorrupt);
      }
    }
  }
  entry->SetStatus(status);
  const std::string_view name = r.filename();
  entry->SetEntryNameUTF8(name == "." ? std::string_view(kTarDotName) : name);
  return entry;
}

// Each record's entry becomes a child of its folder's entry, else of archive (when there is
// one), the children of a folder in the given order; stops when progress is cancelled.
void AttachToFolders(const std::vector<TFileRecord>& records, const std::vector<size_t>& order,
                     TDataEntry* archive, TPAC* progress) {
  if (progress != nullptr)
    progress->Initialize(static_cast<int64_t>(records.size()), kSortingMessage);
  // A folder's name starts its children's, so it comes before them in the order: its depth
  // is known when theirs is asked.
  std::vector<uint32_t> depth(records.size(), 0);
  std::vector<ChildLink> links;
  links.reserve(order.size());
  for (const size_t i : order) {
    const TFileRecord& r = records[i];
    if (r.parent != kNoRecord) depth[i] = depth[r.parent] + 1;
    links.push_back(
        {r.anEntry, r.parent != kNoRecord ? records[r.parent].anEntry : archive, depth[i]});
  }
  AttachChildren(links, progress);
}

}  // namespace

const FileDriverClassInfo& TTARDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TTARDriver>(
      "TARDriver.TTARDriver", "TTARDriver", &TFileDriver::StaticClass());
  return info;
}

const EntryClassInfo& TTARFileEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TTARFileEntry>(
      "TARDriver.TTARFileEntry", "TTARFileEntry", &TActualEntry::StaticClass());
  return info;
}

void TTARFileEntry::Init() {
  TActualEntry::Init();
  SetUTCStatus(true);
}

TDriverInformation TTARDriver::Details() {
  TDriverInformation info = TFileDriver::Details();
  info.SetShortDisplayName("TAR");
  info.LongDisplayName = [] { return std::string(kTarLongName); };
  info.ImageNumber = 24;
  info.DriverType = {dtARCHIVE};
  info.PreviewType = ptFileList;
  info.FileDriverNumber = kTarDriverNumber;
  info.DataInfoType = {fddtContainer, fddtCompound};
  return info;
}

TTARDriver::TTARDriver() { SetSkippable(true); }

TFDValidResult TTARDriver::ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size) {
  if (buffer == nullptr || buffer_size < 512) {
    buffer_size = 512;
    return fdrBufferTooSmall;
  }
  return TarChecksumValid(std::span<const uint8_t, 512>(buffer, 512)) ? fdrValid : fdrNotValid;
}

void TTARDriver::InitDriver() {
  static constexpr std::array<std::array<uint8_t, 8>, 3> kMagics = {{
      {0x75, 0x73, 0x74, 0x61, 0x72, 0x20, 0x20, 0x00},  // "ustar  " NUL (GNU)
      {0x47, 0x4E, 0x55, 0x74, 0x61, 0x72, 0x20, 0x00},  // "GNUtar " NUL
      {0x75, 0x73, 0x74, 0x61, 0x72, 0x00, 0x30, 0x30},  // "ustar" NUL "00" (POSIX)
  }};
  const auto level = static_cast<int16_t>(ClassType().Details().SearchLevel);
  for (const auto& magic : kMagics) {
    TAnyBuffer value = TAnyBuffer::New(std::span<const uint8_t>(magic));
    SearchRecords().NewRecord(0, value, level, this, false);
  }
}

TFileDriverClass TTARDriver::ValidType() {
  FFileSize = 0;
  TStream* stream = DriverStream();
  if (stream == nullptr) return nullptr;
  uint8_t head[512] = {};
  auto size = static_cast<int32_t>(stream->ReadUpToAt(0, head, 512));
  return ValidTypeBuffer(head, size) == fdrValid ? &StaticClass() : nullptr;
}

bool TTARDriver::ProcessFile(TProcessMetaDataList* process_meta_data_list) {
  ResetFile();
  FRefused.clear();
  TStream* stream = DriverStream();
  if (stream == nullptr) return false;
  // The members as the listing names them: long names, prefixes and pax paths applied, their
  // long-name and pax records no members of their own.
  const TarListing listing = ListTar(*stream);
  ArchiveLines* lines = nullptr;
  for (const TarMember& m : listing.Members) {
    const int64_t span = MemberSpan(m);
    FIntactSize = m.HeaderOffset;
    FFileSize = m.HeaderOffset + span;
    if (process_meta_data_list == nullptr) continue;
    if (lines == nullptr) {
      auto made = std::make_unique<ArchiveLines>();
      lines = made.get();
      process_meta_data_list->PutObj(made.release(), true);
    }
    lines->Lines.push_back(fmt::format("{}\v{}\v{}\v{}", m.Name, TimeText(m.MTime),
                                       m.Sparse ? m.RealSize : m.Size, span));
  }
  const auto count = static_cast<int64_t>(listing.Members.size());
  if (process_meta_data_list != nullptr && count > 0) {
    process_meta_data_list->Add("Files", count);
  }
  if (count == 0) {
    if (const char* compression = TarCompressionOf(*stream)) {
      FRefused = {CompressedTarReason(compression)};
    }
  }
  if (FRefused.empty() && listing.StoppedAt > 0) {
    FRefused.push_back(StoppedReason(listing));
    FCorrupted = true;
  }
  MarkArchiveFaults(nullptr, FRefused, "TTARDriver");
  return count > 0;
}

bool TTARDriver::ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream,
                              TListOfEntries* out_list, TPAC* progress) {
  if (a_data_stream == nullptr || out_list == nullptr) return false;
  const TarListing listing = ListMembers(*a_data_stream, progress);
  FCorrupted = !listing.Complete;
  TDataInfo* parent_info = a_data_entry != nullptr ? a_data_entry->DataInfo() : nullptr;
  FRefused.clear();
  const int64_t archive_size = a_data_stream->Size();
  std::vector<TFileRecord> records = LinkedRecords(listing, archive_size, FRefused);
  // No header at the start: a compressed TAR, unless it is no TAR at all. A small one (a few
  // short files) is less than one header block long.
  const char* compression = listing.Members.empty() && listing.StoppedAt <= 0
                                ? TarCompressionOf(*a_data_stream)
                                : nullptr;
  if (compression != nullptr) {
    FRefused.push_back(CompressedTarReason(compression));
  } else if (listing.StoppedAt >= 0) {
    FRefused.push_back(StoppedReason(listing));
  }
  const std::vector<size_t> order = SortedOrder(records, progress);
  const size_t refused = FRefused.size();
  for (const size_t i : order) {
    auto made = MakeMemberEntry(records[i], parent_info, archive_size, FRefused);
    records[i].anEntry = made.get();
    out_list->Add(made.release());
  }
  if (FRefused.size() > refused) FCorrupted = true;  // members cut short
  AttachToFolders(records, order, a_data_entry, progress);
  MarkArchiveFaults(a_data_entry, FRefused, "TTARDriver");
  return false;
}

bool TTARDriver::ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                   TStream* in_stream, int64_t record_location,
                                   std::unique_ptr<TPropertyNode>& a_property_list) {
  (void)an_entry;
  if (an_entry_class == nullptr || in_stream == nullptr) return false;
  if (an_entry_class->InheritsFrom(TTARFileEntry::StaticClass())) {
    TPropertyNode* root = RootOf(a_property_list, "TAR File Data", in_stream);
    const auto m = TarMemberAt(*in_stream, record_location);
    if (!m) return false;
    const auto h = ReadHeader(*in_stream, m->MainHeaderOffset);
    if (!h) return false;
    TPropertyNode* node = root->AddChildListProperty(
        "TAR File Header", m->HeaderOffset,
        static_cast<int32_t>(std::min<int64_t>(int64_t{512} * m->HeaderBlocks, INT32_MAX)));
    AddHeaderRows(node, *h, m->MainHeaderOffset, true, &*m);
    return true;
  }
  TPropertyNode* root = RootOf(a_property_list, "TAR Data", in_stream);
  // One node per member the listing names, at its first header block; the rows are those of
  // its own header, its names as the listing reads them.
  const TarListing listing = ListTar(*in_stream);
  int32_t count = 0;
  for (const TarMember& m : listing.Members) {
    const auto h = ReadHeader(*in_stream, m.MainHeaderOffset);
    if (!h) break;
    ++count;
    TPropertyNode* node = root->AddChildListProperty(
        fmt::format("TAR File Header - File # {}", count), m.HeaderOffset,
        static_cast<int32_t>(std::min<int64_t>(int64_t{512} * m.HeaderBlocks, INT32_MAX)));
    AddHeaderRows(node, *h, m.MainHeaderOffset, false, &m);
  }
  if (count > 0) root->AddNodeProperty("Number Items", std::to_string(count), "", 0, 0, false, 0);
  return count > 0;
}

}  // namespace ds

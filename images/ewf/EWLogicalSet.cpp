#include "images/ewf/EWLogicalSet.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/ClusterStream.h"
#include "foundation/containers/PairList.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/text/Text.h"
#include "images/core/FileBounds.h"
#include "images/core/RunningDigest.h"
#include "images/ewf/EWSetStream.h"
#include "images/ewf/EWTexts.h"
#include "platform/WinError.h"

namespace ds {

namespace texts = ew_texts;

namespace {

constexpr const char* kTreeCaption = "Reading logical tree";

// Why a tree is not read: what states its size, the size, and the limit it breaks.
std::string TreeTooLarge(std::string_view what, uint64_t size) {
  return fmt::format(
      "TEWL_LTree.ReadSection: {} {} is more than the {}-byte limit; the tree is "
      "not read.",
      what, size, kEWLMaxTreeBytes);
}

// A hexadecimal number of up to 16 digits; 0 when the text is none.
int64_t Hex(std::string_view text) {
  if (text.empty() || text.size() > 16) return 0;
  uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return 0;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return static_cast<int64_t>(value);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Trim(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return std::string(text.substr(first, last - first));
}

// The field of key in values, by the key's position; empty when either is missing.
std::string Field(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                  std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (Lower(keys[i]) == key) return i < values.size() ? values[i] : std::string();
  }
  return {};
}

// The second field of a count line; 0 when it has none.
int64_t CountOf(const std::vector<std::string>& fields) {
  return fields.size() >= 2 ? EWNumber(fields[1]) : 0;
}

// The records of a section that lists them as a count line, a line of keys, then a head line
// and a line of values a record, up to an empty head: fn(keys, values) for each.
template <typename SectionLines, typename Fn>
void ForEachRecord(SectionLines& lines, Fn&& fn) {
  const auto count = lines.NextFields();
  if (!count || CountOf(*count) <= 0) return;
  const auto keys = lines.NextFields();
  if (!keys) return;
  for (;;) {
    const auto head = lines.Next();
    if (!head || head->empty()) return;
    const auto values = lines.NextFields();
    if (!values) return;
    fn(*keys, *values);
  }
}

TDateTime UnixSecondsToFileDate(int64_t seconds) {
  if (seconds == 0) return 0;
  try {
    return FileTimeToDateTime(UnixTimeToFileTime(seconds), false);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::vector<EWLExtent> ParseExtentList(std::string_view text) {
  const std::vector<std::string> parts = EWSplitFields(text, ' ');
  std::vector<EWLExtent> extents;
  const int64_t count = EWNumber(parts[0]);
  // Each extent needs its two parts: a count beyond them is no reason to allocate.
  const int64_t possible = static_cast<int64_t>(parts.size() / 2);
  for (int64_t i = 0; i < count && i < possible; ++i) {
    const auto at = static_cast<size_t>(2 * i + 1);
    EWLExtent e;
    const std::string& offset = parts[at];
    e.offset = (offset == "S" || offset == "s") ? kEWLSparseOffset : Hex(offset);
    e.size = at + 1 < parts.size() ? Hex(parts[at + 1]) : 0;
    extents.push_back(e);
  }
  return extents;
}

// The tree text's lines, read one after another.
class TEWL_LTree::Lines {
 public:
  explicit Lines(const std::string& text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\r' && text[i] != '\n') continue;
      FLines.emplace_back(text, start, i - start);
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    if (start < text.size()) FLines.emplace_back(text, start, std::string::npos);
  }
  std::optional<std::string> Next() {
    if (FAt >= FLines.size()) return std::nullopt;
    return FLines[FAt++];
  }
  std::optional<std::vector<std::string>> NextFields() {
    auto line = Next();
    if (!line) return std::nullopt;
    return EWSplitFields(*line, '\t');
  }
  size_t At() const { return FAt; }
  size_t Count() const { return FLines.size(); }

 private:
  std::vector<std::string> FLines;
  size_t FAt = 0;
};

void TEWL_LTree::InitForRead(TDataEntry* parent, TListOfEntries* out, TPAC* progress) {
  FLogicalParent = parent;
  FLogicalEntries = out;
  FPAC = progress;
  Clear();
}

void TEWL_LTree::Disarm() {
  FLogicalParent = nullptr;
  FLogicalEntries = nullptr;
  FPAC = nullptr;
}

void TEWL_LTree::Clear() {
  FPermsList.clear();
  FsrceArray.clear();
  FsubArray.clear();
}

void TEWL_LTree::GrowImageSize() {
  if (FImageStream == nullptr) return;
  const auto size = static_cast<int64_t>(std::min<uint64_t>(FRec.Size, INT64_MAX / 2));
  if (FImageStream->Size() >= size) return;
  const int64_t block = std::max<int64_t>(FImageStream->BlockSize(), 1);
  FImageStream->SetSize((size + block - 1) / block * block);
}

void TEWL_LTree::ReadSection(TFileImageSegment& segment, int64_t position, int64_t data_size,
                             bool with_prefix, EWL_LTREE_PREFIX* prefix_out) {
  TStream* file = segment.Stream();
  if (file == nullptr) return;
  try {
    int64_t text_at = position;
    int64_t text_size = data_size;
    if (with_prefix) {
      uint8_t prefix[kEWLTreePrefixSize];
      if (!file->ReadExactAt(position, prefix, kEWLTreePrefixSize)) {
        LogDataStreamError(texts::kLTreePrefixUnread, kErrorHandleEof);
        return;
      }
      EWL_LTREE_PREFIX p;
      std::copy(prefix, prefix + 16, p.MD5.begin());
      for (int i = 0; i < 8; ++i) p.LTreeDataSize |= uint64_t{prefix[16 + i]} << (8 * i);
      for (int i = 0; i < 4; ++i) p.CRCPrev |= uint32_t{prefix[24 + i]} << (8 * i);
      if (prefix_out != nullptr) *prefix_out = p;
      text_at += kEWLTreePrefixSize;
      text_size -= kEWLTreePrefixSize;
      // A text larger than the limit is neither digested nor parsed: a part of it would only
      // mislead (a digest that cannot match, a tree that lacks entries).
      if (p.LTreeDataSize > static_cast<uint64_t>(kEWLMaxTreeBytes)) {
        const std::string refusal = TreeTooLarge("stored LTree text size", p.LTreeDataSize);
        LogDataStreamError(refusal, kErrorInvalidData);
        if (FImageStream->OnError()) FImageStream->OnError()(refusal, segment.FileName(), 2);
        return;
      }
      if (FImageStream->OnError()) {
        // The stored size is outside input: never more than the section holds.
        const auto wanted = static_cast<int64_t>(std::min<uint64_t>(
            p.LTreeDataSize, static_cast<uint64_t>(std::max<int64_t>(text_size, 0))));
        std::vector<uint8_t> bytes(static_cast<size_t>(wanted));
        // The digest covers the whole stored size: a section or file that holds less is short.
        if (bytes.size() == p.LTreeDataSize &&
            file->ReadExactAt(text_at, bytes.data(), bytes.size())) {
          RunningDigest md5(RunningDigest::Kind::kMD5);
          md5.Update(bytes.data(), bytes.size());
          const std::string stored = BytesToHex(p.MD5);
          if (std::all_of(p.MD5.begin(), p.MD5.end(), [](uint8_t b) { return b == 0; })) {
            FImageStream->OnError()(texts::kLTreeMD5Empty, segment.FileName(), 1);
          } else if (md5.Hex() != stored) {
            FImageStream->OnError()(texts::kLTreeMD5Mismatch, segment.FileName(), 2);
          }
        } else {
          FImageStream->OnError()(texts::kLTreeMD5Short, segment.FileName(), 2);
        }
      }
    }
    text_size = std::min(text_size, file->Size() - text_at);
    if (text_size > kEWLMaxTreeBytes) {
      LogDataStreamError(TreeTooLarge("LTree section text size", static_cast<uint64_t>(text_size)),
                         kErrorInvalidData);
      return;
    }
    if (text_size <= 0) return;
    std::vector<uint8_t> text(static_cast<size_t>(text_size));
    if (!file->ReadExactAt(text_at, text.data(), text.size())) {
      LogDataStreamError(texts::kLTreeTextUnread, kErrorHandleEof);
      return;
    }
    ParseText(text);
  } catch (const std::exception&) {
    LogDataStreamError(texts::kLTreeError, kErrorInvalidData);
  }
}

void TEWL_LTree::ParseText(std::span<const uint8_t> utf16_text) {
  if (FPAC != nullptr) FPAC->Initialize(100, kTreeCaption);
  FVersion = 0;
  FRec = {};
  FDiskSize = 0;
  FBuilt.clear();
  Clear();
  std::string text = Utf16LEToUtf8(utf16_text.first(utf16_text.size() & ~size_t{1}));
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  Lines lines(text);
  if (auto first = lines.Next()) FVersion = static_cast<uint16_t>(EWNumber(Trim(*first)));
  bool stop = false;
  while (!stop) {
    const auto line = lines.Next();
    if (!line) break;
    if (line->empty()) continue;
    const std::string category = Trim(*line);
    if (category == "rec") {
      const auto keys = lines.NextFields();
      const auto values = lines.NextFields();
      if (!keys || !values) break;
      FRec.Size = static_cast<uint64_t>(EWNumber(Field(*keys, *values, "tb")));
      FRec.ClusterCount = static_cast<uint64_t>(EWNumber(Field(*keys, *values, "cl")));
      FRec.n = static_cast<uint64_t>(EWNumber(Field(*keys, *values, "n")));
      GrowImageSize();
      if (FPAC != nullptr) FPAC->SetCurrentPosition(20);
      if (FLogicalEntries == nullptr) {
        if (FPAC != nullptr) FPAC->SetCurrentPosition(100);
        break;
      }
    } else if (category == "perm") {
      ReadPerm(lines);
      if (FPAC != nullptr) FPAC->SetCurrentPosition(25);
    } else if (category == "srce") {
      ReadSrce(lines);
      if (FPAC != nullptr) FPAC->SetCurrentPosition(30);
    } else if (category == "sub") {
      ReadSub(lines);
      if (FPAC != nullptr) FPAC->SetCurrentPosition(40);
    } else if (category == "entry") {
      ReadEntries(lines, static_cast<int64_t>(lines.Count()));
      stop = true;
    } else {
      stop = true;
    }
  }
  if (!FBuilt.empty()) {
    TDataInfo* parent_info = FLogicalParent != nullptr ? FLogicalParent->DataInfo() : nullptr;
    TListOfEntries built;
    for (TDataEntry* entry : FBuilt) {
      if (entry->DataInfo() != nullptr) entry->DataInfo()->SetParentInfo(parent_info);
      if (entry->IsDirectory() && entry->LogicalSize() == 1) {
        std::unique_ptr<TDataInfo> dropped(entry->DataInfo());
        entry->SetDataInfo(nullptr);
        entry->SetLogicalSize(0);
        entry->SetPhysicalSize(0);
      }
      built.Add(entry);
    }
    built.ApplyTZBiases(FPAC);
    built.Clear();
  }
  GrowImageSize();
}

void TEWL_LTree::ReadPerm(Lines& lines) {
  const auto count = lines.NextFields();
  if (!count || CountOf(*count) <= 0) return;
  const auto keys = lines.NextFields();
  const auto root = lines.NextFields();
  if (!keys || !root || !lines.Next()) return;
  const int64_t groups = CountOf(*root);
  while (static_cast<int64_t>(FPermsList.size()) < groups) {
    auto head = lines.NextFields();
    while (head && CountOf(*head) <= 0) head = lines.NextFields();
    if (!head || !lines.Next()) return;
    const int64_t n = CountOf(*head);
    TEWL_PermissionGroup group;
    for (int64_t i = 0; i < n; ++i) {
      const auto line = lines.Next();
      if (!line || line->empty() || (*line)[0] != '0') break;
      const auto values = lines.NextFields();
      if (!values) break;
      group.Perms.push_back({Field(*keys, *values, "p"), Field(*keys, *values, "n"),
                             Field(*keys, *values, "s"), Field(*keys, *values, "pr"),
                             Field(*keys, *values, "nta"), Field(*keys, *values, "nti"),
                             Field(*keys, *values, "nts")});
    }
    FPermsList.push_back(std::move(group));
  }
}

void TEWL_LTree::ReadSrce(Lines& lines) {
  ForEachRecord(lines, [&](const auto& keys, const auto& values) {
    TEWL_TreeEntryHdr h;
    h.p = Field(keys, values, "p");
    if (h.p != "1") {
      h.n = Field(keys, values, "n");
      h.id = Field(keys, values, "id");
      h.ev = Field(keys, values, "ev");
      h.tb = EWNumber(Field(keys, values, "tb"));
      h.lo = EWNumber(Field(keys, values, "lo"));
      h.po = EWNumber(Field(keys, values, "po"));
      h.ah = Field(keys, values, "ah");
      h.gu = Field(keys, values, "gu");
      h.aq = static_cast<uint64_t>(EWNumber(Field(keys, values, "aq")));
    }
    FsrceArray.push_back(std::move(h));
  });
}

void TEWL_LTree::ReadSub(Lines& lines) {
  ForEachRecord(lines, [&](const auto& keys, const auto& values) {
    FsubArray.push_back({Field(keys, values, "p"), Field(keys, values, "n"),
                         Field(keys, values, "id"), Field(keys, values, "nu"),
                         Field(keys, values, "co"), Field(keys, values, "gu")});
  });
}

void TEWL_LTree::ReadEntries(Lines& lines, int64_t line_count) {
  const auto count = lines.NextFields();
  if (!count) return;
  const int64_t top = count->size() >= 2 ? CountOf(*count) : 0;
  const auto keys = lines.NextFields();
  if (!keys) return;
  // Records nest by the child counts in the file: walk them with a stack of our own, so that
  // no file decides how deep this function's frames go.
  struct Level {
    TDataEntry* parent;
    int64_t remaining;
  };
  std::vector<Level> stack{{FLogicalParent, top}};
  while (!stack.empty()) {
    if (stack.back().remaining <= 0) {
      stack.pop_back();
      continue;
    }
    --stack.back().remaining;
    const auto head = lines.NextFields();
    const auto values = head ? lines.NextFields() : std::nullopt;
    if (!head || !values) return;
    TDataEntry* entry = BuildEntry(*keys, *values, stack.back().parent);
    if (FPAC != nullptr && line_count > 0) {
      FPAC->SetCurrentPosition(static_cast<int64_t>(lines.At()) * 100 / line_count);
    }
    const int64_t children = CountOf(*head);
    if (children > 0) {
      if (static_cast<int32_t>(stack.size()) >= kEWLMaxTreeDepth) return;
      stack.push_back({entry, children});
    }
  }
}

TDataEntry* TEWL_LTree::BuildEntry(const std::vector<std::string>& keys,
                                   const std::vector<std::string>& values, TDataEntry* parent) {
  if (FLogicalEntries == nullptr) return nullptr;
  try {
    auto made = NewEntry<TActualEntry>();
    TActualEntry* entry = made.get();
    FLogicalEntries->Add(made.release());
    FBuilt.push_back(entry);
    entry->SetUTCStatus(true);
    if (parent != nullptr) entry->SetParent(parent);
    const bool folder = !Trim(Field(keys, values, "p")).empty();
    TDataStatuses status = entry->Status();
    if (folder)
      status.Include(dstFolder);
    else
      status.Exclude(dstFolder);
    std::string name = UnescapeCaseText(Field(keys, values, "n"));
    entry->SetEntryNameUTF8(name.empty() ? "{EMPTY}" : name);
    entry->SetCreated(UnixSecondsToFileDate(EWNumber(Field(keys, values, "cr"))));
    entry->SetAccessed(UnixSecondsToFileDate(EWNumber(Field(keys, values, "ac"))));
    entry->SetModified(UnixSecondsToFileDate(EWNumber(Field(keys, values, "wr"))));
    entry->SetModifiedRecord(UnixSecondsToFileDate(EWNumber(Field(keys, values, "mo"))));
    const int64_t size = EWNumber(Field(keys, values, "ls"));
    entry->SetLogicalSize(size);
    const auto flags = static_cast<uint64_t>(EWNumber(Field(keys, values, "opr")));
    int64_t attributes = 0;
    if (flags & 1) attributes |= 0x01;
    if (flags & 2) attributes |= 0x02;
    if (flags & 4) attributes |= 0x04;
    if (flags & 8) attributes |= 0x20;
    if (flags & 0x80) status.Include(dstDeleted);
    if (flags & 0x200000) {
      for (const TDataStatus s :
           {dstContainer, dstPLAssigned, dstForensic, dstFreeSpace, dstExcludefromFreeSpace})
        status.Include(s);
    }
    if (flags & 0x100000) status.Include(dstSystemFile);
    bool data_info = true;
    if (folder) {
      attributes |= 0x10;
      if (flags & 0x2000000) data_info = false;
    }
    entry->SetAttributes(attributes);
    entry->SetStatus(status);
    if (size > 0) {
      const std::vector<EWLExtent> extents = ParseExtentList(Field(keys, values, "be"));
      // A file's data is what its extents hold: where its size claims more, its read ends
      // with them, and says why.
      int64_t held = 0;
      for (const EWLExtent& e : extents) held = SaturatingAdd(held, std::max<int64_t>(e.size, 0));
      if (!folder && held < size) {
        LogDataStreamError(
            fmt::format(
                "{}\"{}\": {}", texts::kLTreeFileSizeHead, name,
                SizeBeyondDataText(
                    size, fmt::format("the {} bytes of its {} extents", held, extents.size()),
                    held)),
            kErrorInvalidData);
      }
      if (!extents.empty()) entry->SetRecordLocation(extents[0].offset);
      if (flags & 0x4000000) entry->SetRecordLocation(EWNumber(Field(keys, values, "du")));
      if (data_info && !extents.empty()) {
        std::unique_ptr<TByteInfo> info;
        if (extents.size() == 1) {
          info = std::make_unique<TByteInfo>();
        } else {
          auto cluster = std::make_unique<TClusterInfo>();
          cluster->SetBlockSize(1);
          info = std::move(cluster);
        }
        TPairList runs;
        for (const EWLExtent& e : extents) runs.AddPair(e.offset, e.size);
        info->RunLstAssign(runs);
        entry->SetPhysicalSize(info->DataSize());
        entry->SetDataInfo(info.release());
      }
      entry->SetPhysicalSize(size);
    }
    if (!folder && FImageStream != nullptr) {
      const uint64_t block = std::max<uint32_t>(FImageStream->BlockSize(), 1);
      FDiskSize += (static_cast<uint64_t>(size) + block - 1) / block * block;
    }
    return entry;
  } catch (const std::exception&) {
    LogDataStreamError(texts::kLTreeGetEntry, kErrorInvalidData);
    return nullptr;
  }
}

// ---- EWLogicalTree ----

void EWLogicalTree::ReadFoundBy(TFileImageSegment& segment, int64_t position, int64_t data_size) {
  auto* owner = dynamic_cast<TEWSetStream*>(segment.ImageStream());
  if (owner == nullptr) return;
  if (EWLogicalTree* tree = owner->LogicalTree()) tree->ReadFound(segment, position, data_size);
}

void EWLogicalTree::ReadFound(TFileImageSegment& segment, int64_t position, int64_t data_size) {
  FSegment = segment.SegmentNumber();
  FPosition = position;
  FSize = data_size;
  FTree->ReadSection(segment, position, data_size, FWithPrefix, &FPrefix);
}

void EWLogicalTree::BuildEntries(const TSegmentList& segments, TDataEntry* parent,
                                 TListOfEntries* out, TPAC* progress) {
  if (out == nullptr || segments.Count() == 0) return;
  FTree->InitForRead(parent, out, progress);
  if (FSegment >= 1 && FSegment <= segments.Count()) {
    TFileImageSegment* segment = segments.GetSegment(FSegment - 1);
    if (segment->Open() == 0 || segment->IsOpen())
      FTree->ReadSection(*segment, FPosition, FSize, FWithPrefix, &FPrefix);
  } else {
    // Not met by this stream: its segments came from the records. The walk reads the tree.
    TFileImageSegment* last = segments.Last();
    if (last->Open() == 0 || last->IsOpen()) last->AfterOpen(true);
  }
  FTree->Disarm();
}

void EWLogicalTree::Clear() {
  FTree->Clear();
  FSegment = 0;
}

}  // namespace ds

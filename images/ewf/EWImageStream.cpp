#include "images/ewf/EWImageStream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/StreamStrings.h"
#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "foundation/trace/UDebug.h"
#include "images/compression/zlibs.h"
#include "images/core/ChunkDecoder.h"
#include "images/core/FileBounds.h"
#include "images/core/SegmentFiles.h"
#include "images/ewf/EWSectionWalker.h"
#include "images/ewf/EWTexts.h"
#include "images/ewf/EWWriter.h"
#include "platform/WinError.h"

namespace ds {

namespace texts = ew_texts;

namespace {

// A section as the walk collected it.
struct CollectedSection {
  EW_SECTION_HEADER header;
  int64_t position = 0;  // of the descriptor
};

}  // namespace

// ---- TEWFileImageSegment ----

TEWImageStream* TEWFileImageSegment::EWStream() const {
  return static_cast<TEWImageStream*>(FImageStream);
}

const char* TEWFileImageSegment::SignatureUnreadText() const { return texts::kSignatureUnread; }
const char* TEWFileImageSegment::SignatureBadText() const { return texts::kSignatureBad; }
const char* TEWSFileImageSegment::SignatureUnreadText() const { return texts::kS01SignatureUnread; }
const char* TEWSFileImageSegment::SignatureBadText() const { return texts::kS01SignatureBad; }

bool TEWFileImageSegment::ReadFileHeaderSignature() {
  const std::vector<uint8_t> bytes = ReadAt(0, 8);
  if (bytes.size() < 8) {
    LogDataStreamError(SignatureUnreadText(), texts::kBadSignature);
    Note(SignatureUnreadText(), 2);
    Refuse(fmt::format("segment file \"{}\" holds {} bytes, fewer than the 8-byte signature",
                       FFileName, FStream != nullptr ? FStream->Size() : 0));
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), FFileSignature.begin());
  if (FFileSignature != ExpectedSignature()) {
    LogDataStreamError(SignatureBadText(), texts::kBadSignature);
    Note(SignatureBadText(), 2);
    Refuse(fmt::format("segment file \"{}\" starts with {}, not the signature {}", FFileName,
                       BytesToHex(FFileSignature), BytesToHex(ExpectedSignature())));
    return false;
  }
  return true;
}

bool TEWFileImageSegment::ReadFileFieldsSignature() {
  const std::vector<uint8_t> bytes = ReadAt(8, 5);
  if (bytes.size() < 5) {
    LogDataStreamError(texts::kFieldsUnread, kErrorHandleEof);
    Refuse(fmt::format("segment file \"{}\" ends inside the 13-byte file header", FFileName));
    return false;
  }
  if (!EWFieldsValid(bytes)) {
    LogDataStreamError(texts::kFieldsBad, texts::kBadSignature);
    Refuse(fmt::format("file header fields of \"{}\" are {}, not 01 .. .. 00 00", FFileName,
                       BytesToHex(bytes)));
    return false;
  }
  // A segment's place in the set comes from its file name, and its chunks follow those of the
  // segments before it: a file renamed, or copied over another, would read as the bytes of
  // another part of the disk. Its header says which segment it is.
  const int32_t number = EWFieldsSegmentNumber(bytes);
  if (FSegmentNumber >= 1 && number != FSegmentNumber) {
    LogDataStreamError(texts::kFieldsBad, texts::kBadSignature);
    Refuse(fmt::format(
        "segment file \"{}\" says it is segment {} of its set, but lies in the place of "
        "segment {} (renamed, copied over another segment, or the set opened from another file "
        "than its first segment)",
        FFileName, number, FSegmentNumber));
    return false;
  }
  return true;
}

uint32_t TEWFileImageSegment::AfterOpen(bool force) {
  uint32_t result = TFileImageSegment::AfterOpen(force);
  TEWImageStream* owner = EWStream();
  // A segment read again must not keep its old tables, nor may the stream keep using them.
  if (owner != nullptr && !FTables.empty()) owner->ForgetTablesOf(*this);
  FTables.clear();
  FSectionList.clear();
  FRefusal.clear();
  FWalkComplete = false;
  FSectionsKnown = false;
  FByteOffset = -1;
  FChunkCount = 0;
  // A set opened before: the segment's record stands for its sections.
  if (owner != nullptr && !force && owner->FSet.LoadSegmentRecord(*this, [&](TStream& record) {
        LoadFromStream(record, owner->BytesPerChunk());
      })) {
    FSectionsKnown = true;
    return result;
  }
  FTables.clear();
  FSectionList.clear();
  if (!ReadFileHeaderSignature() || !ReadFileFieldsSignature()) {
    result = texts::kBadSignature;
    FStatus.Include(ssCorrupt);
  }
  if (result == 0) {
    if (owner != nullptr) ++owner->FSectionWalks;
    FErrorCodeSeg = static_cast<int32_t>(ReadSections());
    FSectionsKnown = true;
  }
  if (result != 0 || owner == nullptr) return result;
  if (FByteOffset >= 0) return 0;
  if (FSegmentNumber <= 1) {
    SetByteOffSet(owner->BytesPerChunk(), 0);
    owner->StoreInCache(*this);
    return 0;
  }
  const int32_t index = FSegmentNumber - 1;
  if (index > owner->Segments().Count()) {
    SetByteOffSet(owner->BytesPerChunk(), -1);
    return 0;
  }
  owner->OpenSegmentsBefore(index);
  const auto* previous = static_cast<TEWFileImageSegment*>(owner->Segments()[index - 1]);
  const int64_t bytes_per_chunk = owner->BytesPerChunk();
  int64_t offset = -1;
  // A predecessor whose walk broke off has tables for only part of its chunks: what follows
  // it cannot be placed.
  if (previous->FByteOffset >= 0 && previous->FWalkComplete && bytes_per_chunk > 0) {
    offset =
        SaturatingAdd(previous->FByteOffset, SaturatingMul(previous->FChunkCount, bytes_per_chunk));
  }
  SetByteOffSet(bytes_per_chunk, offset);
  owner->StoreInCache(*this);
  return 0;
}

void TEWFileImageSegment::SaveToStream(TStream& stream) const {
  stream.WriteBuffer(FFileSignature.data(), static_cast<int32_t>(FFileSignature.size()));
  stream.WriteBuffer(FVolumeHeader.raw.data(), kEWVolumeHeaderSize);
  stream.WriteValue<int64_t>(FByteOffset);
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(FTables.size()));
  for (const auto& table : FTables) {
    stream.WriteValue<uint32_t>(table->TableNo);
    stream.WriteBuffer(table->Header.raw.data(), kEWTableHeaderSize);
    stream.WriteValue<int64_t>(table->EntriesStart);
    stream.WriteValue<int64_t>(table->SectorsEnd);
    stream.WriteValue<int64_t>(table->ByteOffset);
    stream.WriteValue<uint8_t>(table->CompletelyUncompressed ? 1 : 0);
    stream.WriteValue<int64_t>(table->SectionEnd);
  }
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(FErrorCodeSeg));
  stream.WriteValue<uint8_t>(FStatus.Bits());
  stream.WriteValue<uint8_t>(FWalkComplete ? 1 : 0);
}

void TEWFileImageSegment::LoadFromStream(TStream& stream, int64_t bytes_per_chunk) {
  stream.ReadBuffer(FFileSignature.data(), static_cast<int32_t>(FFileSignature.size()));
  stream.ReadBuffer(FVolumeHeader.raw.data(), kEWVolumeHeaderSize);
  const auto byte_offset = stream.ReadValue<int64_t>();
  const auto count = stream.ReadValue<uint32_t>();
  FTables.clear();
  for (uint32_t i = 0; i < count; ++i) {
    auto table = std::make_unique<TEWTableInfo>(this, stream.ReadValue<uint32_t>());
    stream.ReadBuffer(table->Header.raw.data(), kEWTableHeaderSize);
    table->ChunkCount = table->Header.ChunkCount();
    table->EntriesStart = stream.ReadValue<int64_t>();
    table->SectorsEnd = stream.ReadValue<int64_t>();
    table->ByteOffset = stream.ReadValue<int64_t>();
    table->CompletelyUncompressed = stream.ReadValue<uint8_t>() != 0;
    table->SectionEnd = stream.ReadValue<int64_t>();
    FTables.push_back(std::move(table));
  }
  FErrorCodeSeg = static_cast<int32_t>(stream.ReadValue<uint32_t>());
  FStatus = TSegementStatuses::FromBits(stream.ReadValue<uint8_t>());
  FWalkComplete = stream.ReadValue<uint8_t>() != 0;
  SetByteOffSet(bytes_per_chunk, byte_offset);
}

void TEWFileImageSegment::SetByteOffSet(int64_t bytes_per_chunk, int64_t value) {
  FByteOffset = value < 0 ? -1 : value;
  FChunkCount = 0;
  int64_t running = FByteOffset;
  // The chunk number of a table's first chunk follows from the segment's image offset.
  int64_t chunk = FByteOffset == 0 ? 0 : -1;
  if (FByteOffset > 0 && bytes_per_chunk > 0) chunk = FByteOffset / bytes_per_chunk;
  for (const auto& table : FTables) {
    const int64_t count = table->ChunkCount;
    table->ByteOffset = running;
    table->FirstChunk = chunk;
    if (running >= 0) running = SaturatingAdd(running, SaturatingMul(count, bytes_per_chunk));
    if (chunk >= 0) chunk = SaturatingAdd(chunk, count);
    table->ByteEnd = running >= 0 ? running - 1 : -1;
    FChunkCount = SaturatingAdd(FChunkCount, count);
  }
}

struct TEWFileImageSegment::SectionWalk {
  int64_t file_size = 0;
  int64_t previous_data = 0;  // the data start of the descriptor before
  std::vector<CollectedSection> collected;
  uint32_t result = 0;
  bool ended_on_empty_type = false;
  int64_t invalid_at = 0;  // the descriptor with an empty type that ended the walk
};

struct TEWFileImageSegment::SectionRead {
  bool table2_seen = false;
  // 0 until a "sectors" section is met: a table before any holds its chunk data itself
  // (the original layout, as of SMART images), and its last chunk ends with the section.
  int64_t sectors_end = 0;
  int64_t sectors_start = 0;  // where the chunk data of that section begins
  // The table read last, until it is held against its mirror or what follows shows it has
  // none; and whether it is the last table that addresses its "sectors" section.
  TEWTableInfo* unsettled = nullptr;
  int64_t unsettled_at = 0;  // its descriptor
  bool last_of_sectors = true;
  // A table was refused: neither it nor a table after it places a chunk.
  bool tables_refused = false;
  // The segment's volume record is another set's: none of its tables is read.
  bool foreign = false;
  // The entries of a table that addresses a "sectors" section are followed by their Adler-32
  // where its section has room for it; a table that holds its chunk data has none.
  bool entries_checksum = true;
};

uint32_t TEWFileImageSegment::ReadSections() {
  Note(texts::kReadingSections, 0);
  SectionWalk walk;
  walk.file_size = FStream->Size();
  WalkSections(
      *FStream, {.descriptor_size = kEWSectionHeaderSize, .first = kEWFileHeaderSize},
      [&](int64_t position, std::span<const uint8_t> bytes, int64_t& next) {
        return TakeDescriptor(position, bytes, next, walk);
      },
      [&](int64_t position, bool inside) { return DescriptorOutside(position, inside, walk); },
      [](int64_t, int64_t) {});  // the handler's own rule is the walker's
  if (walk.result == texts::kNoDescriptorCode) return walk.result;
  // A walk ended by a descriptor without a type reads no more than the first section.
  const size_t count =
      walk.ended_on_empty_type ? std::min<size_t>(walk.collected.size(), 1) : walk.collected.size();
  if (const uint32_t raised = ReadCollected(walk, count); raised != 0) return raised;
  if (walk.ended_on_empty_type) {
    LogDataStreamError(texts::kFileSeekFailed, texts::kFileCorrupt);
    Note(texts::kInvalidSection + std::to_string(walk.invalid_at), 2);
  }
  return walk.result;
}

EWWalkEnd TEWFileImageSegment::TakeDescriptor(int64_t position, std::span<const uint8_t> bytes,
                                              int64_t& next, SectionWalk& walk) {
  const EW_SECTION_HEADER h = DecodeDescriptor(position, bytes, walk.file_size);
  if (h.type == "done" || h.type == "next") {
    if (h.type == "done") FStatus.Include(ssDone);
    FWalkComplete = true;
    return EWWalkEnd::kEnd;
  }
  if (h.type.empty() || h.next < 0 || h.next <= walk.previous_data || h.next > walk.file_size) {
    if (h.type.empty()) {
      Refuse(fmt::format("the section descriptor at offset {} of \"{}\" has no type", position,
                         FFileName));
    } else {
      Refuse(
          fmt::format("section '{}' at offset {} of \"{}\" names its next section at "
                      "{}, outside {} to {}",
                      h.type, position, FFileName, h.next, walk.previous_data + 1, walk.file_size));
    }
    LogDataStreamError(texts::kFileSeekFailed, texts::kFileCorrupt);
    Note(texts::kFileSeekFailed, 2);
    walk.result = texts::kFileCorrupt;
    walk.ended_on_empty_type = h.type.empty();
    if (walk.ended_on_empty_type) walk.invalid_at = position;
    return EWWalkEnd::kBroken;
  }
  walk.collected.push_back({h, position});
  walk.previous_data = position + kEWSectionHeaderSize;
  next = h.next;
  return EWWalkEnd::kNext;
}

EW_SECTION_HEADER TEWFileImageSegment::DecodeDescriptor(int64_t position,
                                                        std::span<const uint8_t> bytes,
                                                        int64_t file_size) {
  EW_SECTION_HEADER h = *DecodeSectionDescriptor(bytes);
  TEWImageStream* owner = EWStream();
  if (!h.crc_ok && owner != nullptr) {
    owner->RaiseOnError(texts::kSectionAdler + std::to_string(position), FFileName, 2);
  }
  FSectionList.push_back(h.type);
  // A size of 0, or one that runs past the file, is read up to the next section.
  if (const int64_t size = SectionSizeInFile(h, position, file_size); size != h.size) {
    h.size = size;
    Note(texts::kCorrectingSection + h.type + "   Size = " + std::to_string(h.size), 1);
  }
  Debugger().SendEvent("ReadSections", texts::kSectionsDebug,
                       TraceArgs(fmt::format("{:<20}", h.type), position, h.next));
  Note(texts::kListSection + h.type, 0);
  Note(texts::kListPosition + std::to_string(position), 0);
  Note(texts::kListSize + std::to_string(h.size), 0);
  if (h.type.size() < 2 && FTestModeSeg && FOnProcErrorSeg) {
    Note(texts::kShortTypeHead + std::to_string(position), 2);
    Note(texts::kShortTypeFile + FFileName, 2);
    Note(texts::kShortTypeBytes + BytesToHex(bytes.first(16)), 2);
    Note(texts::kShortTypeNext + std::to_string(h.next), 2);
    Note(texts::kShortTypeSize + std::to_string(h.size), 2);
    Note(texts::kShortTypeCrc + std::to_string(h.crc), 2);
  }
  return h;
}

EWWalkEnd TEWFileImageSegment::DescriptorOutside(int64_t position, bool inside, SectionWalk& walk) {
  // The chain ends where fewer bytes than a descriptor are left.
  if (!inside) return EWWalkEnd::kEnd;
  LogDataStreamError(texts::kFirstSectionUnread, texts::kNoDescriptorCode);
  Refuse(fmt::format("the section descriptor at offset {} of \"{}\" cannot be read", position,
                     FFileName));
  walk.result = texts::kNoDescriptorCode;
  return EWWalkEnd::kBroken;
}

uint32_t TEWFileImageSegment::ReadCollected(const SectionWalk& walk, size_t count) {
  // Sections of any other type are listed by the walk and not read.
  static constexpr EWSectionHandler<std::string_view, SectionHandler> kHandlers[] = {
      {"header", &TEWFileImageSegment::OnHeader}, {"header2", &TEWFileImageSegment::OnHeader2},
      {"data", &TEWFileImageSegment::OnVolume},   {"volume", &TEWFileImageSegment::OnVolume},
      {"disk", &TEWFileImageSegment::OnVolume},   {"sectors", &TEWFileImageSegment::OnSectors},
      {"table", &TEWFileImageSegment::OnTable},   {"table2", &TEWFileImageSegment::OnTable2},
      {"ltree", &TEWFileImageSegment::OnLTree},   {"hash", &TEWFileImageSegment::OnHash},
      {"digest", &TEWFileImageSegment::OnDigest},
  };
  try {
    SectionRead read;
    for (size_t i = 0; i < count; ++i) {
      const CollectedSection& s = walk.collected[i];
      if (s.header.type == "table") {
        // The table before is settled first, with what was told of it: whether it ends its
        // sectors section is this one's to tell from here on.
        SettleTable(nullptr, 0, read);
        // Another table before the next "sectors" section ends this one's last chunk instead.
        read.last_of_sectors = true;
        for (size_t j = i + 1; j < walk.collected.size(); ++j) {
          const std::string& type = walk.collected[j].header.type;
          if (type == "sectors") break;
          if (type == "table") read.last_of_sectors = false;
        }
      }
      const SectionHandler handler = FindSectionHandler(kHandlers, s.header.type);
      if (handler != nullptr && !(this->*handler)(s.header, s.position, read)) break;
    }
    SettleTable(nullptr, 0, read);
    if (read.tables_refused || read.foreign) {
      // The chunks after the refused table cannot be placed, nor the segments after this one.
      FWalkComplete = false;
      return texts::kFileCorrupt;
    }
  } catch (...) {
    LogDataStreamError(texts::kCorrupted, texts::kFileCorrupt);
    Note(texts::kCorruptedException, 2);
    Refuse(fmt::format("the sections of \"{}\" cannot be read", FFileName));
    return texts::kFileCorrupt;
  }
  return 0;
}

bool TEWFileImageSegment::OnHeader(const EW_SECTION_HEADER& section, int64_t position,
                                   SectionRead&) {
  TEWImageStream* owner = EWStream();
  return owner == nullptr ||
         ReadHeaderSection(section, position + kEWSectionHeaderSize, false, owner->FHeaderInfo);
}

bool TEWFileImageSegment::OnHeader2(const EW_SECTION_HEADER& section, int64_t position,
                                    SectionRead&) {
  TEWImageStream* owner = EWStream();
  return owner == nullptr ||
         ReadHeaderSection(section, position + kEWSectionHeaderSize, true, owner->FHeader2Info);
}

bool TEWFileImageSegment::OnVolume(const EW_SECTION_HEADER& section, int64_t position,
                                   SectionRead& read) {
  // Past a "table2" section a volume record is not read.
  if (read.table2_seen) return true;
  if (!ReadVolumeSection(section, position + kEWSectionHeaderSize)) return false;
  TEWImageStream* owner = EWStream();
  if (owner == nullptr) return true;
  // A record whose checksum fails was damaged, not written for another set, and a damaged
  // record of the set is no measure of the others: neither tells whose a segment is (the
  // tables of the whole set are still held against the set's count).
  if (FVolumeHeader.CrcOk() && owner->FVolumeInfo.CrcOk() && VolumeOfAnotherSet(section)) {
    read.foreign = true;
    read.unsettled = nullptr;
    return false;
  }
  owner->SetVolumeInfo(FVolumeHeader);
  return true;
}

bool TEWFileImageSegment::VolumeOfAnotherSet(const EW_SECTION_HEADER& section) {
  TEWImageStream* owner = EWStream();
  // A later segment repeats the set's volume record: one that names another value in any of
  // its fields was written for another acquisition (another disk, or the same disk acquired
  // again with other settings, whose chunks lie elsewhere), and its chunks are not this set's.
  // Every record of a set is a copy of the first, so an identifier of zeros is compared as any
  // other. A chunk count that differs alone is left to the tables of the whole set, which are
  // held against the set's count at the open's end.
  if (owner == nullptr || FSegmentNumber <= 1 || !owner->FVolumeKnown) return false;
  const std::string differ = EWVolumeDisagreement(FVolumeHeader, owner->FVolumeInfo);
  if (differ.empty()) return false;
  Refuse(fmt::format("segment file \"{}\" belongs to another set: its {} section names {}",
                     FFileName, section.type, differ));
  LogDataStreamError(texts::kCorrupted, texts::kFileCorrupt);
  FStatus.Include(ssCorrupt);
  // None of its tables places a chunk, not even one read before the record.
  FTables.clear();
  return true;
}

bool TEWFileImageSegment::OnSectors(const EW_SECTION_HEADER& section, int64_t position,
                                    SectionRead& read) {
  SettleTable(nullptr, 0, read);
  read.sectors_end = section.next;
  read.sectors_start = position + kEWSectionHeaderSize;
  return true;
}

bool TEWFileImageSegment::OnTable(const EW_SECTION_HEADER& section, int64_t position,
                                  SectionRead& read) {
  SettleTable(nullptr, 0, read);
  if (read.tables_refused) return true;
  if (!ReadTableSection(section, position + kEWSectionHeaderSize)) return false;
  read.unsettled = FTables.back().get();
  read.unsettled_at = position;
  const int64_t section_end = position + section.size;
  FTables.back()->SectionEnd = section_end;
  FTables.back()->SectorsEnd =
      read.sectors_end != 0
          ? read.sectors_end
          : (section.next > position ? std::min(section_end, section.next) : section_end);
  return true;
}

bool TEWFileImageSegment::OnTable2(const EW_SECTION_HEADER& section, int64_t position,
                                   SectionRead& read) {
  read.table2_seen = true;
  SettleTable(&section, position, read);
  return true;
}

std::string TEWFileImageSegment::TableCopyDisagreement(const EW_TABLE_HEADER& header,
                                                       int64_t entries_start, int64_t section_end,
                                                       const SectionRead& read,
                                                       std::vector<uint8_t>& entries) {
  const int64_t room = std::max<int64_t>(section_end - entries_start, 0) / 4;
  // A head naming more entries than the section holds needs no read to disagree.
  const int64_t wanted = std::min<int64_t>(header.ChunkCount(), room);
  entries = ReadAt(entries_start, wanted * 4);
  if (static_cast<int64_t>(entries.size()) < wanted * 4) {
    return fmt::format("{} of its {} entries can be read", entries.size() / 4, wanted);
  }
  const int64_t c = EWStream() != nullptr ? EWStream()->BytesPerChunk() : 0;
  std::optional<uint32_t> checksum;
  const int64_t entries_end = entries_start + wanted * 4;
  if (read.entries_checksum && wanted == int64_t{header.ChunkCount()} &&
      section_end - entries_end >= 4) {
    const std::vector<uint8_t> stored = ReadAt(entries_end, 4);
    if (stored.size() == 4) checksum = ByteReader(stored).LE32(0);
  }
  std::string fault = EWTableDisagreement(header, entries, read.sectors_start, read.sectors_end,
                                          read.last_of_sectors, c, checksum);
  const uint64_t count = header.ChunkCount();
  if (!fault.empty() || !read.last_of_sectors || count == 0 || c <= 0 || c > kEWMaxChunkSize ||
      read.sectors_start >= read.sectors_end) {
    return fault;
  }
  // Compressed chunks are small, so a count one short can leave the last chunk's run to the
  // sectors section's end within one chunk's bounds while it holds the next chunk too: the
  // last chunk's stream ends before its run does, and the rest is a chunk of its own (a stream
  // that decodes, or a stored chunk's bytes). Each chunk after it would read as the one before.
  const size_t at = static_cast<size_t>(count - 1) * 4;
  const uint32_t value = uint32_t{entries[at]} | uint32_t{entries[at + 1]} << 8 |
                         uint32_t{entries[at + 2]} << 16 | uint32_t{entries[at + 3]} << 24;
  if ((value & kEWChunkCompressed) == 0) return fault;
  const auto last = static_cast<int64_t>(header.BaseOffset() + (value & ~kEWChunkCompressed));
  const int64_t run = read.sectors_end - last;
  const std::vector<uint8_t> stored = ReadAt(last, run);
  if (static_cast<int64_t>(stored.size()) != run) return fault;
  const auto capacity = static_cast<uint32_t>(c);
  const size_t used = ZLibStreamLength(stored.data(), stored.size(), capacity);
  if (used == 0 || used >= stored.size()) return fault;
  const size_t rest = stored.size() - used;
  if (rest >= static_cast<size_t>(c) ||
      ZLibStreamLength(stored.data() + used, rest, capacity) != 0) {
    fault = fmt::format(
        "it names {} entries, and the stream of its last chunk at {} ends after "
        "{} of the {} bytes to the sectors section's end, before another chunk",
        count, last, used, run);
  }
  return fault;
}

void TEWFileImageSegment::SettleTable(const EW_SECTION_HEADER* mirror, int64_t mirror_at,
                                      SectionRead& settling) {
  TEWTableInfo* table = settling.unsettled;
  settling.unsettled = nullptr;
  if (table == nullptr || table != FTables.back().get()) return;
  // Without a "sectors" section before it, the table's chunk data follows its entries in its
  // own section, up to where the table's last chunk ends.
  SectionRead read = settling;
  if (read.sectors_end == 0) {
    read.sectors_start =
        SaturatingAdd(table->EntriesStart, SaturatingMul(int64_t{table->Header.ChunkCount()}, 4));
    read.sectors_end = table->SectorsEnd;
    read.last_of_sectors = true;
    read.entries_checksum = false;
  }
  // The table and its mirror are two copies of one list: a copy that disagrees with the head's
  // checksum, the room of its section or the sectors section it addresses would place chunks
  // where they do not lie. The copy that agrees is read; where neither does, or they agree
  // each with the rest but not with each other, the table is refused: never shifted.
  std::vector<uint8_t> entries;
  const std::string fault =
      TableCopyDisagreement(table->Header, table->EntriesStart, table->SectionEnd, read, entries);
  const std::string where =
      fmt::format("table at offset {} of \"{}\"", read.unsettled_at, FFileName);
  if (mirror == nullptr) {
    if (fault.empty()) return;
    RefuseTable(fmt::format("{}: {}", where, fault), settling);
    return;
  }
  const std::vector<uint8_t> head = ReadAt(mirror_at + kEWSectionHeaderSize, kEWTableHeaderSize);
  std::string mirror_fault = "its head cannot be read";
  EW_TABLE_HEADER mirror_header;
  std::vector<uint8_t> mirror_entries;
  const int64_t mirror_entries_start = mirror_at + kEWSectionHeaderSize + kEWTableHeaderSize;
  const int64_t mirror_end = mirror_at + mirror->size;
  if (head.size() == static_cast<size_t>(kEWTableHeaderSize)) {
    mirror_header = DecodeTableHeader(head);
    mirror_fault = TableCopyDisagreement(mirror_header, mirror_entries_start, mirror_end, read,
                                         mirror_entries);
  }
  const std::string mirror_where = fmt::format("its mirror table2 at offset {}", mirror_at);
  if (fault.empty() && !mirror_fault.empty()) {
    Note(fmt::format("{} is read; {} disagrees: {}", where, mirror_where, mirror_fault), 1);
    return;
  }
  if (fault.empty()) {
    const bool same = mirror_header.ChunkCount() == table->Header.ChunkCount() &&
                      mirror_header.BaseOffset() == table->Header.BaseOffset() &&
                      mirror_entries == entries;
    if (same) return;
    RefuseTable(fmt::format("{} names {} entries from base {}, {} names {} from base {}, and "
                            "they differ where each agrees with the segment",
                            where, table->Header.ChunkCount(), table->Header.BaseOffset(),
                            mirror_where, mirror_header.ChunkCount(), mirror_header.BaseOffset()),
                settling);
    return;
  }
  if (mirror_fault.empty()) {
    // The mirror stands for the table, as it is written to.
    Note(fmt::format("{} disagrees ({}); {} is read", where, fault, mirror_where), 1);
    table->Header = mirror_header;
    table->ChunkCount = mirror_header.ChunkCount();
    table->EntriesStart = mirror_entries_start;
    table->SectionEnd = mirror_end;
    return;
  }
  RefuseTable(fmt::format("{}: {}; {}: {}", where, fault, mirror_where, mirror_fault), settling);
}

void TEWFileImageSegment::RefuseTable(const std::string& reason, SectionRead& read) {
  // It keeps the place of its chunks, whose reads fail with the reason; how many it holds is
  // known only when the rest of the set tells (TEWImageStream::PlaceAfterRefusedTable).
  FTables.back()->Refusal = reason;
  read.tables_refused = true;
  LogDataStreamError(texts::kCorrupted, texts::kFileCorrupt);
  Note(reason, 2);
  Refuse(reason);
}

bool TEWFileImageSegment::OnLTree(const EW_SECTION_HEADER& section, int64_t position,
                                  SectionRead&) {
  ReadLTreeSection(section, position + kEWSectionHeaderSize);
  return true;
}

bool TEWFileImageSegment::OnHash(const EW_SECTION_HEADER& section, int64_t position, SectionRead&) {
  if (TEWImageStream* owner = EWStream()) owner->FDigests.md5.clear();
  ReadHashSection(section, position + kEWSectionHeaderSize);
  return true;
}

bool TEWFileImageSegment::OnDigest(const EW_SECTION_HEADER& section, int64_t position,
                                   SectionRead&) {
  ReadSHA1Section(section, position + kEWSectionHeaderSize);
  return true;
}

bool TEWFileImageSegment::ReadHeaderSection(const EW_SECTION_HEADER& section, int64_t position,
                                            bool utf16, std::string& text) {
  const int64_t size = std::min(SectionDataSize(section), kEWMaxHeaderSectionSize);
  const std::vector<uint8_t> packed = ReadAt(position, size);
  std::vector<uint8_t> plain;
  int32_t error = 0;
  const uint32_t n = packed.empty()
                         ? 0
                         : ZLibInflateBuffer(packed.data(), static_cast<int32_t>(packed.size()),
                                             plain, error, kZSyncFlush);
  if (n == 0) {
    LogDataStreamError(texts::kHeaderUnread, kErrorHandleEof);
    return false;
  }
  plain.resize(n);
  if (utf16) {
    text = plain.size() > 2 ? Utf16LEToUtf8(std::span(plain).subspan(2)) : std::string();
  } else {
    const auto end = std::find(plain.begin(), plain.end(), uint8_t{0});
    text.assign(plain.begin(), end);
  }
  // Test mode shows the case text, but never the password it may hold.
  Note(texts::kHeaderText + CaseTextWithoutPassword(text), 0);
  return true;
}

bool TEWFileImageSegment::ReadVolumeSection(const EW_SECTION_HEADER& section, int64_t position) {
  if (section.size != kEWVolumeSectionSize) Note(texts::kVolumeSizeMismatch, 1);
  const std::vector<uint8_t> bytes = ReadAt(position, kEWVolumeHeaderSize);
  // An S01 volume record is shorter than an E01 one and its section may be the last of a
  // small file: what the section holds is enough when the file ends before 1052 bytes.
  const int64_t in_section = SectionDataSize(section);
  if (bytes.size() < kEWVolumeHeaderSize &&
      (bytes.size() < 24 || static_cast<int64_t>(bytes.size()) < in_section)) {
    Refuse(fmt::format("volume section at offset {} of \"{}\" holds {} of its {} bytes",
                       position - kEWSectionHeaderSize, FFileName, bytes.size(),
                       kEWVolumeHeaderSize));
    LogDataStreamError(texts::kVolumeUnread, kErrorHandleEof);
    Note(texts::kVolumeUnread, 2);
    return false;
  }
  FVolumeHeader = DecodeVolumeHeader(bytes);
  if (FTestModeSeg && FOnProcErrorSeg) {
    const EW_VOLUME_HEADER& v = FVolumeHeader;
    const std::string values[] = {std::to_string(v.DiskType()),
                                  std::to_string(v.ChunkCount()),
                                  std::to_string(v.SectorsPerChunk()),
                                  std::to_string(v.BytesPerSector()),
                                  std::to_string(v.SectorCount()),
                                  std::to_string(v.Mediaflag()),
                                  std::to_string(v.CompressionLevel()),
                                  std::to_string(v.ErrorGranularity()),
                                  BytesToHex(v.GUID())};
    for (size_t i = 0; i < std::size(values); ++i) Note(texts::kVolumeFields[i] + values[i], 0);
  }
  return true;
}

bool TEWFileImageSegment::ReadTableSection(const EW_SECTION_HEADER& section, int64_t position) {
  const std::vector<uint8_t> bytes = ReadAt(position, kEWTableHeaderSize);
  if (bytes.size() < kEWTableHeaderSize) {
    LogDataStreamError(texts::kTableUnread, kErrorHandleEof);
    Note(texts::kTableUnread, 2);
    return false;
  }
  auto table = std::make_unique<TEWTableInfo>(this, static_cast<uint32_t>(FTables.size()));
  table->Header = DecodeTableHeader(bytes);
  if (!table->Header.CrcOk() && EWStream() != nullptr) {
    EWStream()->RaiseOnError(texts::kTableAdler + std::to_string(position), FFileName, 2);
  }
  table->ChunkCount = table->Header.ChunkCount();
  table->EntriesStart = position + kEWTableHeaderSize;
  table->CompletelyUncompressed = false;
  if (FTestModeSeg && FOnProcErrorSeg) {
    const std::string values[] = {std::to_string(position),
                                  std::to_string(table->Header.ChunkCount()),
                                  std::to_string(table->Header.BaseOffset()),
                                  BytesToHex(std::span(table->Header.raw).subspan(4, 4))};
    for (size_t i = 0; i < std::size(values); ++i) Note(texts::kTableFields[i] + values[i], 0);
  }
  FTables.push_back(std::move(table));
  return true;
}

bool TEWFileImageSegment::ReadHashSection(const EW_SECTION_HEADER& section, int64_t position) {
  if (section.size != kEWHashSectionSize) Note(texts::kHashSizeMismatch, 1);
  const auto digests = DecodeHashData(ReadAt(position, kEWHashDataSize));
  if (!digests) {
    LogDataStreamError(texts::kHashUnread, texts::kBadSignature);
    return false;
  }
  TEWImageStream* owner = EWStream();
  if (owner == nullptr) return true;
  if (!digests->crc_ok) owner->RaiseOnError(texts::kHashAdler, FFileName, 2);
  owner->FDigests.md5 = digests->md5;
  Note(texts::kHashText + digests->md5, 0);
  return true;
}

bool TEWFileImageSegment::ReadSHA1Section(const EW_SECTION_HEADER& section, int64_t position) {
  if (section.size != kEWDigestSectionSize) Note(texts::kHashSizeMismatch, 1);
  const auto digests = DecodeDigestData(ReadAt(position, kEWDigestDataSize));
  if (!digests) {
    LogDataStreamError(texts::kSHA1Unread, texts::kBadSignature);
    return false;
  }
  TEWImageStream* owner = EWStream();
  if (owner == nullptr) return true;
  if (!digests->crc_ok) owner->RaiseOnError(texts::kSHA1Adler, FFileName, 2);
  owner->FDigests.sha1 = digests->sha1;
  if (owner->FDigests.md5.empty()) owner->FDigests.md5 = digests->md5;
  return true;
}

void TEWFileImageSegment::CreateWriter() {
  FWriter = std::make_unique<TEWFileImageSegmentWriter>(this);
}

// ---- TEWSFileImageSegment ----

void TEWSFileImageSegment::CreateWriter() {
  FWriter = std::make_unique<TEWSFileImageSegmentWriter>(this);
}

uint32_t TEWSFileImageSegment::ReadSections() {
  const int64_t file_size = FStream->Size();
  uint32_t result = 0;
  FTablesRefused = false;
  WalkSections(
      *FStream, {.descriptor_size = kEWSectionHeaderSize, .first = kEWFileHeaderSize},
      [&](int64_t position, std::span<const uint8_t> bytes, int64_t& next) {
        return TakeS01Descriptor(position, bytes, file_size, next, result);
      },
      [&](int64_t position, bool) {
        LogDataStreamError(texts::kS01FirstSectionUnread, texts::kNoDescriptorCodeS01);
        Refuse(fmt::format("no section descriptor can be read at offset {} of \"{}\"", position,
                           FFileName));
        result = texts::kNoDescriptorCodeS01;
        return EWWalkEnd::kBroken;
      },
      [&](int64_t position, int64_t next) {
        Refuse(
            fmt::format("the section at offset {} of \"{}\" names its next section at {}, "
                        "inside the descriptor before it",
                        position, FFileName, next));
        S01SeekFailed(result);
      });
  if (FTablesRefused) {
    // The chunks after the refused table cannot be placed, nor the segments after this one.
    FWalkComplete = false;
    if (result == 0) result = texts::kFileCorrupt;
  }
  return result;
}

EWWalkEnd TEWSFileImageSegment::TakeS01Descriptor(int64_t position, std::span<const uint8_t> bytes,
                                                  int64_t file_size, int64_t& next,
                                                  uint32_t& result) {
  // Sections of any other type are listed and not read.
  static constexpr EWSectionHandler<std::string_view, S01Handler> kHandlers[] = {
      {"header", &TEWSFileImageSegment::OnS01Header}, {"data", &TEWSFileImageSegment::OnS01Volume},
      {"volume", &TEWSFileImageSegment::OnS01Volume}, {"disk", &TEWSFileImageSegment::OnS01Volume},
      {"table", &TEWSFileImageSegment::OnS01Table},   {"done", &TEWSFileImageSegment::OnS01Done},
  };
  EW_SECTION_HEADER h = *DecodeSectionDescriptor(bytes);
  FSectionList.push_back(h.type);
  h.size = SectionSizeInFile(h, position, file_size);
  if (const S01Handler handler = FindSectionHandler(kHandlers, h.type)) {
    (this->*handler)(h, position);
  }
  if (h.type == "done" || h.type == "next") {
    FWalkComplete = true;
    return EWWalkEnd::kEnd;
  }
  // Every step must move forward: a chain that returns to an earlier descriptor would
  // otherwise be walked for ever.
  if (h.type.empty() || h.next <= position || h.next > file_size) {
    Refuse(
        fmt::format("section '{}' at offset {} of \"{}\" names its next section at {}, "
                    "outside {} to {}",
                    h.type, position, FFileName, h.next, position + 1, file_size));
    return S01SeekFailed(result);
  }
  next = h.next;
  return EWWalkEnd::kNext;
}

EWWalkEnd TEWSFileImageSegment::S01SeekFailed(uint32_t& result) {
  LogDataStreamError(texts::kS01FileSeekFailed, texts::kFileCorrupt);
  result = texts::kFileCorrupt;
  return EWWalkEnd::kBroken;
}

void TEWSFileImageSegment::OnS01Header(const EW_SECTION_HEADER& section, int64_t position) {
  if (TEWImageStream* owner = EWStream()) {
    ReadHeaderSection(section, position + kEWSectionHeaderSize, false, owner->FHeaderInfo);
  }
}

void TEWSFileImageSegment::OnS01Volume(const EW_SECTION_HEADER& section, int64_t position) {
  TEWImageStream* owner = EWStream();
  if (!ReadVolumeSection(section, position + kEWSectionHeaderSize) || owner == nullptr) return;
  if (VolumeOfAnotherSet(section)) {
    FTablesRefused = true;
    return;
  }
  owner->SetVolumeInfo(FVolumeHeader);
}

void TEWSFileImageSegment::OnS01Table(const EW_SECTION_HEADER& section, int64_t position) {
  if (section.next == 0) {
    FStatus.Include(ssCorrupt);
  } else if (!FTablesRefused && ReadTableSection(section, position + kEWSectionHeaderSize)) {
    // The chunk data of an S01 table lies inside the table section.
    FTables.back()->SectorsEnd = section.next;
    FTables.back()->SectionEnd = position + section.size;
    SectionRead read;
    read.unsettled = FTables.back().get();
    read.unsettled_at = position;
    SettleTable(nullptr, 0, read);
    FTablesRefused = read.tables_refused;
  }
}

void TEWSFileImageSegment::OnS01Done(const EW_SECTION_HEADER&, int64_t) { FStatus.Include(ssDone); }

// ---- TEWImageStream ----

const DataStreamClassInfo& TEWImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TEWImageStream>(
      "EWImageStream.TEWImageStream", "TEWImageStream", &TSegmentedFileImageStream::StaticClass());
  return info;
}

const DataStreamClassInfo& TEWSImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TEWSImageStream>(
      "EWImageStream.TEWSImageStream", "TEWSImageStream", &TEWImageStream::StaticClass());
  return info;
}

TEWImageStream::~TEWImageStream() { Clear(); }

TFileImageSegmentClass TEWImageStream::GetSegmentClass() {
  return [](TSegmentedFileImageStream* owner, int32_t number, const std::string& name) {
    return std::make_unique<TEWFileImageSegment>(owner, number, name);
  };
}

TFileImageSegmentClass TEWSImageStream::GetSegmentClass() {
  return [](TSegmentedFileImageStream* owner, int32_t number, const std::string& name) {
    return std::make_unique<TEWSFileImageSegment>(owner, number, name);
  };
}

void TEWImageStream::Clear() {
  FOpenedInOrder = 0;
  FVolumeKnown = false;
  TEWSetStream::Clear();
}

TEWFileImageSegment* TEWImageStream::EWSegment(int32_t index) const {
  return static_cast<TEWFileImageSegment*>(FSegmentList.GetSegment(index));
}

uint32_t TEWImageStream::OpenSegments() {
  FSegmentFileSizesTotal = -1;
  FVolumeType = "volume";
  if (!FReadOnly) return 0;
  const uint32_t status = FSet.OpenSet(FSegmentFileSizesTotal);
  if (status != 0) return status;
  // Every segment's tables are known before the set is read (a set opened from the entry's
  // records has opened only its first and last): the total is held against the volume's
  // count once, over all of them.
  OpenSegmentsBefore(FSegmentList.Count());
  return CheckChunkTotal();
}

std::string TEWImageStream::RefusedSegment() const {
  std::string refused = TEWSetStream::RefusedSegment();
  if (!refused.empty() || FSegmentList.Count() == 0) return refused;
  const auto* last = static_cast<const TEWFileImageSegment*>(FSegmentList.Last());
  if (last->Status().Contains(ssDone) || last->Status().Contains(ssMissing)) return refused;
  if (last->WalkComplete()) return MissingAfter(last->SegmentNumber());
  // The walk of the last segment reached the end of its file before a "done" section: the
  // file was cut, and what followed its last section is missing (what its tables name reads).
  return fmt::format(
      "segment {} (\"{}\") ends without the \"done\" section that ends a set: the end of "
      "the set is missing{}",
      last->SegmentNumber(), last->FileName(),
      FDigests.md5.empty() && FDigests.sha1.empty()
          ? ", and with it the \"hash\" or \"digest\" section of the image's digests"
          : "");
}

void TEWImageStream::PlaceAfterRefusedTable() {
  const int32_t count = FSegmentList.Count();
  const int64_t c = BytesPerChunk();
  if (count == 0 || FTotalChunkCount == 0 || c <= 0) return;
  // The volume's chunk count must agree with its own sector count: it stands for the count
  // the refused table's copies cannot be trusted with.
  if (FTotalSectors > 0 && FSectorPerChunk > 0 &&
      (FTotalSectors + FSectorPerChunk - 1) / FSectorPerChunk != FTotalChunkCount) {
    return;
  }
  // Every segment of a whole set open and walked to its end, one table of one segment
  // refused (the last the segment read): its chunks are those no other table names.
  int32_t refused_at = -1;
  int64_t others = 0;
  for (int32_t i = 0; i < count; ++i) {
    TEWFileImageSegment* segment = EWSegment(i);
    if (!segment->SectionsKnown() || segment->Status().Contains(ssCorrupt) ||
        segment->Status().Contains(ssMissing)) {
      return;
    }
    const auto& tables = segment->Tables();
    if (!tables.empty() && !tables.back()->Refusal.empty()) {
      if (refused_at >= 0 || segment->ByteOffset() < 0) return;
      refused_at = i;
      others = SaturatingAdd(others, segment->ChunkCount() - tables.back()->ChunkCount);
    } else {
      if (!segment->WalkComplete() || !segment->Refusal().empty()) return;
      others = SaturatingAdd(others, segment->ChunkCount());
    }
  }
  if (refused_at < 0 || !EWSegment(count - 1)->Status().Contains(ssDone)) return;
  const int64_t held = int64_t{FTotalChunkCount} - others;
  if (held < 0 || held > UINT32_MAX) return;
  TEWFileImageSegment* refused = EWSegment(refused_at);
  refused->Tables().back()->ChunkCount = static_cast<uint32_t>(held);
  refused->SetByteOffSet(c, refused->ByteOffset());
  for (int32_t i = refused_at + 1; i < count; ++i) {
    const TEWFileImageSegment* previous = EWSegment(i - 1);
    EWSegment(i)->SetByteOffSet(
        c, SaturatingAdd(previous->ByteOffset(), SaturatingMul(previous->ChunkCount(), c)));
  }
  // The chunks were located with the tables' old places.
  ForgetTablesOf(*refused);
}

uint32_t TEWImageStream::CheckChunkTotal() {
  PlaceAfterRefusedTable();
  // Only a whole set says how many chunks its tables name: every segment's sections known
  // (its file may have been closed since, to stay within the files an image keeps open),
  // walked to its end and refused nowhere (a refused table already ends the reads at its
  // chunks).
  const int32_t count = FSegmentList.Count();
  if (count == 0 || FTotalChunkCount == 0) return 0;
  int64_t named = 0;
  for (int32_t i = 0; i < count; ++i) {
    const TEWFileImageSegment* segment = EWSegment(i);
    if (!segment->SectionsKnown() || segment->Status().Contains(ssCorrupt) ||
        segment->Status().Contains(ssMissing) || !segment->WalkComplete() ||
        !segment->Refusal().empty()) {
      return 0;
    }
    named = SaturatingAdd(named, segment->ChunkCount());
  }
  if (!EWSegment(count - 1)->Status().Contains(ssDone) || named == FTotalChunkCount) return 0;
  // A table's count was changed where nothing else tells which: some chunks would read as
  // others. The set is not read.
  return OpenFailed(texts::kBadSignature,
                    fmt::format("the tables of the {} segments of \"{}\" name {} chunks, its "
                                "volume section {}",
                                count, FBaseFileName, named, FTotalChunkCount));
}

void TEWImageStream::SaveMasterFields(TStream& stream) {
  stream.WriteValue<int64_t>(FSize);
  stream.WriteValue<uint32_t>(FTotalChunkCount);
  stream.WriteValue<uint32_t>(FSectorPerChunk);
  stream.WriteValue<uint32_t>(FBytesPerSector);
  stream.WriteBuffer(FVolumeInfo.raw.data(), kEWVolumeHeaderSize);
  for (const std::string* text :
       {&FVolumeType, &FHeaderInfo, &FHeader2Info, &FDigests.md5, &FDigests.sha1})
    WriteStringToStream(stream, *text, true);
}

void TEWImageStream::LoadMasterFields(TStream& stream) {
  FSize = stream.ReadValue<int64_t>();
  FTotalChunkCount = stream.ReadValue<uint32_t>();
  FSectorPerChunk = stream.ReadValue<uint32_t>();
  FBytesPerSector = stream.ReadValue<uint32_t>();
  stream.ReadBuffer(FVolumeInfo.raw.data(), kEWVolumeHeaderSize);
  FVolumeKnown = true;
  FChunkSize = static_cast<int32_t>(std::min<int64_t>(BytesPerChunk(), INT32_MAX));
  FChunkCount = FTotalChunkCount;
  for (std::string* text :
       {&FVolumeType, &FHeaderInfo, &FHeader2Info, &FDigests.md5, &FDigests.sha1})
    *text = ReadStoredStringFromStream(stream, true);
}

std::optional<int32_t> TEWImageStream::SegmentNumberInHead(std::span<const uint8_t> head) const {
  if (head.size() < static_cast<size_t>(kEWFileHeaderSize) ||
      !std::equal(head.begin() + 1, head.begin() + 8, kEWSignatureE01.begin() + 1) ||
      !EWFieldsValid(head.subspan(8, 5))) {
    return std::nullopt;
  }
  const int32_t number = EWFieldsSegmentNumber(head.subspan(8, 5));
  return number >= 1 ? std::optional<int32_t>(number) : std::nullopt;
}

void TEWImageStream::OpenSegmentsBefore(int32_t index) {
  index = std::min(index, FSegmentList.Count());
  while (FOpenedInOrder < index) {
    TFileImageSegment* segment = FSegmentList.GetSegment(FOpenedInOrder);
    // Counted before it opens: its own open asks for the segments before it, which are done.
    ++FOpenedInOrder;
    segment->Open();
  }
}

void TEWImageStream::SetVolumeInfo(const EW_VOLUME_HEADER& value) {
  FVolumeInfo = value;
  FVolumeKnown = true;
  if (FTotalChunkCount == 0) {
    if (value.ChunkCount() != 0) FTotalChunkCount = value.ChunkCount();
    if (value.SectorsPerChunk() != 0) FSectorPerChunk = value.SectorsPerChunk();
    if (value.BytesPerSector() != 0) FBytesPerSector = value.BytesPerSector();
    const uint64_t sectors = value.SectorCount();
    if (sectors > 0 && sectors <= static_cast<uint64_t>(INT64_MAX)) {
      FTotalSectors = static_cast<int64_t>(sectors);
    }
    if (FForce512 && FBytesPerSector >= 1024) {
      const uint32_t f = FBytesPerSector / 512;
      FSectorPerChunk *= f;
      FTotalSectors = CheckedMul<int64_t>(FTotalSectors, f).value_or(0);
      FBytesPerSector /= f;
    }
    const auto size = CheckedMul<int64_t>(FTotalSectors, FBytesPerSector);
    if (size && *size > FSize) FSize = *size;
    if (FSize == 0) FSize = SaturatingMul(int64_t{FTotalChunkCount}, BytesPerChunk());
    switch (value.DiskType()) {
      case 0:
        FSourceDrive.drive_type = fdtREmoveable;
        break;
      case 1:
        FSourceDrive.drive_type = fdtFixed;
        break;
      case 3:
        FSourceDrive.drive_type = fdtCDROM;
        break;
      default:
        FSourceDrive.drive_type = fdtUnknown;
    }
    FChunkCount = FTotalChunkCount;
  }
  FChunkSize = static_cast<int32_t>(
      std::min<int64_t>(SaturatingMul(value.BytesPerSector(), value.SectorsPerChunk()), INT32_MAX));
  if (FTestMode && FOnProcError) {
    const std::string values[] = {
        std::to_string(FTotalChunkCount), std::to_string(value.ChunkCount()),
        std::to_string(FSectorPerChunk),  std::to_string(FBytesPerSector),
        std::to_string(FTotalSectors),    std::to_string(FSize),
        std::to_string(value.DiskType())};
    for (size_t i = 0; i < std::size(values); ++i)
      FOnProcError(texts::kVolumeInfoFields[i] + values[i], std::string(), 0);
  }
  if (!value.CrcOk()) RaiseOnError(texts::kVolumeAdler, std::string(), 2);
}

std::vector<uint32_t> TEWTableInfo::SectorIndexes() const {
  const std::span<const uint8_t> bytes = EntryBytes();
  std::vector<uint32_t> entries(bytes.size() / 4);
  ByteReader r(bytes);
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = r.LE32(i * 4);
  return entries;
}

std::vector<EWChunkTable*> TEWImageStream::TablesOf(int32_t index) {
  // Its open opens the segments before it first, which places its tables.
  return OpenedTables(*EWSegment(index));
}

std::optional<EWChunkPlace> TEWImageStream::PlaceChunk(const EWChunkTable& table, uint32_t k,
                                                       int64_t file_size) {
  const auto& e01 = static_cast<const TEWTableInfo&>(table);
  const auto extent = LocateChunkExtent(e01.EntryBytes(), k, e01.Header.BaseOffset(),
                                        e01.SectorsEnd, BytesPerChunk(), file_size);
  if (!extent) return std::nullopt;
  return EWChunkPlace{.start = extent->start,
                      .size = extent->size,
                      .kind = extent->compressed ? kChunkZLib : kChunkStored,
                      .checksummed = !extent->compressed,
                      .checksum_follows = extent->has_checksum};
}

int32_t TEWImageStream::GetInfoContent(int64_t a_position, int64_t& startpos, int64_t& endpos) {
  startpos = -1;
  endpos = -1;
  const int64_t c = BytesPerChunk();
  if (c <= 0 || FPosition < 0) return 0;
  int64_t first = 0;
  EWChunkTable* table = LocateTable(FPosition / c, first);
  if (table == nullptr) return 0;
  const auto k = static_cast<uint32_t>(FPosition / c - first + 1);
  startpos = int64_t{k} * c + table->EntriesStart;
  endpos = startpos + c;
  const std::vector<uint32_t> entries = static_cast<TEWTableInfo*>(table)->SectorIndexes();
  if (!table->Loaded() || k > entries.size()) return 100;
  const uint32_t entry = entries[k - 1];
  if ((entry & kEWChunkCompressed) == 0) return 100;
  int64_t length = 0;
  if (k < entries.size()) {
    length = int64_t{entries[k] & ~kEWChunkCompressed} - int64_t{entry & ~kEWChunkCompressed};
  }
  return static_cast<int32_t>(100 * length / c);
}

uint32_t TEWImageStream::TestStream(const std::string& name) {
  return FSet.TestOpen(
      name, {texts::kNumberSegments, texts::kTotalSizeSegments, nullptr, texts::kExceptionOccurred},
      {},
      [&] {
        // The last segment is walked again: its sections must end with "done".
        auto* last = static_cast<TEWFileImageSegment*>(FSegmentList.Last());
        if (last->Open() == 0) last->AfterOpen(true);
        const auto& sections = last->SectionList();
        if (std::find(sections.begin(), sections.end(), "done") == sections.end())
          FOnProcError(texts::kMissingLastSegment, last->FileName(), 2);
        return BytesPerChunk();
      },
      FInitStatus);
}

TEncaseInfo TEWImageStream::GetEncaseInfofromStream(TStream& stream) {
  TEncaseInfo info;
  try {
    uint8_t head[kEWFileHeaderSize];
    if (!stream.ReadExactAt(0, head, kEWFileHeaderSize)) return info;
    if ((head[0] != 'E' && head[0] != 'L') ||
        !std::equal(head + 1, head + 8, kEWSignatureE01.begin() + 1)) {
      return info;
    }
    const int64_t file_size = stream.Size();
    int64_t position = kEWFileHeaderSize;
    for (;;) {
      uint8_t bytes[kEWSectionHeaderSize];
      if (!stream.ReadExactAt(position, bytes, kEWSectionHeaderSize)) return info;
      const auto h = DecodeSectionDescriptor(bytes);
      if (h->type == "header") {
        const int64_t size = std::min(
            SectionDataSize(*h),
            std::min(kEWMaxHeaderSectionSize, file_size - position - kEWSectionHeaderSize));
        if (size <= 0) return info;
        // The section's data follows its descriptor; a short read inflates what came.
        std::vector<uint8_t> packed(static_cast<size_t>(size));
        const int64_t got = stream.ReadUpToAt(position + kEWSectionHeaderSize, packed.data(), size);
        if (got <= 0) return info;
        std::vector<uint8_t> plain;
        int32_t error = 0;
        const uint32_t n =
            ZLibInflateBuffer(packed.data(), static_cast<int32_t>(got), plain, error, kZSyncFlush);
        plain.resize(n);
        return ParseCaseText(plain);
      }
      // Sections are taken to lie one after another; each step must move forward, so a pair
      // of sizes that goes back and forth cannot hold the search.
      const auto next = CheckedAdd<int64_t>(position, h->size);
      if (!next || *next <= position || *next >= file_size) return info;
      position = *next;
    }
  } catch (...) {
  }
  return info;
}

TEncaseInfo TEWImageStream::GetEncaseInfofromFile(const std::string& file_name) {
  try {
    if (!FindFileNoCase(file_name)) return {};
    TFileStream file(file_name, TFileStream::kOpenRead);
    return GetEncaseInfofromStream(file);
  } catch (...) {
    return {};
  }
}

}  // namespace ds

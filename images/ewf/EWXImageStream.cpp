/*
 * Reads Ex01 and Lx01 segment files and serves them as one stream. Each segment checks its 32-byte
 * file header, walks its link records backwards from the end of the file, then reads the sections
 * it found in file order through one handler per tag, building chunk tables sorted by first chunk.
 * The segment passes device and case information and digests to its owning stream, which derives
 * the geometry from them and turns a table entry into a chunk place with PlaceChunk. Segment
 * records and master fields are saved to and loaded from a cache stream in a fixed field order, so
 * each Save and Load pair must change together.
 */
#include "images/ewf/EWXImageStream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/StreamStrings.h"
#include "foundation/streams/Streams.h"
#include "foundation/text/Format.h"
#include "images/compression/PL_bzip2.h"
#include "images/core/ChunkDecoder.h"
#include "images/core/SegmentFiles.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWSectionWalker.h"
#include "images/ewf/EWTexts.h"
#include "platform/WinError.h"

namespace ds {

namespace texts = ew_texts;

namespace {

// Logged with code 0 when an encryption section is met. No key is read or applied, so chunks are
// decoded from their bytes as stored.
constexpr const char* kEWXEncrypted =
    "TEWXImageStream.ReadSections: the set is encrypted; its data reads as stored";

}  // namespace

// ---- TEWXFileImageSegment ----

const char* TEWXFileImageSegment::SignatureUnreadText() const { return texts::kEWXSignatureUnread; }
const char* TEWXFileImageSegment::SignatureBadText() const { return texts::kEWXSignatureBad; }
// Lx01 segments report their own texts through the same virtual hooks that ReadFileHeaderSignature
// calls.
const char* TEWLXFileImageSegment::SignatureUnreadText() const { return texts::kLXSignatureUnread; }
const char* TEWLXFileImageSegment::SignatureBadText() const { return texts::kLXSignatureBad; }

// Reads up to the header size at offset 0. Fewer than 8 bytes, or a first part that differs from
// ExpectedSignature(), refuses the segment and returns false. On success the compression engine is
// taken as a little-endian 16-bit value at offset 10.
bool TEWXFileImageSegment::ReadFileHeaderSignature() {
  const std::vector<uint8_t> bytes = ReadAt(0, kEWXFileHeaderSize);
  ReportSeg(texts::kEWXHeaderOK, FFileName, 0);
  if (bytes.size() < 8) {
    LogDataStreamError(SignatureUnreadText(), texts::kBadSignature);
    Refuse(fmt::format("segment file \"{}\" holds {} bytes, fewer than the 8-byte signature",
                       FFileName, bytes.size()));
    return false;
  }
  // The whole header is kept so SaveToStream can write it back and LoadFromStream can recover the
  // engine from bytes 10 and 11.
  std::copy(bytes.begin(), bytes.end(), FFileSignature.begin());
  if (!std::equal(ExpectedSignature().begin(), ExpectedSignature().end(), bytes.begin())) {
    LogDataStreamError(SignatureBadText(), texts::kBadSignature);
    Refuse(fmt::format("segment file \"{}\" starts with {}, not the signature {}", FFileName,
                       BytesToHex(std::span(bytes).first(8)), BytesToHex(ExpectedSignature())));
    return false;
  }
  ByteReader r(bytes);
  FEngine = r.LE16(10);
  return true;
}

// Order matters here: the base open runs first, then the old tables are dropped, then a cached
// record is tried, and only then are the file's header and sections read. The error code is
// remembered and cached in every case except a bad signature.
uint32_t TEWXFileImageSegment::AfterOpen(bool force) {
  auto* owner = static_cast<TEWXImageStream*>(FImageStream);
  // The last segment of a logical set holds the tree: it opens first.
  if (owner != nullptr && owner->IsLogical() && owner->Segments().Count() > 1 &&
      owner->Segments().Last() != this) {
    ReportSeg(texts::kEWXOpeningSelf + FFileName, FFileName, 0);
    ReportSeg(texts::kEWXOpeningLast + owner->Segments().Last()->FileName(), FFileName, 0);
    // Last() is this segment when the last one opens itself, so this does not recurse.
    owner->Segments().Last()->Open();
  }
  uint32_t result = TFileImageSegment::AfterOpen(force);
  // A segment read again must not keep its old tables, nor may the stream keep using them.
  if (owner != nullptr && !FTables.empty()) owner->ForgetTablesOf(*this);
  FTables.clear();
  FRefusal.clear();
  FChunkCount = 0;
  FEndsWithNext = false;
  FSectionsKnown = false;
  if (owner != nullptr) {
    // A set opened before: the segment's record stands for its sections.
    if (!force &&
        owner->FSet.LoadSegmentRecord(*this, [&](TStream& record) { LoadFromStream(record); })) {
      FSectionsKnown = true;
      return static_cast<uint32_t>(FErrorCodeSeg);
    }
    // Drops any tables that a record which failed to load may have left behind.
    FTables.clear();
    // Counts real walks of the file, as opposed to loads from the cache.
    ++owner->FSectionWalks;
  }
  // A bad signature leaves SectionsKnown false and stores nothing in the cache.
  if (!ReadFileHeaderSignature()) {
    FStatus.Include(ssCorrupt);
    return texts::kBadSignature;
  }
  result = ReadSections();
  FSectionsKnown = true;
  // Stable, so tables with equal FirstChunk keep file order. TableNo then follows the sorted
  // position: tables read with FirstChunk 200 and then 0 get TableNo 1 and 0.
  if (result == 0) {
    std::stable_sort(FTables.begin(), FTables.end(),
                     [](const auto& a, const auto& b) { return a->FirstChunk < b->FirstChunk; });
    for (size_t i = 0; i < FTables.size(); ++i) FTables[i]->TableNo = static_cast<uint32_t>(i);
  }
  FErrorCodeSeg = static_cast<int32_t>(result);
  if (owner != nullptr) owner->StoreInCache(*this);
  return result;
}

// The layout must match LoadFromStream field by field. With two tables the record is
// 32+8+4+4+8+4+2×36+4+1+1 = 138 bytes.
void TEWXFileImageSegment::SaveToStream(TStream& stream) const {
  stream.WriteBuffer(FFileSignature.data(), kEWXFileHeaderSize);
  stream.WriteValue<uint64_t>(FPRErrorInfo.Sector);
  stream.WriteValue<uint32_t>(FPRErrorInfo.Count);
  // Written as zero and skipped on load.
  stream.WriteValue<uint32_t>(0);
  stream.WriteValue<int64_t>(FChunkCount);
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(FTables.size()));
  for (const auto& t : FTables) {
    stream.WriteValue<int64_t>(t->FirstChunk);
    stream.WriteValue<uint32_t>(t->ChunkCount);
    stream.WriteValue<int64_t>(t->EntriesStart);
    stream.WriteValue<int64_t>(t->SectorsEnd);
    stream.WriteValue<int64_t>(t->SectionEnd);
  }
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(FErrorCodeSeg));
  // The status set is stored as one byte.
  stream.WriteValue<uint8_t>(FStatus.Bits());
  stream.WriteValue<uint8_t>(FEndsWithNext ? 1 : 0);
}

void TEWXFileImageSegment::LoadFromStream(TStream& stream) {
  stream.ReadBuffer(FFileSignature.data(), kEWXFileHeaderSize);
  // The same little-endian offset-10 value that ReadFileHeaderSignature reads.
  FEngine = static_cast<uint16_t>(FFileSignature[10] | FFileSignature[11] << 8);
  FPRErrorInfo.Sector = stream.ReadValue<uint64_t>();
  FPRErrorInfo.Count = stream.ReadValue<uint32_t>();
  stream.ReadValue<uint32_t>();
  FChunkCount = stream.ReadValue<int64_t>();
  const auto count = stream.ReadValue<uint32_t>();
  FTables.clear();
  for (uint32_t i = 0; i < count; ++i) {
    // Records were saved in sorted order, so index i matches the TableNo that AfterOpen assigned.
    auto t = std::make_unique<TEWXFileTableInfo>(this, i);  // renumbered in order
    t->FirstChunk = stream.ReadValue<int64_t>();
    t->ChunkCount = stream.ReadValue<uint32_t>();
    t->EntriesStart = stream.ReadValue<int64_t>();
    t->SectorsEnd = stream.ReadValue<int64_t>();
    t->SectionEnd = stream.ReadValue<int64_t>();
    FTables.push_back(std::move(t));
  }
  FErrorCodeSeg = static_cast<int32_t>(stream.ReadValue<uint32_t>());
  FStatus = TSegementStatuses::FromBits(stream.ReadValue<uint8_t>());
  FEndsWithNext = stream.ReadValue<uint8_t>() != 0;
}

struct TEWXFileImageSegment::SectionRead {
  // Taken from the NextSection field of the sector-data record nearest before a table in file
  // order. It becomes that table's SectorsEnd.
  int64_t sectors_end = 0;  // the end of the last sector data section met
};

// Returns 0 even when ReadFound logs a section error. Only a broken chain gives kFileCorrupt.
uint32_t TEWXFileImageSegment::ReadSections() {
  std::vector<FoundSection> sections;
  const int64_t file_size = FStream->Size();
  const EWWalkEnd end = WalkSections(
      *FStream,
      {.descriptor_size = kEWXLinkRecordSize,
       .first = file_size - kEWXLinkRecordSize,
       .lowest = kEWXFileHeaderSize,
       .backwards = true},
      [&](int64_t d, std::span<const uint8_t> bytes, int64_t& next) {
        return TakeLinkRecord(d, bytes, next, sections);
      },
      [&](int64_t d, bool) {
        // A walk position below the header or past the last record slot breaks the chain.
        Refuse(fmt::format("the link record at offset {} of \"{}\" lies outside {} to {}", d,
                           FFileName, kEWXFileHeaderSize, file_size - kEWXLinkRecordSize));
        return EWWalkEnd::kBroken;
      },
      [](int64_t, int64_t) {});
  if (end == EWWalkEnd::kBroken) {
    LogDataStreamError(texts::kEWXSeekFailed, texts::kFileCorrupt);
    ReportSeg(texts::kEWXCorruption, FFileName, 1);
    return texts::kFileCorrupt;
  }
  // The walk met the record that ends the file first.
  FEndsWithNext = !sections.empty() && sections.front().link.Tag == kEWXTagNext;
  // Sorts into file order. Data offsets met as 900, 500, 32 become 32, 500, 900.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const FoundSection& a, const FoundSection& b) { return a.data < b.data; });
  ReadFound(sections);
  return 0;
}

// The section's data must start at or after offset 0. At at = 1000 with SectionSize 400, data is
// 600 and NextSection must be 0, which ends the walk, or lie in 0..536 (600 − 64).
EWWalkEnd TEWXFileImageSegment::TakeLinkRecord(int64_t at, std::span<const uint8_t> bytes,
                                               int64_t& next, std::vector<FoundSection>& sections) {
  const EWX_LINK_RECORD link = *DecodeLinkRecord(bytes);
  if (link.SectionSize < 0 || link.SectionSize > at) {
    Refuse(
        fmt::format("the link record at offset {} of \"{}\" has section size {}, "
                    "outside 0 to {}",
                    at, FFileName, link.SectionSize, at));
    ReportSeg(texts::kEWXThinksCorruptedTag + std::to_string(link.Tag), FFileName, 1);
    ReportSeg(texts::kEWXThinksCorruptedSize + std::to_string(link.SectionSize), FFileName, 1);
    ReportSeg(texts::kEWXThinksCorruptedAt + std::to_string(at), FFileName, 1);
    return EWWalkEnd::kBroken;
  }
  const int64_t data = at - link.SectionSize;
  // The section is added before NextSection is checked, but a kBroken result makes ReadSections
  // return before any section is read.
  sections.push_back({link, data});
  // Listed only in test mode and only when an error handler is set.
  if (FTestModeSeg && FOnProcErrorSeg) NoteLinkRecord(link, at, data);
  if (link.NextSection == 0) return EWWalkEnd::kEnd;
  // The record before must lie wholly before this section's data: any other value would
  // lead back here or into this section.
  if (link.NextSection < 0 || link.NextSection > data - kEWXLinkRecordSize) {
    Refuse(
        fmt::format("the link record at offset {} of \"{}\" names the one before it "
                    "at {}, outside 0 to {}",
                    at, FFileName, link.NextSection, data - kEWXLinkRecordSize));
    return EWWalkEnd::kBroken;
  }
  next = link.NextSection;
  return EWWalkEnd::kNext;
}

void TEWXFileImageSegment::NoteLinkRecord(const EWX_LINK_RECORD& link, int64_t at, int64_t data) {
  const std::string lines[] = {texts::kEWXListPosition + std::to_string(at),
                               texts::kEWXListOffset + std::to_string(data),
                               EWXTagLabel(link.Tag),
                               texts::kEWXListNext + std::to_string(link.NextSection),
                               texts::kEWXListSize + std::to_string(link.SectionSize),
                               texts::kEWXListRecordSize + std::to_string(link.RecordSize),
                               texts::kEWXListCrc + std::to_string(link.CRCPrev)};
  // Each field becomes its own report line at level 0, in a fixed order.
  for (const std::string& line : lines) ReportSeg(line, FFileName, 0);
}

void TEWXFileImageSegment::ReadFound(const std::vector<FoundSection>& sections) {
  // Sections of any other tag are not read.
  static constexpr EWSectionHandler<uint32_t, SectionHandler> kHandlers[] = {
      {kEWXTagSectorData, &TEWXFileImageSegment::OnSectorData},
      {kEWXTagSectorTable, &TEWXFileImageSegment::OnSectorTable},
      {kEWXTagError, &TEWXFileImageSegment::OnErrorTable},
      {kEWXTagMD5, &TEWXFileImageSegment::OnDigest},
      {kEWXTagSHA1, &TEWXFileImageSegment::OnDigest},
      {kEWXTagEncryption, &TEWXFileImageSegment::OnEncryption},
      {kEWXTagDone, &TEWXFileImageSegment::OnDone},
      {kEWXTagTree, &TEWXFileImageSegment::OnTree},
  };
  // Any std::exception stops the remaining sections and is logged. Tables and fields already read
  // stay in place.
  try {
    // The device and case information give the geometry the tables are read with.
    for (const FoundSection& s : sections) {
      // Each call ends in ApplyGeometry, so the second of the two info sections sees both records.
      if (s.link.Tag == kEWXTagDevice || s.link.Tag == kEWXTagCase) ReadInfoSection(s.link, s.data);
    }
    // One SectionRead is shared by every handler in this pass, so sector data must come before its
    // table in file order.
    SectionRead read;
    for (const FoundSection& s : sections) {
      if (const SectionHandler handler = FindSectionHandler(kHandlers, s.link.Tag)) {
        (this->*handler)(s, read);
      }
    }
  } catch (const std::exception&) {
    LogDataStreamError(texts::kEWXCorrupted, texts::kFileCorrupt);
  }
}

void TEWXFileImageSegment::OnSectorData(const FoundSection& section, SectionRead& read) {
  read.sectors_end = section.link.NextSection;
}

void TEWXFileImageSegment::OnSectorTable(const FoundSection& section, SectionRead& read) {
  // Cleared on every table section, even one whose read fails.
  if (auto* owner = static_cast<TEWXImageStream*>(FImageStream)) owner->SetCurrentTable(nullptr);
  // FTables.back() is the table just read, because ReadTableSection returns true only after its
  // push_back.
  if (ReadTableSection(section.link, section.data)) FTables.back()->SectorsEnd = read.sectors_end;
}

void TEWXFileImageSegment::OnErrorTable(const FoundSection& section, SectionRead&) {
  // Sector as LE64 at 0 and count as LE32 at 8. A short read keeps the previous values. With
  // several error sections, the last in file order wins.
  const std::vector<uint8_t> b = ReadAt(section.data, 16);
  if (b.size() < 16) {
    LogDataStreamError(texts::kEWXErrorUnread, texts::kBadSignature);
    return;
  }
  ByteReader r(b);
  FPRErrorInfo = {r.LE64(0), r.LE32(8)};
}

void TEWXFileImageSegment::OnDigest(const FoundSection& section, SectionRead&) {
  const bool md5 = section.link.Tag == kEWXTagMD5;
  // MD5 keeps the first 16 bytes as hex and SHA-1 the first 20. A short read stores an empty
  // string, which RefusedSegment treats as no digest.
  const std::vector<uint8_t> b = ReadAt(section.data, 32);
  std::string hex;
  if (b.size() == 32) hex = BytesToHex(std::span(b).first(md5 ? 16 : 20));
  if (auto* owner = static_cast<TEWXImageStream*>(FImageStream)) {
    (md5 ? owner->FDigests.md5 : owner->FDigests.sha1) = hex;
  }
}

void TEWXFileImageSegment::OnEncryption(const FoundSection& section, SectionRead&) {
  // Nothing in it is used, so it is not read; the data stays encrypted.
  LogDataStreamError(kEWXEncrypted, 0);
  ReadEncryptionKeys(section.link, section.data);
}

// RefusedSegment relies on this flag to tell a complete set from one cut short.
void TEWXFileImageSegment::OnDone(const FoundSection&, SectionRead&) { FStatus.Include(ssDone); }

void TEWXFileImageSegment::OnTree(const FoundSection& section, SectionRead&) {
  ReadLTreeSection(section.link, section.data);
}

// Returns without effect when there is no owner, when the engine is neither zlib nor bzip2, or
// when the compressed size falls outside 1..kEWXMaxInfoSize. With SectionSize 600 and PadSize 8,
// 592 bytes are decoded.
void TEWXFileImageSegment::ReadInfoSection(const EWX_LINK_RECORD& link, int64_t data_offset) {
  auto* owner = static_cast<TEWXImageStream*>(FImageStream);
  if (owner == nullptr) return;
  ReportSeg(texts::kEWXSectionHeaderTag + std::to_string(link.Tag), FFileName, 0);
  ReportSeg(texts::kEWXCompressionEngine + std::to_string(FEngine), FFileName, 0);
  if (FEngine != kEWXEngineZLib && FEngine != kEWXEngineBZip2) return;
  const int64_t size = link.SectionSize - static_cast<int64_t>(link.PadSize);
  if (size <= 0 || size > kEWXMaxInfoSize) return;
  FStream->SetPosition(data_offset);
  const ChunkResult r =
      DecodeChunk(*owner, *FStream, static_cast<uint32_t>(size), 32768,
                  FEngine == kEWXEngineZLib ? kChunkZLib : kChunkBZip2Stripped, 1);
  // The decoded bytes live in the owner's read buffer and are used before any further decode.
  if (r.failure != ChunkFailure::kNone || r.decoded == 0) return;
  const std::span<const uint8_t> plain(owner->ReadBufferPtr(), r.decoded);
  if (link.Tag == kEWXTagDevice) {
    ParseEWXDeviceInfo(plain, owner->FPRDevInfo, owner->FstrDeviceInfo);
  } else {
    ParseEWXCaseInfo(plain, owner->FPRCaseInfo, owner->FHeaderInfo);
  }
  owner->ApplyGeometry();
}

// Returns true once the table is kept, even when it carries a Refusal. Returns false when no table
// is added.
bool TEWXFileImageSegment::ReadTableSection(const EWX_LINK_RECORD& link, int64_t data_offset) {
  const std::vector<uint8_t> head = ReadAt(data_offset, kEWXTableHeaderSize);
  if (head.size() < kEWXTableHeaderSize) {
    LogDataStreamError(texts::kEWXTableUnread, kErrorHandleEof);
    return false;
  }
  ByteReader r(head);
  // Numbered by read order. AfterOpen renumbers after sorting.
  auto table = std::make_unique<TEWXFileTableInfo>(this, static_cast<uint32_t>(FTables.size()));
  table->FirstChunk = r.LEI64(0);
  table->ChunkCount = r.LE32(8);
  table->EntriesStart = data_offset + kEWXTableHeaderSize;
  table->SectionEnd = data_offset + link.SectionSize;
  // A section too small for the table's head holds no table (what was read is the bytes
  // after it).
  if (link.SectionSize < kEWXTableHeaderSize) return false;
  // The head and the entries each carry their Adler-32: an entry changed anywhere (its flags,
  // its offset, its size) would place its chunk elsewhere or read it as another kind. A head
  // that fails names no chunks that can be trusted: the table is not kept, and the reads of
  // its chunks fail as those of chunks no table places. Entries that fail keep the table's
  // place: its chunks fail with the reason. Either way the segment is refused with it.
  const auto refuse = [&](const std::string& fault) {
    // Logs and refuses the segment, and returns the reason so the table can carry it as its
    // Refusal.
    std::string reason =
        fmt::format("the table at offset {} of \"{}\": {}", data_offset, FFileName, fault);
    LogDataStreamError(reason, texts::kFileCorrupt);
    Refuse(reason);
    return reason;
  };
  // The head's checksum covers its first 16 bytes and is stored as LE32 at offset 16.
  const uint32_t head_adler = EWAdler32(std::span(head).first(16));
  if (r.LE32(16) != head_adler) {
    refuse(fmt::format("its head's checksum is {:08x}, its bytes give {:08x}", r.LE32(16),
                       head_adler));
    return false;
  }
  if (table->FirstChunk < 0) {
    refuse(fmt::format("its first chunk {} is no chunk's number", table->FirstChunk));
    return false;
  }
  // A table names no more chunks than its section holds entries for, so that a count beyond
  // it cannot claim the chunks of other tables.
  const uint32_t named = table->ChunkCount;
  // With room for 10 entries and a named count of 12, ChunkCount becomes 10, and the fault names
  // 12 and 10 instead of checking the entries' checksum.
  table->ChunkCount = static_cast<uint32_t>(std::min<int64_t>(
      table->ChunkCount, (link.SectionSize - kEWXTableHeaderSize) / kEWXTableEntrySize));
  const std::string fault =
      named != table->ChunkCount
          ? fmt::format("it names {} entries, its section holds {}", named, table->ChunkCount)
          : TableChecksumFault(head, *table, link.SectionSize);
  if (!fault.empty()) table->Refusal = refuse(fault);
  // A refused table still counts its chunks and keeps its place.
  FChunkCount += table->ChunkCount;
  FTables.push_back(std::move(table));
  return true;
}

std::string TEWXFileImageSegment::TableChecksumFault(std::span<const uint8_t> head,
                                                     const TEWXFileTableInfo& table,
                                                     int64_t section_size) {
  // The entries' checksum follows them inside the section; they are summed piece by piece, so
  // a large table costs no large buffer.
  const int64_t entries = int64_t{table.ChunkCount} * kEWXTableEntrySize;
  std::optional<uint32_t> stored;
  uint32_t adler = 1;
  // The stored checksum is read only when at least 4 bytes follow the entries inside the section.
  // Otherwise stored stays empty and adler stays 1, the Adler-32 of nothing.
  if (section_size - kEWXTableHeaderSize - entries >= 4) {
    constexpr int64_t kPiece = int64_t{1} << 20;
    bool whole = true;
    for (int64_t done = 0; done < entries && whole;) {
      // 100000 entries are 1,600,000 bytes, read as 1,048,576 and then 551,424.
      const int64_t want = std::min(kPiece, entries - done);
      const std::vector<uint8_t> bytes = ReadAt(table.EntriesStart + done, want);
      // A short piece stops the loop and yields the fault below.
      whole = static_cast<int64_t>(bytes.size()) == want;
      adler = EWAdler32(bytes, adler);
      done += want;
    }
    const std::vector<uint8_t> after = ReadAt(table.EntriesStart + entries, 4);
    if (!whole || after.size() < 4) return "its entries and their checksum cannot be read whole";
    stored = ByteReader(after).LE32(0);
  }
  return EWXTableChecksumFault(head, adler, stored);
}

void TEWXFileImageSegment::ReadEncryptionKeys(const EWX_LINK_RECORD& link, int64_t data_offset) {
  // In pieces, so that a large announced size costs no large buffer.
  constexpr int64_t kPiece = int64_t{1} << 20;
  // The bytes are only checked to be present and are then discarded. A size of zero or less reads
  // nothing.
  for (int64_t done = 0; done < link.SectionSize;) {
    const int64_t want = std::min(kPiece, link.SectionSize - done);
    if (static_cast<int64_t>(ReadAt(data_offset + done, want).size()) < want) {
      LogDataStreamError(texts::kEWXKeysUnread, kErrorHandleEof);
      return;
    }
    done += want;
  }
}

void TEWLXFileImageSegment::ReadLTreeSection(const EWX_LINK_RECORD& link, int64_t data_offset) {
  // Lx01 segments read the logical tree. The base does nothing with this section.
  EWLogicalTree::ReadFoundBy(*this, data_offset, link.SectionSize);
}

// ---- TEWXImageStream ----

const DataStreamClassInfo& TEWXImageStream::StaticClass() {
  // Registered under TSegmentedFileImageStream as its parent class.
  static const DataStreamClassInfo info =
      MakeDataStreamClassInfo<TEWXImageStream>("EWXImageStream.TEWXImageStream", "TEWXImageStream",
                                               &TSegmentedFileImageStream::StaticClass());
  return info;
}

const DataStreamClassInfo& TEWLXImageStream::StaticClass() {
  // Registered with TEWXImageStream as its parent class.
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TEWLXImageStream>(
      "EWXImageStream.TEWLXImageStream", "TEWLXImageStream", &TEWXImageStream::StaticClass());
  return info;
}

// The qualified call runs the base's Clear while this class's members still exist.
TEWXImageStream::~TEWXImageStream() { TEWSetStream::Clear(); }

TFileImageSegmentClass TEWXImageStream::GetSegmentClass() {
  // Creates Ex01 segments.
  return [](TSegmentedFileImageStream* owner, int32_t number, const std::string& name) {
    return std::make_unique<TEWXFileImageSegment>(owner, number, name);
  };
}

// Each field changes only when the record gives a usable value; otherwise the earlier value stays.
// Called after each device or case section.
void TEWXImageStream::ApplyGeometry() {
  // The device and case records of a segment opened after the open (a middle one, by a read)
  // are kept as read, but the chunk size and the size stay those the open checked.
  if (FGeometryFixed) return;
  // Counts above UINT32_MAX are ignored rather than truncated.
  if (FPRCaseInfo.TotalBlocks > 0 && FPRCaseInfo.TotalBlocks <= UINT32_MAX)
    FTotalChunkCount = static_cast<uint32_t>(FPRCaseInfo.TotalBlocks);
  if (FPRCaseInfo.SectorsPerBlock > 0)
    FSectorPerChunk = static_cast<uint32_t>(FPRCaseInfo.SectorsPerBlock);
  if (FPRDevInfo.BytesPerSector > 0)
    FBytesPerSector = static_cast<uint32_t>(FPRDevInfo.BytesPerSector);
  if (FPRDevInfo.TotalSectors > 0) FTotalSectors = FPRDevInfo.TotalSectors;
  // 2,000,000 sectors of 512 bytes give 1,024,000,000. An overflow gives 0, which falls back to
  // chunk count times bytes per chunk, saturating.
  FSize = CheckedMul<int64_t>(FTotalSectors, FBytesPerSector).value_or(0);
  if (FSize == 0) FSize = SaturatingMul(int64_t{FTotalChunkCount}, BytesPerChunk());
  // Capped at INT32_MAX because FChunkSize is 32-bit.
  FChunkSize = static_cast<int32_t>(std::min<int64_t>(BytesPerChunk(), INT32_MAX));
  FChunkCount = FTotalChunkCount;
}

namespace {

// A file header of the second version (Ex01 or Lx01) of at least size bytes.
bool IsEWXHead(std::span<const uint8_t> head, size_t size) {
  return head.size() >= size &&
         (std::equal(kEWXSignatureEx01.begin(), kEWXSignatureEx01.end(), head.begin()) ||
          std::equal(kEWXSignatureLx01.begin(), kEWXSignatureLx01.end(), head.begin()));
}

}  // namespace

std::optional<int32_t> TEWXImageStream::SegmentNumberInHead(std::span<const uint8_t> head) const {
  // Needs 16 bytes. The segment number at offset 12 must be 1..kEWMaxSegmentNumber; 0 is rejected.
  if (!IsEWXHead(head, 16)) return std::nullopt;
  const uint32_t number = ByteReader(head).LE32(12);
  if (number < 1 || number > static_cast<uint32_t>(kEWMaxSegmentNumber)) return std::nullopt;
  return static_cast<int32_t>(number);
}

std::optional<std::array<uint8_t, 16>> TEWXImageStream::SetIdentifierInHead(
    std::span<const uint8_t> head) const {
  // Needs the full 32-byte header. Bytes 16..31 are the identifier.
  if (!IsEWXHead(head, kEWXFileHeaderSize)) return std::nullopt;
  std::array<uint8_t, 16> identifier{};
  std::copy_n(head.begin() + 16, identifier.size(), identifier.begin());
  return identifier;
}

uint32_t TEWXImageStream::OpenSegments() {
  // Only a read-only open opens the set. Otherwise the status starts at 0 with nothing opened
  // here.
  uint32_t status = FReadOnly ? FSet.OpenSet(FSegmentFileSizesTotal) : 0;
  // Segments written with bzip2 cannot be read without its decoder; a zlib set needs none.
  // Only the segments open now (the first and the last) are looked at: one opened later is
  // not refused, but its chunks fail to decode and the read ends at the first of them.
  if (status == 0 && !BZip2Available()) {
    // Stops at the first open bzip2 segment and reports that segment alone.
    for (TFileImageSegment* segment : FSegmentList) {
      const auto* x = static_cast<TEWXFileImageSegment*>(segment);
      if (x->IsOpen() && x->CompressionEngine() == kEWXEngineBZip2) {
        status = OpenFailed(texts::kBZip2Missing,
                            fmt::format("segment file \"{}\" is compressed with bzip2, and the "
                                        "bzip2 decoder is not loaded",
                                        x->FileName()));
        LogDataStreamError(texts::kEWXBZip2Missing, status);
        break;
      }
    }
  }
  return status;
}

std::string TEWXImageStream::RefusedSegment() const {
  std::string refused = TEWSetStream::RefusedSegment();
  // The base's reason comes first, and an empty list adds nothing.
  if (!refused.empty() || FSegmentList.Count() == 0) return refused;
  const auto* last = static_cast<const TEWXFileImageSegment*>(FSegmentList.Last());
  // A final "next" record means a segment should follow the last one found.
  if (last->EndsWithNext()) return MissingAfter(last->SegmentNumber());
  // The chain of the last segment ends in another record than "Done": the file was cut after
  // one of its sections, and the end of the set is missing (what its tables name reads).
  if (!last->SectionsKnown() || last->Status().Contains(ssDone) ||
      last->Status().Contains(ssMissing)) {
    return refused;
  }
  return fmt::format(
      "segment {} (\"{}\") ends without the \"Done\" section that ends a set: the end of "
      "the set is missing{}",
      last->SegmentNumber(), last->FileName(),
      FDigests.md5.empty() && FDigests.sha1.empty()
          ? ", and with it the \"MD5\" or \"SHA1\" section of the image's digests"
          : "");
}

void TEWXImageStream::OpenRemainingSegments() {
  for (TFileImageSegment* segment : FSegmentList) {
    // Missing segments are skipped. Each open walks its sections, or loads its cached record.
    if (!segment->Status().Contains(ssMissing)) segment->Open();
  }
}

namespace {

// The order must match ReadDevInfo: four strings, three int64, four int32, one byte.
void WriteDevInfo(TStream& s, const EWX_DEVICE_INFO& d) {
  for (const std::string* t : {&d.DeviceSerialNumber, &d.DeviceModel, &d.DriveType, &d.DLabel})
    WriteStringToStream(s, *t, true);
  for (const int64_t v : {d.TotalSectors, d.HPASectors, d.DCOSectors}) s.WriteValue<int64_t>(v);
  for (const int32_t v : {d.RamSectors, d.LogSector, d.ProcessId, d.BytesPerSector})
    s.WriteValue<int32_t>(v);
  s.WriteValue<uint8_t>(d.Physical ? 1 : 0);
}

// Reads fields in the same order WriteDevInfo writes them.
void ReadDevInfo(TStream& s, EWX_DEVICE_INFO& d) {
  for (std::string* t : {&d.DeviceSerialNumber, &d.DeviceModel, &d.DriveType, &d.DLabel})
    *t = ReadStoredStringFromStream(s, true);
  for (int64_t* v : {&d.TotalSectors, &d.HPASectors, &d.DCOSectors}) *v = s.ReadValue<int64_t>();
  for (int32_t* v : {&d.RamSectors, &d.LogSector, &d.ProcessId, &d.BytesPerSector})
    *v = s.ReadValue<int32_t>();
  d.Physical = s.ReadValue<uint8_t>() != 0;
}

// The order must match ReadCaseInfo. The two times go through bit_cast, so the doubles round-trip
// bit for bit.
void WriteCaseInfo(TStream& s, const EWX_CASE_INFO& c) {
  for (const std::string* t : {&c.CaseNumber, &c.EvidenceNumber, &c.Name, &c.Examiner, &c.Notes,
                               &c.AppVersion, &c.OSVersion})
    WriteStringToStream(s, *t, true);
  s.WriteValue<uint64_t>(std::bit_cast<uint64_t>(c.TargetTime));
  s.WriteValue<uint64_t>(std::bit_cast<uint64_t>(c.ActualTime));
  s.WriteValue<int64_t>(c.TotalBlocks);
  for (const int32_t v : {c.Compression, c.SectorsPerBlock, c.Granularity, c.BlockerFlags})
    s.WriteValue<int32_t>(v);
}

// Reads fields in the same order WriteCaseInfo writes them.
void ReadCaseInfo(TStream& s, EWX_CASE_INFO& c) {
  for (std::string* t : {&c.CaseNumber, &c.EvidenceNumber, &c.Name, &c.Examiner, &c.Notes,
                         &c.AppVersion, &c.OSVersion})
    *t = ReadStoredStringFromStream(s, true);
  c.TargetTime = std::bit_cast<double>(s.ReadValue<uint64_t>());
  c.ActualTime = std::bit_cast<double>(s.ReadValue<uint64_t>());
  c.TotalBlocks = s.ReadValue<int64_t>();
  for (int32_t* v : {&c.Compression, &c.SectorsPerBlock, &c.Granularity, &c.BlockerFlags})
    *v = s.ReadValue<int32_t>();
}

}  // namespace

// The order must match LoadMasterFields exactly.
void TEWXImageStream::SaveMasterFields(TStream& stream) {
  stream.WriteValue<int64_t>(FSize);
  stream.WriteValue<uint32_t>(FTotalChunkCount);
  stream.WriteValue<uint32_t>(FSectorPerChunk);
  stream.WriteValue<uint32_t>(FBytesPerSector);
  stream.WriteValue<int64_t>(FTotalSectors);
  for (const std::string* text : {&FDigests.md5, &FDigests.sha1, &FHeaderInfo, &FstrDeviceInfo})
    WriteStringToStream(stream, *text, true);
  WriteDevInfo(stream, FPRDevInfo);
  WriteCaseInfo(stream, FPRCaseInfo);
}

// FSize is taken as stored. Chunk size and count are derived again from the loaded values, as
// ApplyGeometry derives them.
void TEWXImageStream::LoadMasterFields(TStream& stream) {
  FSize = stream.ReadValue<int64_t>();
  FTotalChunkCount = stream.ReadValue<uint32_t>();
  FSectorPerChunk = stream.ReadValue<uint32_t>();
  FBytesPerSector = stream.ReadValue<uint32_t>();
  FTotalSectors = stream.ReadValue<int64_t>();
  for (std::string* text : {&FDigests.md5, &FDigests.sha1, &FHeaderInfo, &FstrDeviceInfo})
    *text = ReadStoredStringFromStream(stream, true);
  ReadDevInfo(stream, FPRDevInfo);
  ReadCaseInfo(stream, FPRCaseInfo);
  FChunkSize = static_cast<int32_t>(std::min<int64_t>(BytesPerChunk(), INT32_MAX));
  FChunkCount = FTotalChunkCount;
}

uint32_t TEWXImageStream::TestImage(const std::string& name) {
  // The callback opens every segment in test mode with the stream's error handler, so each one
  // lists its link records as it opens.
  return FSet.TestOpen(
      name,
      {texts::kEWXNumberSegments, texts::kEWXTotalSizeSegments, texts::kEWXAttemptingFirst,
       texts::kEWXException},
      [&] {
        // The test opens every segment, each reporting its sections.
        for (TFileImageSegment* segment : FSegmentList) {
          FOnProcError(texts::kEWXOpeningSegment + segment->FileName(), segment->FileName(), 0);
          segment->SetOnErrorSeg(FOnProcError);
          segment->SetTestModeSeg(true);
          segment->Open();
        }
      },
      [&] { return BytesPerChunk(); }, FInitStatus);
}

std::vector<EWChunkTable*> TEWXImageStream::TablesOf(int32_t index) {
  // The index is taken as a position in the segment list.
  return OpenedTables(*static_cast<TEWXFileImageSegment*>(FSegmentList.GetSegment(index)));
}

// Returns nullopt when the entry gives no extent or the engine is unknown, and a place holding
// only a refusal when the extent carries a fault.
std::optional<EWChunkPlace> TEWXImageStream::PlaceChunk(const EWChunkTable& table, uint32_t k,
                                                        int64_t file_size) {
  // A stored chunk is one chunk of bytes; the last one of the image at least what is left of
  // it.
  const int64_t c = BytesPerChunk();
  int64_t least = c;
  // The guard keeps FirstChunk + k from overflowing.
  if (table.FirstChunk >= 0 && table.FirstChunk < INT64_MAX - int64_t{k}) {
    const int64_t start = SaturatingMul(table.FirstChunk + int64_t{k} - 1, c);
    const int64_t end = ChunkDataEnd();
    // With c = 32768, FirstChunk 10 and k 1, start is 327680. An end of 340000 makes least 12320.
    if (end > start && end - start < c) least = end - start;
  }
  const auto extent = LocateEWXChunkExtent(table.EntryBytes(), k, c, least, file_size);
  if (!extent) return std::nullopt;
  if (!extent->fault.empty()) return EWChunkPlace{.refusal = extent->fault};
  // A stored chunk's checksum is compared on every read; a compressed chunk's stream carries
  // its own.
  EWChunkPlace place{.start = extent->start,
                     .size = extent->size,
                     .checksummed = extent->checksum && !extent->compressed && !extent->pattern,
                     .checksum_follows = extent->checksum_inside};
  // Stored chunks that are neither pattern nor compressed keep the place's default kind.
  if (extent->pattern) {
    place.kind = kChunkPatternFill;
  } else if (extent->compressed) {
    // By the segment's engine: a bzip2 chunk is written without its head.
    const uint16_t engine =
        static_cast<const TEWXFileImageSegment*>(table.Segment)->CompressionEngine();
    if (engine == kEWXEngineZLib)
      place.kind = kChunkZLib;
    else if (engine == kEWXEngineBZip2)
      place.kind = kChunkBZip2Stripped;
    else
      return std::nullopt;
  }
  return place;
}

// ---- TEWLXImageStream ----

void TEWLXImageStream::TakeLogicalSize() {
  const EWL_TREE_HEADER_REC& rec = FTree.Tree().Rec();
  // Sizes above INT64_MAX / 2 are ignored, so rounding up cannot overflow. A zero size keeps
  // FSize.
  if (rec.Size != 0 && rec.Size <= static_cast<uint64_t>(INT64_MAX / 2)) {
    const auto size = static_cast<int64_t>(rec.Size);
    // Kept at 1 or more so the division is defined. Size 1000 with block 512 gives 1024.
    const int64_t block = std::max<int64_t>(BlockSize(), 1);
    FSize = (size + block - 1) / block * block;
  }
}

int64_t TEWLXImageStream::ChunkDataEnd() {
  const EWL_TREE_HEADER_REC& rec = FTree.Tree().Rec();
  // With a tree size of 1000 and FSize 1024 this returns 1000, so PlaceChunk sizes the last chunk
  // by the true end.
  return FSize > 0 && rec.Size != 0 && rec.Size < static_cast<uint64_t>(FSize)
             ? static_cast<int64_t>(rec.Size)
             : FSize;
}

}  // namespace ds

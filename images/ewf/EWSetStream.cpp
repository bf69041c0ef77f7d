#include "images/ewf/EWSetStream.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "images/core/ChunkDecoder.h"
#include "images/core/FileBounds.h"
#include "images/core/SegmentFiles.h"
#include "platform/WinError.h"

namespace ds {

namespace texts = ew_texts;

int32_t TEWSetStream::ReadImage(void* buffer, int32_t count) {
  if (count <= 0 || buffer == nullptr) return 0;
  // Nothing is read at or past the size the image gives, whatever chunks its tables name
  // beyond it.
  if (FPosition < 0 || FPosition >= FSize) return 0;
  count = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  if (FChunks.ChunkSize() != BytesPerChunk()) FChunks.SetGeometry(BytesPerChunk(), 0);
  const int64_t delivered = FChunks.Read(*this, FPosition, static_cast<uint8_t*>(buffer), count);
  FPosition += delivered;
  return static_cast<int32_t>(delivered);
}

uint32_t TEWSetStream::RecommendedBufferSize() {
  const int64_t c = BytesPerChunk();
  return c > 0 && c <= UINT32_MAX ? static_cast<uint32_t>(c) : 32768;
}

void TEWSetStream::RaiseOnError(const std::string& text, const std::string& file_name,
                                int32_t severity) {
  if (FOnProcError) FOnProcError(text, file_name, severity);
}

void TEWSetStream::SetCurrentTable(EWChunkTable* table) {
  if (FCurrentTable == table) return;
  if (FCurrentTable != nullptr) FCurrentTable->ReleaseEntries();
  FCurrentTable = table;
}

void TEWSetStream::ForgetTablesOf(const TEWSegmentFile& segment) {
  if (FCurrentTable != nullptr && FCurrentTable->Segment == &segment) SetCurrentTable(nullptr);
  FChunks.Invalidate();
  FChunkMap.Clear();
}

EWChunkTable* TEWSetStream::LocateTable(int64_t index, int64_t& table_first) {
  using Run = EWChunkMap<EWChunkTable>::Run;
  EWChunkTable* table = FChunkMap.Locate(
      index, FSegmentList.Count(),
      [&](int32_t i) {
        std::vector<Run> runs;
        const std::vector<EWChunkTable*> tables = TablesOf(i);
        const TFileImageSegment* segment = FSegmentList.GetSegment(i);
        if (!segment->IsOpen()) return runs;
        if (!FPolicy.tables_of_failed_segments &&
            (segment->ErrorCodeSeg() != 0 || segment->Status().Contains(ssCorrupt))) {
          return runs;
        }
        for (EWChunkTable* t : tables) runs.push_back({t->FirstChunk, t->ChunkCount, t});
        return runs;
      },
      table_first);
  if (table != nullptr) SetCurrentTable(table);
  return table;
}

bool TEWSetStream::LoadEntries(EWChunkTable& table, TStream& file) {
  if (table.FLoaded) return true;
  const int64_t limit = std::min(table.SectionEnd, table.Segment->FileSize());
  const int64_t room = std::max<int64_t>(limit - table.EntriesStart, 0);
  const std::optional<FileRange> all =
      CountInFile(static_cast<uint64_t>(std::max<int64_t>(table.EntriesStart, 0)), table.ChunkCount,
                  EntrySize(), limit);
  // The entries lie inside the table section and the file: what does not fit is not asked
  // for, and where the version keeps no short table, not read at all.
  if (!all && !FPolicy.keep_entries_read_short) {
    LogDataStreamError(FPolicy.chunk_unread_text, texts::kOutOfMemory);
    return false;
  }
  const int64_t wanted =
      std::min<int64_t>(SaturatingMul(int64_t{table.ChunkCount}, int64_t(EntrySize())), room);
  table.FEntries.assign(static_cast<size_t>(wanted), 0);
  const int64_t got = file.ReadUpToAt(table.EntriesStart, table.FEntries.data(), wanted);
  // A short read: see EWReadPolicy (a kept table's missing entries are zeros).
  if (got < wanted && !FPolicy.keep_entries_read_short) {
    table.ReleaseEntries();
    LogDataStreamError(FPolicy.chunk_unread_text, texts::kOutOfMemory);
    Debugger().SendEvent(ClassType().name, texts::kChunkDebug,
                         TraceArgs(uint32_t{0}, static_cast<uint32_t>(wanted), kErrorHandleEof));
    if (FTestMode) RaiseOnError(FPolicy.chunk_unread_text, table.Segment->FileName(), 2);
    return false;
  }
  if (got < wanted) {
    std::fill(table.FEntries.begin() + std::max<int64_t>(got, 0), table.FEntries.end(), uint8_t{0});
  }
  table.FLoaded = true;
  return true;
}

uint32_t TEWSetStream::ReadChunk(EWChunkTable* table, uint32_t k) {
  TEWSegmentFile* segment = table->Segment;
  const int64_t c = BytesPerChunk();
  if (!table->Refusal.empty()) {
    const int64_t chunk = table->FirstChunk >= 0 ? table->FirstChunk + k - 1 : -1;
    LogDataStreamError(
        fmt::format("chunk {} of the image (bytes {} to {}) is not read: {}", chunk,
                    SaturatingMul(chunk, c), SaturatingMul(chunk + 1, c) - 1, table->Refusal),
        texts::kFileCorrupt);
    return 0;
  }
  if (segment->Open() != 0 && !segment->IsOpen()) return 0;
  TStream* file = segment->Stream();
  if (!LoadEntries(*table, *file)) return 0;
  if (c <= 0 || c > kEWMaxChunkSize) return 0;
  const std::optional<EWChunkPlace> place = PlaceChunk(*table, k, segment->FileSize());
  if (!place) return 0;
  if (!place->refusal.empty()) {
    const int64_t chunk = table->FirstChunk >= 0 ? table->FirstChunk + k - 1 : -1;
    LogDataStreamError(fmt::format("chunk {} of the image (bytes {} to {}) is not read: entry {} "
                                   "of its table in \"{}\": {}",
                                   chunk, SaturatingMul(chunk, c), SaturatingMul(chunk + 1, c) - 1,
                                   k, segment->FileName(), place->refusal),
                       texts::kFileCorrupt);
    return 0;
  }
  if (place->kind == kChunkPatternFill) {
    return DecodeChunk(*this, *file, static_cast<uint32_t>(c), 0, kChunkPatternFill, place->start)
        .decoded;
  }
  if (place->size == 0) {
    LogDataStreamError(FPolicy.chunk_unread_text, texts::kOutOfMemory);
    return 0;
  }
  file->SetPosition(place->start);
  uint32_t n = 0;
  if (FPolicy.report_failures_to_segment) {
    n = segment->ReadStream(place->size, static_cast<uint32_t>(c), place->kind, 0);
  } else {
    const ChunkResult result =
        DecodeChunk(*this, *file, place->size, static_cast<uint32_t>(c), place->kind, 0);
    if (result.failure == ChunkFailure::kNone) n = result.decoded;
  }
  if (n == 0) return 0;
  const int64_t chunk = table->FirstChunk >= 0 ? table->FirstChunk + k - 1 : -1;
  // Why the chunk that was read is not delivered, logged with where it lies; a handler hears
  // it too (a checksum that fails in the version's own words).
  const auto refuse = [&](const std::string& fault, uint32_t code, const std::string& heard) {
    const std::string line = fmt::format(
        "{}: chunk {} of the image (bytes {} to {}), stored at offset {} of \"{}\", "
        "{}; it is not read",
        FPolicy.chunk_refused_head, chunk, SaturatingMul(chunk, c), SaturatingMul(chunk + 1, c) - 1,
        place->start, segment->FileName(), fault);
    RaiseOnError(heard.empty() ? line : heard, segment->FileName(), 2);
    LogDataStreamError(line, code);
    return 0U;
  };
  // A chunk decodes to the chunk size, the last to what is left of the image (a last chunk
  // written whole is taken too); a chunk whose number is not known, to the chunk size.
  const int64_t start = chunk >= 0 ? SaturatingMul(chunk, c) : 0;
  const int64_t end = chunk >= 0 ? ChunkDataEnd() : INT64_MAX;
  if (std::string fault = ChunkLengthFault(n, start, c, end); !fault.empty()) {
    return refuse(fault, kErrorInvalidData, {});
  }
  // A stored chunk is delivered only when its bytes give the checksum that follows them: a
  // changed byte, or a checksum the end of the file cuts off (a truncated segment), fails the
  // chunk's read instead of reaching the caller unchecked.
  if (place->kind == kChunkStored && place->checksummed) {
    uint8_t stored[4] = {};
    const bool whole =
        place->checksum_follows && file->ReadExactAt(place->start + place->size, stored, 4);
    const uint32_t expected = uint32_t{stored[0]} | uint32_t{stored[1]} << 8 |
                              uint32_t{stored[2]} << 16 | uint32_t{stored[3]} << 24;
    const uint32_t given = whole ? EWAdler32(std::span(ReadBufferPtr(), n)) : 0;
    if (!whole || given != expected) {
      const std::string heard = FPolicy.checksum_handler_text != nullptr
                                    ? FPolicy.checksum_handler_text + std::to_string(k)
                                    : std::string();
      return refuse(
          whole ? fmt::format("carries checksum {:08x}, its bytes give {:08x}", expected, given)
                : std::string("has its checksum cut off by the end of the file"),
          kErrorCrc, heard);
    }
  }
  return n;
}

std::span<const uint8_t> TEWSetStream::LoadChunk(int64_t index) {
  int64_t first = 0;
  EWChunkTable* table = LocateTable(index, first);
  if (table == nullptr) return {};
  const uint32_t n = ReadChunk(table, static_cast<uint32_t>(index - first + 1));
  return {ReadBufferPtr(), n};
}

bool TEWSetStream::FetchChunk(int64_t index, FetchedChunk& chunk) {
  const int64_t c = BytesPerChunk();
  if (c <= 0 || c > kEWMaxChunkSize) return false;
  int64_t first = 0;
  EWChunkTable* table = LocateTable(index, first);
  // A refused table's chunks fail on the full path, which names the reason.
  if (table == nullptr || !table->Refusal.empty() || !table->Segment->IsOpen()) return false;
  TStream* file = table->Segment->Stream();
  // Entries not in memory are left to the full path where reading them can fail with a
  // report.
  if (!table->Loaded() && (!FPolicy.keep_entries_read_short || !LoadEntries(*table, *file)))
    return false;
  const std::optional<EWChunkPlace> place =
      PlaceChunk(*table, static_cast<uint32_t>(index - first + 1), table->Segment->FileSize());
  // Pattern fills, bzip2, chunks of no bytes and whatever fails are the full path's; a stored
  // chunk's checksum is compared as it is fetched, and a mismatch is the full path's to
  // report.
  if (!place || !place->refusal.empty() || place->size == 0 ||
      (place->kind != kChunkStored && place->kind != kChunkZLib)) {
    return false;
  }
  // So is a stored chunk whose checksum the end of the file cuts off: its read fails there.
  const bool checked = place->kind == kChunkStored && place->checksummed;
  if (checked && !place->checksum_follows) return false;
  return FetchEWChunk(*file, place->start, place->size, place->kind == kChunkZLib, checked, c,
                      chunk);
}

void TEWSetStream::ChunkReused(int64_t index) {
  int64_t first = 0;
  EWChunkTable* table = LocateTable(index, first);
  if (table != nullptr && table->Segment->IsOpen()) LoadEntries(*table, *table->Segment->Stream());
}

void TEWSetStream::ChunkReadRaised(bool out_of_memory) {
  LogDataStreamError(out_of_memory ? FPolicy.out_of_memory_text : FPolicy.chunk_unread_text,
                     texts::kOutOfMemory);
}

void TEWSetStream::StoreInCache(TEWSegmentFile& segment) {
  const int32_t before = segment.SegmentNumber() - 2;
  const auto* previous = before >= 0 && before < FSegmentList.Count()
                             ? static_cast<const TEWSegmentFile*>(FSegmentList.GetSegment(before))
                             : nullptr;
  segment.FUnrecorded =
      !segment.Refusal().empty() ||
      (previous != nullptr && (previous->FUnrecorded || !previous->Refusal().empty()));
  if (segment.FUnrecorded) return;
  FSet.StoreSegmentRecord(segment, [&](TStream& record) { segment.SaveToStream(record); });
}

std::string TEWSetStream::RefusedSegment() const {
  for (int32_t i = 0; i < FSegmentList.Count(); ++i) {
    const auto* segment = static_cast<const TEWSegmentFile*>(FSegmentList.GetSegment(i));
    // A file the set needs that is there but does not open (a folder, a FIFO, a link that
    // leads nowhere): the system's cause.
    if (segment->Status().Contains(ssMissing) && !segment->OpenFailure().empty()) {
      return fmt::format("segment {} (\"{}\") cannot be opened: {}", segment->SegmentNumber(),
                         segment->FileName(), segment->OpenFailure());
    }
    // A file the set needs that is not there: the reads of its chunks fail.
    if (segment->Status().Contains(ssMissing)) {
      return fmt::format("segment {} (\"{}\") is missing{}", segment->SegmentNumber(),
                         segment->FileName(),
                         segment->Refusal().empty() ? "" : ": " + segment->Refusal());
    }
    if (!segment->Refusal().empty()) {
      return fmt::format("segment {} (\"{}\") is refused: {}", segment->SegmentNumber(),
                         segment->FileName(), segment->Refusal());
    }
  }
  // A file left out: it states the number of a segment another file holds.
  if (!FSet.UnplacedFiles().empty()) return FSet.UnplacedFiles().front();
  return {};
}

std::string TEWSetStream::MissingAfter(int32_t last) const {
  const int32_t next = last + 1;
  const std::string ext = ExtensionOfPath(FBaseFileName);
  return fmt::format(
      "segment {} (\"{}\") is missing: segment {} ends with a \"next\" section", next,
      FBaseFileName.substr(0, FBaseFileName.size() - ext.size()) + SegmentExtension(next), last);
}

void TEWSetStream::Clear() {
  FGeometryFixed = false;
  SetCurrentTable(nullptr);
  FChunkMap.Clear();
  FChunks.Clear();
  TSegmentedFileImageStream::Clear();
}

std::string TEWSetStream::GetSegmentFileName(int32_t segment_number) {
  if (segment_number <= 1) return FBaseFileName;
  const std::string ext = ExtensionOfPath(FBaseFileName);
  return FBaseFileName.substr(0, FBaseFileName.size() - ext.size()) +
         SegmentExtension(segment_number);
}

bool TEWSetStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                         bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, read_volume_info,
                                        fast_mount, std::move(progress))) {
    return false;
  }
  SetCurrentTable(nullptr);
  uint32_t status = OpenSegments();
  // A set without a chunk size (no usable volume or geometry record) cannot place a chunk.
  status = FSet.CheckChunkSize(status, FSectorPerChunk, FBytesPerSector);
  FGeometryFixed = true;
  FChunks.SetGeometry(BytesPerChunk(), 0);
  if (status == 0) OpenRemainingSegments();
  return FinishOpen(status, FPolicy.bad_init_text, 2);
}

}  // namespace ds

#include "images/ad1/AD1ByteReader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/containers/RunLists.h"
#include "foundation/datastreams/DataStreams.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/text/Format.h"
#include "images/compression/zlibs.h"
#include "images/core/ChunkDecoder.h"
#include "images/core/FileBounds.h"
#include "platform/WinError.h"

namespace ds {

// ---- TAD1ByteInfo -----------------------------------------------------------------------

const DataInfoClassInfo& TAD1ByteInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TAD1ByteInfo>(
      "AD1ImageStream.TAD1ByteInfo", "TAD1ByteInfo", &TByteInfo::StaticClass());
  return info;
}

const DataReaderClassInfo* TAD1ByteInfo::DataReaderClass() {
  return &TAD1ByteReader::StaticClass();
}

void TAD1ByteInfo::Assign(const TDataInfo* a_source) {
  TByteInfo::Assign(a_source);
  if (const auto* source = dynamic_cast<const TAD1ByteInfo*>(a_source)) {
    FDecompressedSize = source->FDecompressedSize;
  }
}

void TAD1ByteInfo::LoadFromStream(TStream& stm_data) {
  TByteInfo::LoadFromStream(stm_data);
  FDecompressedSize = stm_data.ReadValue<int64_t>();
}

void TAD1ByteInfo::SaveToStream(TStream& stm_data) {
  TByteInfo::SaveToStream(stm_data);
  stm_data.WriteValue<int64_t>(FDecompressedSize);
}

// ---- TAD1ByteReader ---------------------------------------------------------------------

const DataReaderClassInfo& TAD1ByteReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TAD1ByteReader>(
      "AD1ImageStream.TAD1ByteReader", "TAD1ByteReader", &TByteReader::StaticClass());
  return info;
}

void TAD1ByteReader::SetDataInfo(TDataInfo* value) {
  if (value != FDataInfo) {
    FCurrentPage = -1;
    FCurrentBufferStartPos = -1;
    FCurrentPageBuffer.clear();
  }
  TByteReader::SetDataInfo(value);
}

bool TAD1ByteReader::DecompressRun(int32_t run_no) {
  if (run_no == FCurrentPage && FCurrentPage >= 0) return true;
  TRunListRecord* runs = FDataInfo != nullptr ? FDataInfo->RunInfo() : nullptr;
  if (runs == nullptr || FParent == nullptr || run_no < 0 || run_no >= runs->Count()) {
    return false;
  }
  FCurrentPage = -1;
  FCurrentBufferStartPos = -1;
  const TRunPair run = runs->GetPair(run_no);
  if (run.FOffset < 0 || run.FLength <= 0) return false;
  // A run holds one byte more than its chunk, so the last one reaches a byte past the end of
  // the stream: the read stops there, the inflate at the end of the chunk's zlib stream.
  const auto got = static_cast<int32_t>(std::min<int64_t>(
      {run.FLength, FParent->Size() - run.FOffset, int64_t{kAD1MaxStoredChunkBytes}}));
  if (got <= 0) return false;
  FStored.resize(static_cast<size_t>(got));
  const int64_t saved = FParent->Position();
  const bool read = FParent->ReadExactAt(run.FOffset, FStored.data(), FStored.size());
  FParent->SetPosition(saved);
  if (!read) return false;
  // A chunk inflates to its 64 KiB, the file's last chunk to at least what is left of the
  // file. Where the size claims more than the chunks hold, the table's last chunk is the
  // file's own last one: its length is its own, and the read ends after its bytes (logged).
  // One byte more is decoded to tell a stream that holds more; the rest is not, so a hostile
  // chunk cannot make the buffer grow.
  const int64_t chunk = GetChunkSize();
  const int64_t start = int64_t{run_no} * chunk;
  const int64_t data_end = run_no + 1 == runs->Count() && FSize > start + chunk ? start + 1 : FSize;
  FCurrentPageBuffer.resize(static_cast<size_t>(chunk) + 1);
  int32_t error = 0;
  const uint32_t inflated = ZLibInflateCapped(FStored.data(), got, FCurrentPageBuffer.data(),
                                              static_cast<uint32_t>(chunk) + 1, error);
  if (inflated == 0) return false;
  if (const std::string fault = ChunkLengthFault(inflated, start, chunk, data_end);
      !fault.empty()) {
    FCurrentPageBuffer.clear();
    LogDataStreamError(fmt::format("TAD1ByteReader.Read(): chunk {} of the file, stored at offset "
                                   "{} of the image, {}; it is not read",
                                   run_no, run.FOffset, fault),
                       kErrorInvalidData);
    return false;
  }
  FCurrentPageBuffer.resize(inflated);
  FCurrentPage = run_no;
  FCurrentBufferStartPos = static_cast<int64_t>(run_no) * GetChunkSize();
  return true;
}

int32_t TAD1ByteReader::Read(void* buffer, int32_t count) {
  if (FDataInfo == nullptr || FDataInfo->ParentInfo() == nullptr || FParent == nullptr ||
      FDataInfo->RunCount() == 0 || count <= 0 || FPosition < 0 || FPosition >= FSize) {
    return 0;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const auto wanted = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  int32_t delivered = 0;
  while (delivered < wanted) {
    const int64_t run_no = FPosition / GetChunkSize();
    // A size beyond the chunks: the positions past the last chunk's bytes hold nothing.
    const auto beyond_the_chunks = [&] {
      LogDataStreamError(
          "TAD1ByteReader.Read(): " +
              SizeBeyondDataText(FSize,
                                 fmt::format("the {} chunks of its table", FDataInfo->RunCount()),
                                 FPosition),
          kErrorInvalidData);
    };
    if (run_no >= FDataInfo->RunCount()) {
      beyond_the_chunks();
      break;
    }
    if (!DecompressRun(static_cast<int32_t>(run_no))) break;
    const int64_t at = FPosition - FCurrentBufferStartPos;
    const int64_t available = static_cast<int64_t>(FCurrentPageBuffer.size()) - at;
    if (available <= 0) {
      beyond_the_chunks();
      break;
    }
    const auto n = static_cast<int32_t>(std::min<int64_t>(wanted - delivered, available));
    std::memcpy(out + delivered, FCurrentPageBuffer.data() + at, static_cast<size_t>(n));
    delivered += n;
    FPosition += n;
  }
  return delivered;
}

}  // namespace ds

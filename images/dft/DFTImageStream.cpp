#include "images/dft/DFTImageStream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"
#include "images/core/ChunkDecoder.h"
#include "images/core/FileBounds.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr int32_t kSignatureBytes = 16;
constexpr int32_t kDataHeaderBytes = 1137;
constexpr uint32_t kSectorSize = 512;

constexpr const char* kSignatureShortText =
    "TDFTImageStream.ReadFileHeaderSignature(): File header signature cannot be read.";
constexpr const char* kSignatureFailedText =
    "TDFTImageStream.ReadFileHeaderSignature(): File header signature verification failed.";
constexpr const char* kHeaderShortText =
    "TDFTImageStream.ReadFileDataHeader(): File fields signature cannot be read.";
constexpr const char* kTableText = "TDFTImageStream.ReadCompressedBlockArray(): Cottupted file.";
constexpr const char* kInvalidFormatText = "TDFTImageStream.Read(): Invalid file format.";
constexpr const char* kInvalidHandleText =
    "TDFTImageStream.Read(): Invalid handle. Did you forget to open file?";
constexpr const char* kBadInitText =
    "TDFTImageStream.Create: EXITing with failure, Bad init status = ";

}  // namespace

const DataStreamClassInfo& TDFTImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TDFTImageStream>(
      "DFTImageStream.TDFTImageStream", "TDFTImageStream", &TFileImageStream::StaticClass());
  return info;
}

TDFTImageStream::~TDFTImageStream() { TDFTImageStream::Clear(); }

void TDFTImageStream::Clear() {
  FStmFile.reset();
  FBlockStarts.clear();
  FBlocks = 0;
  FLoadedBlock = -1;
  FLoadedBytes = 0;
  FClaimedSize = 0;
  FReadBuffer = {};
  FCompressedReadBuffer = {};
  TFileImageStream::Clear();
}

bool TDFTImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, read_volume_info,
                                        fast_mount, nullptr)) {
    return false;
  }
  Clear();
  if (!FinishOpen(OpenImage(name), kBadInitText)) {
    FStmFile.reset();
    FSize = 0;
    return false;
  }
  return true;
}

uint32_t TDFTImageStream::OpenImage(const std::string& name) {
  FPosition = 0;
  FSize = 0;
  if (const uint32_t code = OpenImageFile(name, true, FStmFile); code != 0) return code;
  if (FStmFile == nullptr) {
    ReportError(kInvalidHandleText, kErrorInvalidHandle);
    return kErrorInvalidHandle;
  }
  const int64_t file_size = FStmFile->Size();
  FSegmentFileSizesTotal = file_size;
  FFilesCount = 1;

  uint8_t head[kSignatureBytes + kDataHeaderBytes] = {};
  // The bytes that came: all of them, or a shorter file's size; a failed read of a file that
  // holds them all counts as nothing read.
  int32_t got = sizeof head;
  if (!FStmFile->ReadExactAt(0, head, sizeof head)) {
    got = file_size < got ? static_cast<int32_t>(std::max<int64_t>(file_size, 0)) : 0;
  }
  if (got < kSignatureBytes) {
    ReportError(kSignatureShortText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat, fmt::format("{} bytes were read of the {}-byte signature",
                                                   std::max(got, 0), kSignatureBytes));
  }
  if (std::memcmp(head, "DFT Image\0\0\0", 12) != 0) {
    ReportError(kSignatureFailedText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat, "signature is not \"DFT Image\"");
  }
  if (got < static_cast<int32_t>(sizeof head)) {
    ReportError(kHeaderShortText, kErrorHandleEof);
    return OpenFailed(kErrorBadFormat,
                      fmt::format("{} bytes were read of the {}-byte header", got, sizeof head));
  }
  ByteReader r(head + kSignatureBytes, kDataHeaderBytes);
  FCompressed = r.U8(40) != 0;
  const uint64_t data_size = r.LE64(997);
  const uint16_t bytes_per_sector = r.LE16(1058);
  const uint32_t total_sectors = r.LE32(1066);
  const uint32_t total_clusters = r.LE32(1082);
  const uint32_t blocks = r.LE32(1130);
  // The data area must fit the positions of this stream; the reads find out how much of it
  // the file holds.
  if (data_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - kDFTDataOffset -
                                        4 * int64_t{0xFFFFFFFF})) {
    ReportError(kInvalidFormatText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat,
                      fmt::format("data size {} exceeds the largest image position", data_size));
  }
  FDataSize = static_cast<int64_t>(data_size);
  FTotalSectors = total_sectors != 0 ? total_sectors : total_clusters;
  FSize = FCompressed ? int64_t{blocks} * kDFTBlockSize : FDataSize;
  FBytesPerSector = kSectorSize;
  if (bytes_per_sector == 0 && FTotalSectors != 0 && FSize != 0) {
    // A quotient of 0 or beyond 32 bits is no sector size; such images keep 512.
    const int64_t derived = FSize / FTotalSectors;
    if (derived > 0 && derived <= std::numeric_limits<uint32_t>::max()) {
      FBytesPerSector = static_cast<uint32_t>(derived);
    }
  }
  if (!FCompressed) return 0;
  // A header that states its sector size claims its sectors' bytes, counted at no more than
  // 512 bytes a sector (so cluster counts and larger sectors claim no more than the disk holds).
  FClaimedSize =
      bytes_per_sector != 0 ? FTotalSectors * std::min<int64_t>(bytes_per_sector, kSectorSize) : 0;
  FBlocks = blocks;
  return ReadCompressedBlockArray();
}

uint32_t TDFTImageStream::ReadCompressedBlockArray() {
  // The block table lies after the data area and must lie inside the file before anything is
  // allocated for it.
  const int64_t file_size = FStmFile->Size();
  const int64_t table_at = kDFTDataOffset + FDataSize;
  const auto place = CountInFile(table_at, FBlocks, 4, file_size);
  if (!place) {
    ReportError(kTableText, kErrorHandleEof);
    ReportError(kInvalidFormatText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat,
                      fmt::format("block table of {} entries at {} exceeds the file size {}",
                                  FBlocks, table_at, file_size));
  }
  const int64_t table_bytes = place->length;
  std::vector<uint8_t> table(static_cast<size_t>(table_bytes));
  if (!FStmFile->ReadExactAt(table_at, table.data(), table.size())) {
    ReportError(kTableText, kErrorHandleEof);
    ReportError(kInvalidFormatText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat, fmt::format("block table at {} cannot be read", table_at));
  }
  FBlockStarts.resize(size_t{FBlocks} + 1);
  int64_t at = kDFTDataOffset;
  for (uint32_t i = 0; i < FBlocks; ++i) {
    FBlockStarts[i] = at;
    at += ByteReader(table.data() + size_t{i} * 4, 4).LE32(0);
  }
  FBlockStarts[FBlocks] = at;
  // The blocks lie one after another and fill the data area: lengths that add up to another
  // size are not the ones written (one wrong length moves every later block onto another
  // block's bytes), and no block's place can be trusted.
  if (at != kDFTDataOffset + FDataSize) {
    ReportError(kInvalidFormatText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat,
                      fmt::format("the {} block lengths of the table add up to {} bytes, the "
                                  "data area holds {}",
                                  FBlocks, at - kDFTDataOffset, FDataSize));
  }
  return 0;
}

bool TDFTImageStream::LoadBlock(int64_t index) {
  if (index == FLoadedBlock) return true;
  FLoadedBlock = -1;
  const int64_t start = FBlockStarts[static_cast<size_t>(index)];
  const int64_t length = FBlockStarts[static_cast<size_t>(index) + 1] - start;
  // A block must lie inside the data area: the table cannot point the decoder elsewhere.
  if (start + length > kDFTDataOffset + FDataSize || length <= 0) {
    ReportError(kInvalidFormatText, kErrorBadFormat);
    return false;
  }
  FStmFile->SetPosition(start);
  const uint32_t decoded = ReadChunk(*FStmFile, static_cast<uint32_t>(length),
                                     static_cast<uint32_t>(kDFTBlockSize), kChunkAPLib, 0);
  if (decoded == 0) return false;
  // A block before the last decodes to a whole block. The image's size counts whole blocks,
  // so the last block's own length is what it decodes to, but no less than what the header's
  // sectors claim of it (at least one byte).
  const int64_t block_start = index * kDFTBlockSize;
  const int64_t data_end =
      index + 1 < BlockCount() ? INT64_MAX : std::max(FClaimedSize, block_start + 1);
  if (const std::string fault = ChunkLengthFault(decoded, block_start, kDFTBlockSize, data_end);
      !fault.empty()) {
    ReportError(fmt::format("TDFTImageStream.Read(): block {} of the image, stored at offset {}, "
                            "{}; it is not read",
                            index, start, fault),
                kErrorInvalidData);
    return false;
  }
  FLoadedBlock = index;
  FLoadedBytes = decoded;
  return true;
}

int32_t TDFTImageStream::ReadImage(void* buffer, int32_t count) {
  if (FStmFile == nullptr) {
    ReportError(kInvalidHandleText, kErrorInvalidHandle);
    return 0;
  }
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t delivered = 0;
  while (delivered < count && FPosition < FSize) {
    const int32_t wanted = count - delivered;
    if (FCompressed) {
      const int64_t index = FPosition / kDFTBlockSize;
      if (index >= BlockCount() || !LoadBlock(index)) break;
      const int64_t start = FPosition - index * kDFTBlockSize;
      const int64_t n = std::min<int64_t>(wanted, int64_t{FLoadedBytes} - start);
      if (n <= 0) break;
      std::memcpy(out + delivered, ReadBufferPtr() + start, static_cast<size_t>(n));
      delivered += static_cast<int32_t>(n);
      FPosition += n;
    } else {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(wanted, FSize - FPosition));
      const auto got = static_cast<int32_t>(
          FStmFile->ReadUpToAt(kDFTDataOffset + FPosition, out + delivered, n));
      if (got <= 0) break;
      delivered += got;
      FPosition += got;
      if (got < n) break;
    }
  }
  return delivered;
}

}  // namespace ds

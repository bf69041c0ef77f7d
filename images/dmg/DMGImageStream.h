#pragma once
// DMGImageStream: Apple disk images (UDIF), plain or segmented (.DMGpart), read as one stream
// of SectorCount x 512 bytes. One thread at a time.
//   auto dmg = CreateDataStream<TDMGImageStream>();
//   if (!dmg->Open2("/cases/7/disk.dmg", nullptr, true, false, false, nullptr)) return;
//   dmg->Read(buffer, 65536);
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "images/core/ChunkCache.h"
#include "images/core/FileImageStream.h"

namespace ds {

class FolderIndex;

// Run types.
constexpr uint32_t kDMGRunZero = 0;
constexpr uint32_t kDMGRunRaw = 1;
constexpr uint32_t kDMGRunIgnored = 2;
constexpr uint32_t kDMGRunADC = 0x80000004;
constexpr uint32_t kDMGRunZLib = 0x80000005;
constexpr uint32_t kDMGRunBZip2 = 0x80000006;
constexpr uint32_t kDMGRunComment = 0x7FFFFFFE;
constexpr uint32_t kDMGRunEnd = 0xFFFFFFFF;
// The most sectors one compressed run may decode to (64 MiB).
constexpr uint64_t kMaxDMGRunSectors = 131072;
// The largest property list read, in bytes.
constexpr uint64_t kMaxDMGXmlBytes = 64 * 1048576;
// Segment counts from this one up give no segments.
constexpr uint32_t kMaxDMGSegments = 10000;
// The init status when a bzip2 run cannot be decoded because the library is missing.
constexpr uint32_t kDMGBZip2Missing = 1114;

// The file ends in a 512-byte big-endian "koly" trailer. Its XML property list holds, under
// the key "blkx", Base64 "mish" block tables; each table maps a range of disk sectors to runs
// of the data fork: zeros, raw bytes, or ADC, zlib or bzip2 chunks.
//   trailer:  0 "koly"  16 running data-fork offset  24 data-fork offset  32 data-fork length
//            56 segment number  60 segment count  216 XML offset  224 XML length
//           492 sector count
//   mish:     0 "mish"  8 first sector  16 sector count  24 data start  200 run count,
//            40-byte runs from 204: type, sector (from the first), sector count, compressed
//            offset (from the data start), compressed length.
//   run types: 0 and 2 zeros, 1 raw, 80000004h ADC, 80000005h zlib, 80000006h bzip2;
//            7FFFFFFEh (comment) and FFFFFFFFh (end) are skipped; any other ends a read there.
struct DMGTrailer {
  uint64_t running_data_fork_offset = 0;
  uint64_t data_fork_offset = 0;
  uint64_t data_fork_length = 0;
  uint64_t rsrc_fork_offset = 0;
  uint64_t rsrc_fork_length = 0;
  uint32_t segment_number = 0;
  uint32_t segment_count = 0;
  uint64_t xml_offset = 0;
  uint64_t xml_length = 0;
  uint64_t sector_count = 0;
};
// nullopt without "koly".
std::optional<DMGTrailer> DecodeDMGTrailer(std::span<const uint8_t> bytes);

// One run with its sectors on the disk and its bytes in the data-fork space.
struct DMGRun {
  uint32_t type = 0;
  uint64_t first_sector = 0;  // on the disk
  uint64_t sector_count = 0;
  uint64_t data_offset = 0;  // in the data-fork space
  uint64_t data_length = 0;
};

// The Base64 text decoded, characters outside the alphabet dropped; decoding ends at '='.
std::vector<uint8_t> DecodeDMGBase64(std::string_view text);
// The runs of every "mish" table of the property list's "blkx" array, in table order, comment
// and end runs left out. No tables when "<key>blkx</key>" is missing or the first "<data>"
// is not a "mish" table. A table shorter than its run count announces gives the runs it
// holds; a run whose sectors overflow is left out.
std::vector<DMGRun> DecodeDMGPropertyList(std::string_view xml);
// The runs of one decoded "mish" table, appended to runs.
void DecodeDMGBlockTable(std::span<const uint8_t> table, std::vector<DMGRun>& runs);
// Checks runs sorted by first sector against a disk of disk_sectors sectors: each run lies
// inside the disk, its bytes on the disk and in the data-fork space are counted without
// overflow, and no run starts before the one ahead of it ends. nullopt when they hold, else
// what is wrong with the first run that breaks them. Reads rely on it: a run's byte length
// and its end are then exact.
std::optional<std::string> CheckDMGRuns(std::span<const DMGRun> runs, uint64_t disk_sectors);

// The most stored bytes a run of type (raw, ADC, zlib or bzip2) that decodes to decoded bytes
// may have: a raw run stores exactly its bytes, a compressed one at most what its codec makes
// of data that does not compress (ADC one code byte per 128, zlib and bzip2 their own
// bounds). 0 for another type.
uint64_t MostDMGRunStoredBytes(uint32_t type, uint64_t decoded);
// Why the stored bytes of a compressed run (type ADC, zlib or bzip2) that decoded to decoded
// do not end where its stream does: empty when they do. ADC's codes are walked; a zlib stream
// ends with the Adler-32 of its bytes, a bzip2 stream with its end marker, checksum and the
// bits that fill its last byte. A run placed on another run's stream, or one whose stored
// length runs on into the next run, decodes but ends early.
std::string DMGStreamEndFault(uint32_t type, std::span<const uint8_t> stored,
                              std::span<const uint8_t> decoded);

// A segmented image continues in "<base>.002.DMGpart", "<base>.003.DMGpart", ... (the name's
// case does not matter), found beside the first file; the data forks of the segments, in
// order, make one data-fork space. An image with a segment missing does not open (status 2):
// a missing part must not shift the data of the parts after it. Nor does an image with a run
// whose stored bytes the data-fork space does not hold (11): beyond the forks, or beyond the
// end of the file that holds a fork.
// Reads go through the chunk cache with each run as a chunk of its own length, found by its
// first sector: zero and ignored runs are filled and raw runs read in place, never kept; a
// compressed run decodes whole (at most kMaxDMGRunSectors) and the last few stay in the
// cache's slots, so that reading one piece by piece decodes it once. A run that cannot be
// read as it stands is refused at open, where the image still opens and its status names the
// first such run: a raw run whose stored length is not its sectors' bytes, a compressed run
// larger than kMaxDMGRunSectors, of no stored bytes or of more than its codec makes of it at
// worst (MostDMGRunStoredBytes). A compressed run whose stream does not end where its stored
// bytes do fails its reads with the reason (DMGStreamEndFault). A read that spans
// several compressed runs decodes them on several cores. A run whose bytes do not decode to
// it is decoded once: later reads that reach it end there with the same report.
class TDMGImageStream : public TSegmentedFileImageStream, private ChunkSource {
 public:
  TDMGImageStream() = default;

  // The base open, then trailer, segments and property list. The init status: 0; 11 without
  // a trailer or with a property list that is cut or lies outside the file; 2 when a segment
  // of the set is missing; the system's code when the file cannot be opened. A status other
  // than 0 reports "TDMGImageStream.Create: EXITing with failure, Bad init status = " and returns
  // false. The size is the trailer's sector count × 512.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }

  const std::vector<DMGRun>& Runs() const { return FRuns; }
  // The first run the open refused, and why; empty when none was.
  std::string RefusedSegment() const override { return FRefusedRun; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Reads at the position, cut at the size. The read ends early (what was delivered is
  // returned) at a sector no run covers, a run of an unknown type, a run whose bytes cannot be
  // read or decoded, and, with code 1114, at a bzip2 run when the library is missing.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  struct Part {
    TFileImageSegment* segment = nullptr;  // owned by the segment list
    uint64_t start = 0;                    // in the data-fork space
    uint64_t length = 0;                   // as the trailer gives it
    uint64_t file_offset = 0;              // of the data fork in the segment file
    uint64_t held = 0;                     // the bytes of the fork its file holds: at most length
  };
  // Why a run could not be decoded, told again at each read that reaches it.
  struct RunFault {
    std::string text;
    uint32_t code = 0;
  };
  // The open after the base's: each step gives the init status, 0 to go on.
  uint32_t OpenImage();
  // Opens the first file and reads its trailer (file_size its size).
  uint32_t OpenFirstFile(DMGTrailer& trailer, int64_t& file_size);
  // Takes the size from the trailer's sector count.
  uint32_t TakeSize(const DMGTrailer& trailer);
  // Finds and opens the segments the trailer counts and lays out their data forks.
  uint32_t OpenSegments(const DMGTrailer& trailer);
  // Segment n (from 2) of the set, found in folder by stem, opened, its trailer read.
  uint32_t OpenSegment(uint32_t n, const FolderIndex& folder, const std::string& stem,
                       TFileImageSegment*& segment, DMGTrailer& trailer);
  // Reads the property list the trailer points to and takes its checked runs.
  uint32_t ReadRuns(const DMGTrailer& trailer, int64_t file_size);
  // Refuses a run of stored bytes (raw or compressed) that the segment files do not hold
  // (the open fails), and each run that cannot be read as it stands (RefuseRunAtOpen).
  uint32_t CheckRunExtents();
  // Refuses run index when it cannot be read as it stands (see the class comment): its reads
  // fail with the reason, which the first such run leaves for RefusedSegment.
  void RefuseRunAtOpen(size_t index);
  // Whether the segment files hold all count bytes of the data-fork space at offset.
  bool ForkHolds(uint64_t offset, uint64_t count) const;
  // The 512 bytes at the end of segment; false when the file is shorter or they cannot be read.
  bool ReadTrailerBytes(TFileImageSegment& segment, std::vector<uint8_t>& bytes);

  // The exact read of a segment file (TStream::ReadExactAt), opening it again when the segment
  // list closed it.
  bool ReadSegmentFile(TFileImageSegment& segment, int64_t position, uint8_t* out, int64_t count);
  // count bytes of the data-fork space at offset.
  bool ReadDataFork(uint64_t offset, uint8_t* out, uint64_t count);
  // The segment stream, positioned at the run's stored bytes, when one segment holds them all;
  // null otherwise.
  TStream* RunSource(const DMGRun& run);
  // Makes the read buffer hold the decoded run (through the chunk decoder); false (reported)
  // when it cannot, or when it decodes to more or fewer bytes than its sectors hold. A run
  // whose bytes did not decode to it before is not decoded again: its report is repeated.
  bool DecodeRun(size_t index);
  // Reports why run index cannot be read; remember keeps it for the reads to come.
  bool RunFailed(size_t index, std::string text, uint32_t code, bool remember);

  // The chunk cache's source: a chunk is a run, numbered as in FRuns.
  ChunkExtent LocateChunk(int64_t position) override;
  bool ReadDirect(const ChunkExtent& chunk, int64_t offset, uint8_t* out, int64_t count) override;
  std::span<const uint8_t> LoadChunk(int64_t index) override;
  bool FetchChunk(int64_t index, FetchedChunk& chunk) override;
  // The chunk decoder's, then the stream's end checked (the run's type in chunk.pattern): 0
  // leaves a run whose stream ends early to the full path.
  uint32_t DecodeFetched(const FetchedChunk& chunk, uint8_t* out, uint32_t capacity) const override;
  void ChunkReadRaised(bool out_of_memory) override;

  std::vector<Part> FParts;
  std::vector<DMGRun> FRuns;                        // sorted by first sector
  ChunkCache FRunCache;                             // the decoded compressed runs
  std::unordered_map<size_t, RunFault> FRunFaults;  // by index in FRuns
  std::string FRefusedRun;                          // RefusedSegment
  std::exception_ptr FReadRaised;                   // what a run read through the cache raised
};

}  // namespace ds

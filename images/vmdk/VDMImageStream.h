#pragma once
// VDMImageStream: VMware virtual disks (VMDK) read as one stream: flat extents under a text
// descriptor, sparse (monolithic, split or stream-optimised) and bare flat disks, and
// snapshots with their parent chain (a grain no disk holds reads as zeros). One thread at a time.
//   auto vmdk = CreateDataStream<TVDMImageStream>();
//   if (!vmdk->Open2("/cases/7/disk.vmdk", nullptr, true, true, false, nullptr)) return;
//   vmdk->Read(buffer, 65536);
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "images/core/ChunkCache.h"
#include "images/core/FileImageStream.h"

namespace ds {

class TRawImageStream;

// The deepest parent chain opened: the opened disk and this many parents.
inline constexpr int32_t kMaxVmdkChainDepth = 64;
// The largest descriptor read, in bytes.
inline constexpr int64_t kMaxVmdkDescriptorBytes = 1048576;

enum TVMDK_SnapshotType : uint8_t { vmdkstUNKNOWN, vmdkstKDMV, vmdkstCODW, vmdkstFLAT };

// The parsed descriptor.
struct TVDMK_VOLUME_HEADER {
  std::string DiskDescriptorFile, Version, CID, parentCID, CreateType, parentFileNameHint,
      ExtentDescriptionComment;
  TArrayExtentDescription ExtentDescription;
  int64_t SectorCount = 0;
  uint32_t BytesPerSector = 512;
  std::string DiskDataBase, DDB, ddb_geometry_sectors, ddb_geometry_heads, ddb_geometry_cylinders,
      ddb_adapterType, ddb_virtualHWVersion, ddb_toolsVersion;
};

// The fields of the 512-byte sparse extent header that steer reading.
struct TVDMK_SIGNATURE_FILE_HEADER {
  uint32_t Signature = 0;
  uint32_t Version = 0;
  uint32_t Flags = 0;
  uint64_t Capacity = 0;
  uint64_t GrainSize = 0;
  uint64_t DescriptorOffset = 0;
  uint64_t DescriptorSize = 0;
  uint32_t NumGTEsPerGT = 0;
  uint64_t RGdOffset = 0;
  uint64_t GdOffset = 0;
  uint16_t CompressAlgorithm = 0;  // 1: deflate
};

// AreGrainsCompressed is set by the deflate compression algorithm, or by the compressed-grains
// flag together with the markers flag (the stream-optimised layout): every allocated grain is
// then a zlib stream. Markers frame the grains only when they are compressed; plain grains
// are read as they lie. AreZeroedGrainsMarked: a table
// entry of 1 is a grain of zeros (it hides the parent's grain), not sector 1.
struct TVDMK_SIGNATURE_FILE_HEADER_FLAGS {
  bool Test = false;
  bool IsRedundantGrainTableUsed = false;
  bool AreGrainsCompressed = false;
  bool AreMarkers = false;
  bool AreZeroedGrainsMarked = false;
};

// The grain map of one sparse extent.
struct VDMK_METADATA {
  uint64_t GrainSize = 0;                      // sectors
  uint32_t NumGTEsPerGT = 0;                   // entries per grain table
  uint64_t DirectoryCount = 0;                 // grain directory entries
  std::vector<uint32_t> TableOf;               // per directory entry: table number, or none
  std::vector<uint32_t> arraySectorAddresses;  // the tables present, one after the other
};

// One extent of a sparse disk: where it lies in the disk and, once loaded, its grain map.
struct TVDMKExtent {
  std::string FileName;  // resolved path
  int64_t Start = 0;     // bytes
  int64_t Length = 0;    // bytes
  bool Loaded = false;
  TVDMK_SIGNATURE_FILE_HEADER FFileHdr;
  TVDMK_SIGNATURE_FILE_HEADER_FLAGS FFlags;
  VDMK_METADATA FMetadata;
};

// One disk of the chain.
class TVDMKSnapshot {
 public:
  TVDMKSnapshot();
  ~TVDMKSnapshot();
  TVDMKSnapshot(const TVDMKSnapshot&) = delete;
  TVDMKSnapshot& operator=(const TVDMKSnapshot&) = delete;

  int32_t FCurrentSegmentNumber = -1;  // 1-based extent whose file FStream is; -1 the disk's own
  std::string FFileName;
  std::string FSegmentFileName;
  std::unique_ptr<TStream> FStream;
  TVDMK_VOLUME_HEADER FVolumeInfo;
  TVDMK_SIGNATURE_FILE_HEADER FFileHdr;  // of the disk's own file
  TVDMK_SIGNATURE_FILE_HEADER_FLAGS FFlags;
  int32_t FDiskType = -1;  // -1 none, 0 flat, 1 monolithic sparse, 2 stream-optimised, 3 split
  TVMDK_SnapshotType SnapshotType = vmdkstUNKNOWN;
  int64_t FSize = 0;                                 // bytes
  std::vector<TVDMKExtent> FExtents;                 // sparse disks
  std::unique_ptr<TRawImageStream> FRawImageStream;  // flat disks
};

// Parses descriptor text (line feeds already turned into ';', '=' and '"' into blanks).
TVDMK_VOLUME_HEADER ParseVmdkDescriptor(const std::string& text);

// Reads a text descriptor over flat extents, a monolithic sparse disk, a sparse disk split into
// extents of at most 2 GB, a stream-optimised disk with compressed grains, or a bare flat file that
// starts with a boot sector. A disk whose descriptor names a parent (a snapshot) is read with its
// parent chain: for every grain the newest disk that holds it wins; a grain no disk holds reads as
// zeros.
//
// Everything in the files is outside input. Extent and parent names from a descriptor resolve
// only to regular files in the descriptor's folder or the caller's search paths; a parent chain
// that comes back to one of its disks, or that is deeper than kMaxVmdkChainDepth, is refused;
// directories and tables must lie in the file, and their memory is bounded by the file's size.
class TVDMImageStream : public TFileImageStream, private ChunkSource {
 public:
  TVDMImageStream();
  ~TVDMImageStream() override;

  // The base open, then the disk and its parent chain. False (after reporting "Bad init
  // status") when the status is not 0: 6 when the file cannot be opened, 11 for a file that is
  // no VMDK (no descriptor, bad extent header, tables outside the file, a header capacity
  // below the descriptor's extent, a stream-optimised descriptor over a header that says its
  // grains are plain, a looping parent chain), 2 when an extent cannot be opened, 1 or 8 for
  // bad stream-optimised metadata. A descriptor of an unknown create type opens and reads
  // nothing (reported).
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  uint32_t RecommendedBufferSize() override { return 65536; }
  void Clear() override;

  // The disks of the chain, the opened one first.
  int32_t SnapshotCount() const { return static_cast<int32_t>(FSnapShotList.size()); }
  const TVDMKSnapshot& Snapshot(int32_t index) const { return *FSnapShotList.at(index); }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Reads at the position, cut at the disk size; fewer bytes (reported) when a grain cannot be
  // read: a compressed grain without a marker, with a marker of size 0, or that does not
  // decode to its size.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  struct Lookup;
  uint32_t InitDisk(const std::string& file_name, int32_t depth, std::vector<std::string>& chain);
  bool ReadFileHeaderSignature(TVDMKSnapshot& s, bool report_failure);
  // The descriptor (embedded or the file itself); false, reason saying why, when there is none.
  bool ReadDescriptorSection(TVDMKSnapshot& s, std::string& reason);
  uint32_t OpenFlat(TVDMKSnapshot& s);
  // A monolithic sparse or stream-optimised disk: its one extent is the file.
  uint32_t OpenMonolithicSparse(TVDMKSnapshot& s);
  // A sparse disk split into extent files: the extents from the descriptor, the first opened.
  uint32_t OpenSplitSparse(TVDMKSnapshot& s);
  uint32_t OpenParent(TVDMKSnapshot& s, int32_t depth, std::vector<std::string>& chain);
  uint32_t OpenExtent(TVDMKSnapshot& s, int32_t n);
  // The grain map of a sparse extent: its size, its directory, then its tables.
  uint32_t LoadSparseMetadata(TVDMKSnapshot& s, TVDMKExtent& extent);
  // Grain size, entries per table and directory entries from the extent header (the defaults
  // for 0); 11 for a grain larger than the chunk buffer, or for a capacity that does not cover
  // the extent's length in the descriptor.
  uint32_t SizeGrainMap(TVDMKExtent& extent);
  // The grain directory's sector: the header's primary one (a redundant copy is not read) or,
  // for a stream-optimised disk that gives none, its footer's; framed tells that markers then
  // frame directory and tables.
  static uint64_t GrainDirectorySector(TStream& stream, const TVDMKExtent& extent, bool& framed);
  // The directory's entries, checked to lie in the file with every table they name.
  uint32_t ReadGrainDirectory(TStream& stream, TVDMKExtent& extent, uint64_t gd, bool framed,
                              std::vector<uint32_t>& directory);
  // The tables the directory names, into the extent's grain map.
  uint32_t ReadGrainTables(TStream& stream, TVDMKExtent& extent,
                           const std::vector<uint32_t>& directory, bool framed);
  Lookup FindOffsetInSegment(TVDMKSnapshot& s, int64_t offset);
  int32_t ReadGrain(TVDMKSnapshot& s, const Lookup& at, uint8_t* out, int32_t count);
  // The disk that holds position (null: none, zeros) and how many bytes from there share the
  // answer, at most wanted; failed when an extent cannot be opened.
  TVDMKSnapshot* Locate(int64_t position, int64_t wanted, Lookup& at, int64_t& n, bool& failed);
  // The file of the descriptor's extent line (from 1) naming name: a regular file in the
  // descriptor's folder or the search paths (ConfinedImageFile), never one outside them. 0 with
  // path set, or the open refused (2) when the name leads anywhere else.
  uint32_t ExtentFile(const TVDMKSnapshot& s, size_t line, const std::string& name,
                      std::string& path);
  // A line to the trace and to OnError, for the lines that warn without failing anything (an
  // unknown create type, a missing parent); a check that fails sends its line through the
  // base's OpenFailed. Extents are also opened while reading, when there is no open to fail:
  // the base keeps no reason then.
  void Notice(const std::string& text, uint32_t code);
  // The compressed grains of stream-optimised disks are read through the grain cache, its
  // chunk being the disk's grain: chunk k is disk bytes [k x grain, (k+1) x grain). A grain
  // fits that model only when one compressed grain of that size, starting on that boundary,
  // holds the whole chunk; any other grain (flat, sparse and not compressed, unallocated, or
  // of a chain whose disks have other grain sizes) is read grain by grain.
  //
  // The disk holding chunk index as one compressed grain of the cache's size (at: where),
  // null when the chunk does not fit the cache.
  TVDMKSnapshot* CachedGrain(int64_t index, Lookup& at);
  // The bytes from position on, at most wanted, that lie in chunks fitting the cache.
  int64_t CachedSpan(int64_t position, int64_t wanted);
  // Decodes the compressed grain of s at at.file_offset (stored bytes after its marker), the
  // disk's bytes from grain_start, into the read buffer: the decoded count, 0 when it cannot
  // (reported by the chunk decoder) or decodes to another length than the grain's own
  // (grain_bytes; the disk's last grain at least what is left of the disk; reported here).
  uint32_t DecodeGrain(TVDMKSnapshot& s, const Lookup& at, uint32_t stored, uint32_t grain_bytes,
                       int64_t grain_start);
  // The stored size that the marker of the compressed grain of s at at gives; 0 (reported,
  // the grain is not read) when the marker cannot be read or gives no stored bytes.
  uint32_t GrainMarkerSize(TVDMKSnapshot& s, const Lookup& at);
  // ChunkSource: chunk index is the grain of the disk at index x grain size.
  std::span<const uint8_t> LoadChunk(int64_t index) override;
  bool FetchChunk(int64_t index, FetchedChunk& chunk) override;
  uint32_t DecodeFetched(const FetchedChunk& chunk, uint8_t* out, uint32_t capacity) const override;
  void ChunkReadRaised(bool out_of_memory) override;
  TVDMKSnapshot* FCurrentSeg = nullptr;
  std::vector<std::unique_ptr<TVDMKSnapshot>> FSnapShotList;
  std::string FOriginalFileName;
  std::vector<int64_t> FarExtentsSize;
  TStream* FstmFile = nullptr;      // owned by its snapshot
  bool FChainRefused = false;       // the parent chain loops or is too deep
  ChunkCache FGrains;               // decoded compressed grains; chunk size 0 without any
  std::exception_ptr FGrainRaised;  // what a grain read through the cache raised
};

}  // namespace ds

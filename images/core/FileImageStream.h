#pragma once
// FileImageStream: the base of every disk-image reader. An image may be spread over several
// files ("segments"); a reader presents the set as one seekable, read-only data stream.
//
// TSegmentedFileImageStream holds what every reader shares: the segments, the init status
// (0 when the image can be read, else a Windows-style code), the geometry, the digests, the
// search paths, an explicit list of segment names and two growable buffers for chunked
// formats (decoded and compressed). TFileImageStream is the variant for readers that work on
// one open file at a time and carries the chunk decoder (ChunkDecoder.cpp). TFileImageSegment
// is one file of a set, opened on demand.
//
// Open files: a set may hold thousands of segments. The segments of one image keep at most
// MaxOpenSegments() files open (a share of the process's open-file limit); when another
// segment opens, the one used least recently is closed and opens again when next used. A
// segment's Stream() is therefore valid until another segment of the same image opens:
// readers call Open() before each use.
//
//   auto raw = CreateDataStream<TRawImageStream>();
//   raw->AddSearchPath("/cases/7/more");
//   if (!raw->Open2("/cases/7/disk.001", nullptr, true, false, false, nullptr) ||
//       raw->GetInitStatus() != 0) return;   // unusable: the caller frees it
//   raw->Read(buffer, 4096);
//
// Which base a new reader derives from:
// - TSegmentedFileImageStream when the image's files are segments: a split set (raw, E01,
//   Ex01, DMG with its .dmgpart files), a chain of files (a VHD and its parents, one segment
//   per level), or a single file that should be opened on demand, found through the search
//   paths and counted against the open-file cap like any other segment (VHDX). VHD, VHDX
//   and DMG derive from it for these reasons, and stay there: the file base adds a file the
//   reader opens itself, outside the cap, and nothing they use.
// - TFileImageStream when the reader opens its one file itself (OpenImageFile) and holds it
//   for its life, or reads a container through another stream (VMDK, VDI, DFT, SafeBack,
//   AD1, archives, UFD, Project VIC, Cellebrite); it adds ReadChunk, the chunk decoder over
//   that file.
// Either way the reader overrides Open2 (calling the base's first), ends the open with
// FinishOpen, and overrides Read. Writers' settings live in ImageWriterSettings. The image
// types and the detection of a file's type are not here: images/formats/ImageFormats.h and
// images/detection/ImageDetection.h; the size maps and file-name helpers are in
// SegmentFiles.h.
//
// A reader and its segments are used by one thread at a time; nothing here locks.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/containers/EnumSet.h"
#include "foundation/streams/DataStreams.h"

namespace ds {

class TDataEntry;
class TListOfEntries;
class TPAC;
class TFileImageSegment;
class TSegmentedFileImageStream;
class TFileImageSegmentWriter;
class RunningDigest;

enum TFileDriveType : uint8_t { fdtREmoveable, fdtFixed, fdtCDROM, fdtUnknown };
enum TSegementStatus : uint8_t { ssCorrupt, ssMissing, ssDone, ssInitialized, ssFinalizing };
using TSegementStatuses = EnumSet<TSegementStatus, uint8_t>;
enum TCompression : uint8_t { cmpNo, cmpDefault, cmpFast, cmpBest };

// The acquisition record a writer is given; not owned by the stream.
struct TDEVICEINFO {
  std::string Examiner, CaseNo, Desc, EvidNo, Notes, Model, SerialNumber, ID, pwhash, DC, Ext;
  std::string srP, srN, srID, srEvidNo, srTotalBytes, srLogicalOffset, srPhysicalOffset,
      srAcquireHash, srGUID, srAcquireDate;
  std::string subP, subN, subID, subNumber, subComment, subGUID;
  int64_t iMaxSegmentSize = 0;  // bytes; 0 means the default of 2 GiB
  std::vector<std::string> lNames;
  bool bMD5 = false, bSha1 = false, bSha256 = false;
  int32_t iCompression = 0;
  TListOfEntries* FileList = nullptr;  // not owned
  bool bDirData = false;
  int64_t iExpectedSectors = 0;
  std::string OrigFilename;
};
using PDEVICEINFO = TDEVICEINFO*;

// One extent of a virtual-disk descriptor.
struct THEADER_EXTENT_DESCRIPTION {
  std::string RW;
  int64_t SectorCount = 0;
  int64_t Offset = 0;
  std::string SparseOrFlat;
  std::string Name;
};
using TArrayExtentDescription = std::vector<THEADER_EXTENT_DESCRIPTION>;

// An unreadable range a writer recorded.
struct TBadBlock {
  uint32_t BadBlockStart = 0;
  uint32_t BadBlockEnd = 0;
};
using TBadBlockList = std::vector<TBadBlock>;

// function(Perc): continue? The result is ignored by the base.
using Progress_CallBack_Proc = std::function<bool(int32_t perc)>;
// function(Sender, var FileName): code.
using TFileImageStreamSegmentFileNotify =
    std::function<uint32_t(TSegmentedFileImageStream* sender, std::string& file_name)>;
// Asks the user for a folder (title); nullopt when cancelled. The default asks no one and
// answers "cancelled".
using ChooseFolderFunction = std::function<std::optional<std::string>(const std::string& title)>;

// The segment size a writer uses when the device record gives none: 2 GiB.
inline constexpr int64_t kDefaultSegmentSizeMax = int64_t{0x80000000};
// The free space a writer keeps beyond a segment's size, in bytes.
inline constexpr int64_t kSegmentSpaceReserve = 1048576;
// The largest buffer a chunked reader grows to, in bytes; a chunk that would need more is
// refused as out of memory.
inline constexpr uint32_t kMaxChunkBufferSize = uint32_t{1} << 30;
// The most segment files one image keeps open at once, whatever the process may open.
inline constexpr int32_t kMaxOpenSegmentFiles = 1024;
// The fewest it keeps open.
inline constexpr int32_t kMinOpenSegmentFiles = 4;

class TSegmentList {
 public:
  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  // Null for an empty list.
  TFileImageSegment* First() const { return FList.empty() ? nullptr : FList.front().get(); }
  TFileImageSegment* Last() const { return FList.empty() ? nullptr : FList.back().get(); }
  // The segment at a 0-based index; raises EArgumentOutOfRange outside the list.
  TFileImageSegment* GetSegment(int32_t index) const;
  TFileImageSegment* operator[](int32_t index) const { return GetSegment(index); }

  // Walks the segments in order.
  class Iterator {
   public:
    explicit Iterator(std::vector<std::unique_ptr<TFileImageSegment>>::const_iterator it)
        : FIt(it) {}
    TFileImageSegment* operator*() const { return FIt->get(); }
    Iterator& operator++() {
      ++FIt;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return FIt != other.FIt; }

   private:
    std::vector<std::unique_ptr<TFileImageSegment>>::const_iterator FIt;
  };
  Iterator begin() const { return Iterator(FList.begin()); }
  Iterator end() const { return Iterator(FList.end()); }

  // Appends a segment, owned from now on; returns its index.
  int32_t Add(std::unique_ptr<TFileImageSegment> segment);
  void Clear();

 private:
  std::vector<std::unique_ptr<TFileImageSegment>> FList;
};

class EArgumentOutOfRange : public Exception {
 public:
  using Exception::Exception;
};

// One file of an image set. Created closed; Open opens it (again) on demand.
class TFileImageSegment {
 public:
  // Keeps the owner (not owned; may be null) and the number (1 for the first file). When
  // file_name does not exist, a file of that name in another case, or in the owner's
  // search paths, takes its place. Does not open the file.
  TFileImageSegment(TSegmentedFileImageStream* image_stream, int32_t segment_number,
                    const std::string& file_name);
  virtual ~TFileImageSegment();
  TFileImageSegment(const TFileImageSegment&) = delete;
  TFileImageSegment& operator=(const TFileImageSegment&) = delete;

  // Called by Open with false right after a file was opened; its result becomes Open's
  // result and ErrorCodeSeg. 0 here; format segments check their headers.
  virtual uint32_t AfterOpen(bool flag) { return 0; }
  // Opens the segment file: 0 on success (and at once when it is open already), 2 when it is
  // missing (adding ssMissing), or the Windows-style code of the failure. Only regular files
  // and block devices are opened; a FIFO, socket or character device is refused (5).
  virtual uint32_t Open();
  // Frees the stream; the segment may be opened again, and that open runs AfterOpen again.
  virtual void Close();
  // Makes the writer of this segment (format segments make their own class).
  virtual void CreateWriter();

  // The segment form of the chunk decoder (ChunkDecoder.cpp): decodes one chunk at the
  // segment file's position into the owner's decoded buffer; the decoded count, 0 on failure.
  uint32_t ReadStream(uint32_t size, uint32_t expected_size, uint8_t kind, int64_t pattern);

  // Does nothing.
  void WriteDebugMemoAsString(const std::string& a_event, const std::string& a_detail,
                              const std::string& a_string) {}
  // Sends a hexadecimal dump of a_num_bytes of the segment file at a_strm_position as a trace
  // memo; the stream's position is kept. The dump text is HexDumpMemo's.
  void WriteDebugMemoAsBinary(const std::string& a_event, const std::string& a_detail,
                              int64_t a_strm_position, int64_t a_num_bytes);

  TSegmentedFileImageStream* ImageStream() const { return FImageStream; }
  TFileImageSegmentWriter* Writer() const { return FWriter.get(); }
  int32_t SegmentNumber() const { return FSegmentNumber; }
  const std::string& FileName() const { return FFileName; }
  // The open file; null while closed. Valid until another segment of the image opens.
  TStream* Stream() const { return FStream.get(); }
  bool IsOpen() const { return FStream != nullptr; }
  TSegementStatuses Status() const { return FStatus; }
  void SetStatus(TSegementStatuses value) { FStatus = value; }
  bool TestModeSeg() const { return FTestModeSeg; }
  void SetTestModeSeg(bool value) { FTestModeSeg = value; }
  const TOnProcError& OnErrorSeg() const { return FOnProcErrorSeg; }
  void SetOnErrorSeg(TOnProcError value) { FOnProcErrorSeg = std::move(value); }
  int32_t ErrorCodeSeg() const { return FErrorCodeSeg; }
  void SetErrorCodeSeg(int32_t value) { FErrorCodeSeg = value; }
  // The owner's search paths; null without an owner.
  const std::vector<std::string>* iSearchPathList() const;

 protected:
  // Reports to OnErrorSeg in test mode.
  void ReportSeg(const std::string& text, const std::string& file_name, int32_t severity);

  TSegmentedFileImageStream* FImageStream = nullptr;  // the owner, not owned
  bool FTestModeSeg = false;
  int32_t FSegmentNumber = 0;
  std::string FFileName;
  std::unique_ptr<TStream> FStream;  // the open file; null while closed
  TSegementStatuses FStatus;
  std::unique_ptr<TFileImageSegmentWriter> FWriter;
  TOnProcError FOnProcErrorSeg;
  int32_t FErrorCodeSeg = 0;

 private:
  friend class TSegmentedFileImageStream;
  // Closes the file because the owner keeps too many open; the next Open opens it again
  // without the messages and the AfterOpen of a first open.
  void Evict();
  uint32_t OpenForWriting();

  bool FOpenedBefore = false;     // AfterOpen ran on an earlier open
  uint32_t FFirstOpenResult = 0;  // what that open gave; a reopen gives it again
  std::list<TFileImageSegment*>::iterator FOpenEntry;  // in the owner's open list
  bool FInOpenList = false;
};

using TFileImageSegmentClass = std::function<std::unique_ptr<TFileImageSegment>(
    TSegmentedFileImageStream*, int32_t, const std::string&)>;

// The base of the writers of a segment; Stream is the segment's open file.
class TFileImageSegmentWriter {
 public:
  explicit TFileImageSegmentWriter(TFileImageSegment* segment) : FSegment(segment) {}
  virtual ~TFileImageSegmentWriter() = default;
  TFileImageSegment* Segment() const { return FSegment; }
  TStream* Stream() const { return FSegment != nullptr ? FSegment->Stream() : nullptr; }

 private:
  TFileImageSegment* FSegment;  // not owned
};

// What a writer of segments is given and keeps; readers leave it as it is. The accessors of
// TSegmentedFileImageStream (SegmentSizeMax, SourceSize, ...) read and set it.
struct ImageWriterSettings {
  int64_t segment_size_max = 0;   // bytes per segment file
  int64_t source_size = 0;        // bytes of the source being written
  int64_t device_free_size = 0;   // free bytes of the target volume when last measured
  int32_t number_of_retries = 0;  // reads of a failing source block before it counts as bad
  bool allow_file_overwrite = true;
  TBadBlockList bad_blocks;
  TFileImageStreamSegmentFileNotify on_segment_create;
  ChooseFolderFunction choose_folder;
  // The running digests of what was written, with hash_create.
  bool hash_create = false;
  std::unique_ptr<RunningDigest> md5;
  std::unique_ptr<RunningDigest> sha1;
};

class TSegmentedFileImageStream : public TErrorDataStream {
 public:
  TSegmentedFileImageStream();
  ~TSegmentedFileImageStream() override;

  // Stores name, read_only, read_volume_info and the callback; the total of the segment
  // sizes becomes 0; with a device record, SegmentSizeMax becomes its iMaxSegmentSize, or
  // 2 GiB when that is 0. True here; readers find and open their segments after this.
  virtual bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                     bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress);
  // Calls Clear.
  virtual void Close();
  // Replaces the explicit segment-name list by file_list.
  virtual void SetFileList(const std::vector<std::string>& file_list);
  // Appends the Name of every extent to the segment-name list.
  virtual void SetFileListExtent(const TArrayExtentDescription& file_list);
  // The index-th (1-based) explicit segment name; empty outside 1..count.
  virtual std::string GetFileNameIndex(int32_t index);
  // With HashCreate, finishes the running digest as lower-case hexadecimal (whatever
  // lower_case says); nothing otherwise.
  virtual void FinalizeMD5Hash(bool lower_case);
  virtual void FinalizeSHA1Hash(bool lower_case);
  virtual int32_t ProcessInfoContent(const std::vector<uint8_t>& in_arr) { return 0; }
  // -1 with both positions -1 here; chunked readers say how the data at a position is stored.
  virtual int32_t GetInfoContent(int64_t a_position, int64_t& startpos, int64_t& endpos);
  // Logical readers add the image's file tree under a_parent to out_list; nothing here.
  virtual void ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                                     TPAC* progress) {}
  // The class of the segments a reader makes; TFileImageSegment here.
  virtual TFileImageSegmentClass GetSegmentClass();
  // Empties the segment list, freeing the segments.
  virtual void Clear();

  // No data here: readers override Read; nothing writes through Write.
  int32_t Read(void* buffer, int32_t count) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  uint32_t BlockSize() override { return FBytesPerSector; }
  void SetBlockSize(uint32_t value) override { FBytesPerSector = value; }
  // The data-stream record, then the image record (little-endian): base file name (u32 count
  // + UTF-8), a 4-byte reference (written 0, skipped), ReadOnly, ReadVolumeInfo, InitStatus
  // (its low byte only: 1114 reads back as 90), DriveType, PartitionType (1 byte each),
  // TotalSectors, Cylinders (8), Heads, SectorsPerTrack, BytesPerSector (4), IsHardDisk,
  // IsOpticalDrive (1), the MD5 and SHA-1 texts (u32 + UTF-8), SegmentFileSizesTotal,
  // SourceSize, DeviceFreeSize (8). Version streams of format 26 or below carry an old
  // string first and end after ReadVolumeInfo; format 11 or below stores ReadOnly inverted.
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  // Makes the decoded (compressed) buffer hold at least value bytes: 0 frees it, it only
  // grows, its content stays. Above kMaxChunkBufferSize, or when memory runs out, sends
  // "TFileImageStream.SetBufferMinimumSize(): Out of memory." (code 8) and raises
  // std::bad_alloc.
  void SetReadBufferMinimumSize(uint32_t value);
  void SetCompressedReadBufferMinimumSize(uint32_t value);
  uint8_t* ReadBufferPtr() { return FReadBuffer.data(); }
  uint32_t ReadBufferSize() const { return static_cast<uint32_t>(FReadBuffer.size()); }
  uint8_t* CompressedReadBuffer() { return FCompressedReadBuffer.data(); }
  uint32_t CompressedReadBufferSize() const {
    return static_cast<uint32_t>(FCompressedReadBuffer.size());
  }
  // The decoded buffer itself, for decoders that grow it as they go.
  std::vector<uint8_t>& DecodedBuffer() { return FReadBuffer; }

  // Appends a_path when the folder exists and is not listed yet; true when appended.
  bool AddSearchPath(const std::string& a_path);
  void ClearSearchPath() { FSearchPathList.clear(); }
  const std::vector<std::string>& SearchPathList() const { return FSearchPathList; }
  const std::vector<std::string>& SegmentFilenameList() const { return FSegmentFilenameList; }

  uint32_t GetInitStatus() const { return FInitStatus; }
  // Why the last open failed, in words that name the field, its value and the limit it breaks
  // ("block size 3145728 is not a power of two"); empty after a good open or when the reader
  // gave no reason.
  const std::string& OpenFailureReason() const { return FOpenFailureReason; }
  // The free bytes of the volume that holds a_device_name (a file or folder); also kept as
  // DeviceFreeSize. False (and 0) when it cannot be told.
  bool GetAvailableDiskSpace(const std::string& a_device_name, int64_t& a_device_free_size);

  // How many segment files this image keeps open at most; at least kMinOpenSegmentFiles.
  int32_t MaxOpenSegments() const { return FMaxOpenSegments; }
  void SetMaxOpenSegments(int32_t value);
  int32_t OpenSegmentCount() const { return static_cast<int32_t>(FOpenSegments.size()); }

  // The set: its files, the open, the callbacks.
  const TSegmentList& Segments() const { return FSegmentList; }
  const std::string& BaseFileName() const { return FBaseFileName; }
  bool ReadOnly() const { return FReadOnly; }
  bool ReadVolumeInfo() const { return FReadVolumeInfo; }
  int64_t SegmentFileSizesTotal() const { return FSegmentFileSizesTotal; }
  void SetSegmentFileSizesTotal(int64_t value) { FSegmentFileSizesTotal = value; }
  const Progress_CallBack_Proc& Progress_CallBack() const { return FProgress_CallBack_Proc; }
  void SetProgress_CallBack(Progress_CallBack_Proc value) {
    FProgress_CallBack_Proc = std::move(value);
  }
  const TFileImageStreamSegmentFileNotify& OnSegmentMissing() const { return FOnSegmentMissing; }
  void SetOnSegmentMissing(TFileImageStreamSegmentFileNotify value) {
    FOnSegmentMissing = std::move(value);
  }
  TPAC* LocalProgress() const { return FLocalProgress; }
  void SetLocalProgress(TPAC* value) { FLocalProgress = value; }
  int64_t ChunkCount() const { return FChunkCount; }
  int32_t ChunkSize() const { return FChunkSize; }

  // Geometry, as the image records it.
  TFileDriveType DriveType() const { return FDriveType; }
  uint8_t PartitionType() const { return FPartitionType; }
  void SetPartitionType(uint8_t value) { FPartitionType = value; }
  int64_t Cylinders() const { return FCylinders; }
  void SetCylinders(int64_t value) { FCylinders = value; }
  uint32_t Heads() const { return FHeads; }
  void SetHeads(uint32_t value) { FHeads = value; }
  uint32_t SectorsPerTrack() const { return FSectorsPerTrack; }
  void SetSectorsPerTrack(uint32_t value) { FSectorsPerTrack = value; }
  int64_t TotalSectors() const { return FTotalSectors; }
  void SetTotalSectors(int64_t value) { FTotalSectors = value; }
  bool IsHardDisk() const { return FIsHardDisk; }
  void SetIsHardDisk(bool value) { FIsHardDisk = value; }
  bool IsOpticalDrive() const { return FIsOpticalDrive; }
  void SetIsOpticalDrive(bool value) { FIsOpticalDrive = value; }
  bool IsLogical() const { return FIsLogical; }

  // The digests the image records (readers) or that were computed (writers).
  const std::string& MD5Hash() const { return FMD5Hash; }
  void SetMD5Hash(const std::string& value) { FMD5Hash = value; }
  const std::string& SHA1Hash() const { return FSHA1Hash; }
  void SetSHA1Hash(const std::string& value) { FSHA1Hash = value; }
  const std::string& SHA512Hash() const { return FSHA512Hash; }
  void SetSHA512Hash(const std::string& value) { FSHA512Hash = value; }

  // Writers only (ImageWriterSettings).
  int64_t SegmentSizeMax() const { return FWriting.segment_size_max; }
  void SetSegmentSizeMax(int64_t value) { FWriting.segment_size_max = value; }
  int32_t NumberOfRetries() const { return FWriting.number_of_retries; }
  void SetNumberOfRetries(int32_t value) { FWriting.number_of_retries = value; }
  TBadBlockList& BadBlockList() { return FWriting.bad_blocks; }
  bool HashCreate() const { return FWriting.hash_create; }
  void SetHashCreate(bool value);
  // Feeds bytes a writer wrote to the running digests (with HashCreate).
  void UpdateHashes(const void* data, size_t count);
  PDEVICEINFO DeviceInfo() const { return FDeviceInfo; }
  void SetDeviceInfo(PDEVICEINFO value) { FDeviceInfo = value; }
  int64_t DeviceFreeSize() const { return FWriting.device_free_size; }
  int64_t SourceSize() const { return FWriting.source_size; }
  void SetSourceSize(int64_t value) { FWriting.source_size = value; }
  // Whether a writer may replace an existing segment file (and its ".xml" sibling); true by
  // default, as writers are only ever pointed at a place the user chose.
  bool AllowFileOverwrite() const { return FWriting.allow_file_overwrite; }
  void SetAllowFileOverwrite(bool value) { FWriting.allow_file_overwrite = value; }
  const TFileImageStreamSegmentFileNotify& OnSegmentCreate() const {
    return FWriting.on_segment_create;
  }
  void SetOnSegmentCreate(TFileImageStreamSegmentFileNotify value) {
    FWriting.on_segment_create = std::move(value);
  }
  void SetChooseFolder(ChooseFolderFunction value) { FWriting.choose_folder = std::move(value); }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Appends a segment (owned from now on); returns its index.
  int32_t AddSegment(std::unique_ptr<TFileImageSegment> segment);
  // Records why the open is failing and returns status, so a check reads
  // `return OpenFailed(11, fmt::format("block size {} is not a power of two", size));`.
  // The first reason given stands: it is the cause, later ones follow from it.
  uint32_t OpenFailed(uint32_t status, std::string reason);
  // Ends an open: status becomes InitStatus. A status other than 0 sends bad_init_text with the
  // status to the trace and the error report (the line stays the one users and tools know)
  // and the reason, when one was recorded and the line does not carry it already, to the
  // trace. True when status is 0. A reader whose line goes to a test-mode handler at another
  // severity than the error report's 1 (the Expert Witness readers: 2) names that severity;
  // the trace line is the same. A reader that reports no line on a failed open (AD1) passes
  // an empty one: nothing goes to the error report, and the reason goes to the trace after
  // the reader's class name.
  bool FinishOpen(uint32_t status, std::string_view bad_init_text, int32_t test_severity = 1);
  // Calls the progress callback when one is set; its answer is ignored.
  void DoProgress(int32_t perc);
  // Writers, before a file is created: true when the volume of file_name has room for the
  // next segment (the smaller of SegmentSizeMax and SourceSize, plus 1 MiB), or when that
  // cannot be told or the source is written. Otherwise asks for another folder, measures
  // it again and asks again while it is short; false when the user cancels. file_name then
  // names the file in the chosen folder ("desktop" is the user's desktop folder).
  bool CheckSegmentDiskSpace(std::string& file_name);

  std::string FBaseFileName;
  ImageWriterSettings FWriting;  // writers only
  TSegmentList FSegmentList;
  uint32_t FInitStatus = 0;
  std::string FOpenFailureReason;
  bool FReadOnly = false;
  bool FReadVolumeInfo = false;
  uint32_t FBadBlockCurrentOffset = 0;
  std::vector<uint8_t> FReadBuffer;            // decoded chunks; its size is its capacity
  std::vector<uint8_t> FCompressedReadBuffer;  // stored chunks as read
  Progress_CallBack_Proc FProgress_CallBack_Proc;
  TFileDriveType FDriveType = fdtUnknown;
  uint8_t FPartitionType = 0;
  int64_t FTotalSectors = 0;
  int64_t FCylinders = 0;
  uint32_t FHeads = 0;
  uint32_t FSectorsPerTrack = 0;
  uint32_t FBytesPerSector = 512;
  bool FIsHardDisk = false;
  bool FIsOpticalDrive = false;
  bool FIsLogical = false;
  std::string FMD5Hash, FSHA1Hash, FSHA512Hash;
  std::vector<std::string> FSearchPathList;
  std::vector<std::string> FSegmentFilenameList;
  int64_t FSegmentFileSizesTotal = 0;
  TFileImageStreamSegmentFileNotify FOnSegmentMissing;
  PDEVICEINFO FDeviceInfo = nullptr;  // not owned
  TPAC* FLocalProgress = nullptr;     // not owned
  int64_t FChunkCount = 0;
  int32_t FChunkSize = 0;

 private:
  friend class TFileImageSegment;
  // The open-file bookkeeping of the segments: most recently used first.
  void SegmentOpened(TFileImageSegment* segment);
  void SegmentUsed(TFileImageSegment* segment);
  void SegmentClosed(TFileImageSegment* segment);

  std::list<TFileImageSegment*> FOpenSegments;
  int32_t FMaxOpenSegments = kMaxOpenSegmentFiles;
};

// The reader base for one open file at a time, with the chunk decoder.
class TFileImageStream : public TSegmentedFileImageStream {
 public:
  const std::string& Filename() const { return FFileName; }
  int32_t FilesCount() const { return FFilesCount; }

  // Decodes one chunk at stream's position into ReadBufferPtr (ChunkDecoder.cpp): the decoded
  // count, 0 on failure (reported through ReportError and the trace).
  uint32_t ReadChunk(TStream& stream, uint32_t size, uint32_t expected_size, uint8_t kind,
                     int64_t pattern);

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Opens file_name (or a file of that name in the search paths) into stream. Read-only: 0,
  // or 2 when it is missing. Writable: 173 when the disk-space question was cancelled, else
  // the file is opened or created for reading and writing. A failure to open sends
  // "TFileImageStream.Create() :Error opening file= \"name\"." with its code.
  uint32_t OpenImageFile(const std::string& file_name, bool read_only,
                         std::unique_ptr<TStream>& stream);

  std::string FFileName;
  int32_t FFilesCount = 0;
};

}  // namespace ds

#pragma once
// FileImageStream: the reader bases: TSegmentedFileImageStream shows an image's files
// ("segments", opened on demand) as one read-only stream; TFileImageStream is for a reader that
// opens its one file itself. One thread at a time. A reader whose Open2 fails or whose
// GetInitStatus() is not 0 cannot be read; the caller frees it.
//   auto raw = CreateDataStream<TRawImageStream>();
//   bool ok = raw->Open2(path, nullptr, true, false, false, nullptr) && raw->GetInitStatus() == 0;
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/containers/EnumSet.h"
#include "foundation/datastreams/DataStreams.h"
#include "images/core/ImageWriterSettings.h"
#include "images/core/RunningDigest.h"

namespace ds {

class TDataEntry;
class TListOfEntries;
class TPAC;
class TFileImageSegment;
class TSegmentedFileImageStream;
class TFileImageSegmentWriter;

enum TFileDriveType : uint8_t { fdtREmoveable, fdtFixed, fdtCDROM, fdtUnknown };
enum TSegementStatus : uint8_t { ssCorrupt, ssMissing, ssDone, ssInitialized, ssFinalizing };
using TSegementStatuses = EnumSet<TSegementStatus, uint8_t>;

// One extent of a virtual-disk descriptor.
struct THEADER_EXTENT_DESCRIPTION {
  std::string RW;
  int64_t SectorCount = 0;
  int64_t Offset = 0;
  std::string SparseOrFlat;
  std::string Name;
};
using TArrayExtentDescription = std::vector<THEADER_EXTENT_DESCRIPTION>;

// function(Perc): continue? The result is ignored by the base.
using Progress_CallBack_Proc = std::function<bool(int32_t perc)>;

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

// One file of an image set. Created closed; Open opens it (again) on demand. A set may hold
// thousands: the segments of one image keep at most MaxOpenSegments() files open, closing the
// one used least recently when another opens, so readers call Open() before each use.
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

  // Does nothing; the segment's interface keeps it beside WriteDebugMemoAsBinary, though
  // nothing here calls it.
  void WriteDebugMemoAsString(const std::string& a_event, const std::string& a_detail,
                              const std::string& a_string) {}
  // Sends a hexadecimal dump of a_num_bytes of the segment file at a_strm_position as a trace
  // memo; the stream's position is kept. The dump text is HexDumpMemo's (HexDump.h).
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
  // Test mode: the segment's messages go to the handler as well.
  void SetTestModeSeg(bool value) { FTestModeSeg = value; }
  void SetOnErrorSeg(TOnProcError value) { FOnProcErrorSeg = std::move(value); }
  int32_t ErrorCodeSeg() const { return FErrorCodeSeg; }
  void SetErrorCodeSeg(int32_t value) { FErrorCodeSeg = value; }
  // Why the last open of a file that is there failed, in the system's words (FileOpenCause:
  // "it is a folder", a link that leads nowhere, ...); empty after a good open and when the
  // file is missing.
  const std::string& OpenFailure() const { return FOpenFailure; }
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
  std::string FOpenFailure;       // OpenFailure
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

// The drive an image was taken from, as the image records it: a reader fills what its format
// stores, the rest keeps these defaults. Saved and loaded with the image record.
struct ImageSourceDrive {
  TFileDriveType drive_type = fdtUnknown;
  uint8_t partition_type = 0;
  int64_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors_per_track = 0;
  bool is_hard_disk = false;
  bool is_optical_drive = false;
};

// What every reader shares: the segments, the init status (0 when the image can be read, else
// a Windows-style code), the size in sectors, the search paths, an explicit list of segment
// names and two growable buffers for chunked formats (decoded and compressed). A reader
// overrides Open2 (calling the base's first), ends the open with FinishOpen, and overrides
// ReadImage: Read itself is the base's, so no reader delivers a byte at or past its Size().
// Which base a reader takes: ARCHITECTURE.md, "Add an image format".
class TSegmentedFileImageStream : public TErrorDataStream {
 public:
  TSegmentedFileImageStream();
  ~TSegmentedFileImageStream() override;

  // Stores name, read_only, read_volume_info and the callback; the total of the segment
  // sizes becomes 0. A device record is kept as DeviceInfo, and Writing().segment_size_max
  // becomes its iMaxSegmentSize, or 2 GiB when that is 0. True here; readers find and open
  // their segments after this.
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
  // With HashCreate, finishes the running digest and keeps it in Digests() as lower-case
  // hexadecimal, whatever lower_case says; nothing otherwise. The destructor calls both.
  virtual void FinalizeMD5Hash(bool lower_case);
  virtual void FinalizeSHA1Hash(bool lower_case);
  // 0. The stream's interface keeps it beside GetInfoContent, though nothing here calls it.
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

  // Reads at the position and never past the image's end: the count is cut to Size() less
  // the position (nothing at a position before 0 or at or past Size()), and what is left goes
  // to the reader's ReadImage. The bytes delivered; the position moves by them.
  int32_t Read(void* buffer, int32_t count) final;
  // Nothing writes through Write.
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  uint32_t BlockSize() override { return FBytesPerSector; }
  void SetBlockSize(uint32_t value) override { FBytesPerSector = value; }
  // The sector size of a stream before its reader sets one.
  static constexpr uint32_t kDefaultBytesPerSector = 512;
  // The data-stream record, then the image record (little-endian): base file name (u32 count
  // + UTF-8), a 4-byte reference (written 0, skipped), ReadOnly, ReadVolumeInfo, InitStatus
  // (its low byte only: 1114 reads back as 90), drive_type, partition_type (1 byte each),
  // TotalSectors, cylinders (8), heads, sectors_per_track, BytesPerSector (4), is_hard_disk,
  // is_optical_drive (1), the MD5 and SHA-1 texts (u32 + UTF-8), SegmentFileSizesTotal,
  // source_size, device_free_size (8). Version streams of format 26 or below carry an old
  // string first and end after ReadVolumeInfo; format 11 or below stores ReadOnly inverted.
  // A save writes the layout its stream's format reads; into the short record it raises
  // EPLInvalidStreamVersion, before a byte is written, when a field after ReadVolumeInfo is
  // set.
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
  // The first segment of an opened image that is refused, and why ("segment 2 is refused:
  // ..."); empty when none of the segments opened so far is.
  virtual std::string RefusedSegment() const { return {}; }
  // The free bytes of the volume that holds a_device_name (a file or folder); also kept as
  // Writing().device_free_size. False (and 0) when it cannot be told.
  bool GetAvailableDiskSpace(const std::string& a_device_name, int64_t& a_device_free_size);

  // How many segment files this image keeps open at most; at least kMinOpenSegmentFiles.
  int32_t MaxOpenSegments() const { return FMaxOpenSegments; }
  void SetMaxOpenSegments(int32_t value);
  int32_t OpenSegmentCount() const { return static_cast<int32_t>(FOpenSegments.size()); }

  // The set: its files and the open.
  const TSegmentList& Segments() const { return FSegmentList; }
  const std::string& BaseFileName() const { return FBaseFileName; }
  bool ReadOnly() const { return FReadOnly; }
  bool ReadVolumeInfo() const { return FReadVolumeInfo; }
  int64_t SegmentFileSizesTotal() const { return FSegmentFileSizesTotal; }
  void SetSegmentFileSizesTotal(int64_t value) { FSegmentFileSizesTotal = value; }
  // The last device record Open2 was given (not owned); null before that and after
  // LoadFromStream.
  PDEVICEINFO DeviceInfo() const { return FDeviceInfo; }
  int64_t ChunkCount() const { return FChunkCount; }
  int32_t ChunkSize() const { return FChunkSize; }

  // The number of sectors the image holds, as its reader counts them.
  int64_t TotalSectors() const { return FTotalSectors; }
  void SetTotalSectors(int64_t value) { FTotalSectors = value; }
  // True for a logical image (files, not a disk).
  bool IsLogical() const { return FIsLogical; }

  // What the image records beside its data, and a writer's settings: plain structs, read and
  // set directly.
  const ImageSourceDrive& SourceDrive() const { return FSourceDrive; }
  ImageSourceDrive& SourceDrive() { return FSourceDrive; }
  const ImageDigests& Digests() const { return FDigests; }
  ImageDigests& Digests() { return FDigests; }
  const ImageWriterSettings& Writing() const { return FWriting; }
  ImageWriterSettings& Writing() { return FWriting; }
  // Whether a writer computes the digests of what it writes: false at first. Turning it on
  // starts both running digests afresh; the writer feeds them the bytes it writes.
  bool HashCreate() const { return FHashCreate; }
  void SetHashCreate(bool value);
  // The running digests; null until HashCreate is first turned on.
  RunningDigest* MD5HashCalc() { return FMD5HashCalc.get(); }
  RunningDigest* SHA1HashCalc() { return FSHA1HashCalc.get(); }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The reader's read, called by Read alone: count (at least 1) bytes at the position, all
  // of them inside the image (the position is at least 0 and the position plus count at most
  // Size()). Returns the bytes delivered (fewer at a part that cannot be read) and moves the
  // position by them. No data here.
  virtual int32_t ReadImage(void* buffer, int32_t count) { return 0; }
  // Appends a segment (owned from now on); returns its index.
  int32_t AddSegment(std::unique_ptr<TFileImageSegment> segment);
  // Where a refusing check sends its own line.
  enum class LineTo : uint8_t { kTraceAndReport, kTrace, kReport };
  // Records why the open is failing and returns status, so a check reads
  // `return OpenFailed(11, fmt::format("block size {} is not a power of two", size));`.
  // The first reason given stands: it is the cause, later ones follow from it. A full stop
  // that ends it is dropped (the image entry's status ends with the reason). A reason is
  // kept only while an open runs (from the base's Open2 to FinishOpen): a failure met later,
  // while reading, is no open's reason. A check that has a line of its own, the one users and
  // tools know, passes it: it goes with the status to the trace, the error report or both
  // first, as `to` says:
  // `return OpenFailed(11, "grain directory sector is 0", kInvalidFormatText);`.
  uint32_t OpenFailed(uint32_t status, std::string reason);
  uint32_t OpenFailed(uint32_t status, std::string reason, std::string_view line,
                      LineTo to = LineTo::kTraceAndReport);
  // True from the base's Open2 until FinishOpen.
  bool Opening() const { return FOpening; }
  // Ends an open: status becomes InitStatus. A status other than 0 sends bad_init_text with the
  // status to the trace and the error report (the line stays the one users and tools know)
  // and the reason, when one was recorded and the line does not carry it already, to the
  // trace. True when status is 0. A reader whose line goes to a test-mode handler at another
  // severity than the error report's 1 (the Expert Witness readers: 2) names that severity;
  // the trace line is the same. A reader that reports no line on a failed open (AD1) passes
  // an empty one: nothing goes to the error report, and the reason goes to the trace after
  // the reader's class name.
  bool FinishOpen(uint32_t status, std::string_view bad_init_text, int32_t test_severity = 1);
  // The same when the trace and the error report read differently: trace_text gets " Code: "
  // and the status after it, report_text the status alone. An empty text sends nothing there.
  // The reason's trace line starts with trace_text, else report_text, else the class name.
  // Every reader's open ends here, also a refused one (return FinishOpen(status, ...)), after
  // its checks returned OpenFailed.
  bool FinishOpen(uint32_t status, std::string_view trace_text, std::string_view report_text,
                  int32_t test_severity = 1);
  // Calls the progress callback when one is set; its answer is ignored.
  void DoProgress(int32_t perc);
  // Writers, before a file is created: true when the volume of file_name has room for the
  // next segment (the smaller of segment_size_max and source_size, plus 1 MiB), or when that
  // cannot be told or the source is written. Otherwise asks for another folder, measures
  // it again and asks again while it is short; false when the user cancels. file_name then
  // names the file in the chosen folder ("desktop" is the user's desktop folder).
  bool CheckSegmentDiskSpace(std::string& file_name);

  std::string FBaseFileName;
  ImageWriterSettings FWriting;  // writers only
  TSegmentList FSegmentList;
  uint32_t FInitStatus = 0;
  std::string FOpenFailureReason;
  bool FOpening = false;  // between the base's Open2 and FinishOpen
  // A reader whose init status stays 0 whatever its open meets (the archives: their callers go
  // by the result of Open2) sets this: FinishOpen then sends the reason of a refused open to
  // the trace with the status and returns false; InitStatus stays 0 and OpenFailureReason
  // empty.
  bool FInitStatusStaysZero = false;
  bool FReadOnly = false;
  bool FReadVolumeInfo = false;
  uint32_t FBadBlockCurrentOffset = 0;
  std::vector<uint8_t> FReadBuffer;            // decoded chunks; its size is its capacity
  std::vector<uint8_t> FCompressedReadBuffer;  // stored chunks as read
  Progress_CallBack_Proc FProgress_CallBack_Proc;
  int64_t FTotalSectors = 0;
  uint32_t FBytesPerSector = kDefaultBytesPerSector;
  bool FIsLogical = false;
  ImageSourceDrive FSourceDrive;
  ImageDigests FDigests;
  bool FHashCreate = false;
  std::unique_ptr<RunningDigest> FMD5HashCalc;  // made when HashCreate is first turned on
  std::unique_ptr<RunningDigest> FSHA1HashCalc;
  std::vector<std::string> FSearchPathList;
  std::vector<std::string> FSegmentFilenameList;
  int64_t FSegmentFileSizesTotal = 0;
  PDEVICEINFO FDeviceInfo = nullptr;  // not owned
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

// The reader base for one open file at a time, with the chunk decoder. The image entry counts
// a reader's files as FilesCount on this base and as its segments on the segmented one.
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

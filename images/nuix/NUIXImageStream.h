#pragma once
// NUIXImageStream: Nuix file safes (image type 20) read through the outside library
// (NuixBinding.h); a safe's files and folders become entries (TNUIXDataEntry). A stream serves
// one reader at a time; the library's reads are serialised process-wide.
//   auto safe = CreateDataStream<TNUIXImageStream>();
//   if (!safe->Open2("/cases/7/box.mfs01", nullptr, true, false, false, nullptr)) return;
//   safe->ReadLogicalFileSystem(image_entry, &entries, nullptr);
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "entries/data/VirtualEntries.h"
#include "entries/drivers/FileDriver.h"
#include "foundation/datastreams/DataInformation.h"
#include "images/core/FileImageStream.h"

namespace ds {

class TPropertyNode;

// The read buffer's smallest size, in bytes.
inline constexpr uint32_t kNuixBufferSize = 16384;
inline constexpr int32_t kNuixMaxNameLength = 32767;
inline constexpr int32_t kNuixMaxFolderItems = 1 << 20;
inline constexpr int32_t kNuixMaxFolderDepth = 256;
// The capacity of the property texts' buffers, in characters.
inline constexpr int32_t kNuixPropertyTextCapacity = 1024;

inline constexpr const char* kNuixOpenErrorText = "TNUIXImageStream.Create() :Error opening file= ";
inline constexpr const char* kNuixBadInitText =
    "TNUIXImageStream.Create: EXITing with failure, Bad init status = ";
inline constexpr const char* kNuixPropertyTreeName = "NUIX File Information";

// The entry of a file or folder of a safe; its RecordNumber is the library's id.
class TNUIXDataEntry : public TOSDataEntry {
 public:
  TFileDriverClass GeneratingDriver() const override;

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }
};

// Where a safe file's bytes are: its id and size. No position in a parent.
// Record: the data-info record, i32 id, i64 size (little-endian); loaded from a version
// stream of format 38 or below, only the 12 bytes.
class TNUIXDataInfo : public TDataInfo {
 public:
  using TDataInfo::TDataInfo;

  static const DataReaderClassInfo* DataReaderClass();

  int64_t DataSize() const override { return FSize; }
  void SetDataSize(int64_t value) override { FSize = value; }
  int64_t GetParentPosition(int64_t a_position) const override { return -1; }
  int64_t GetRootParentPosition(int64_t a_position) const override { return -1; }
  void Assign(const TDataInfo* a_source) override;
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  int32_t FileID() const { return FFileID; }
  void SetFileID(int32_t value) { FFileID = value; }

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int32_t FFileID = 0;
  int64_t FSize = 0;
};

// Reads a TNUIXDataInfo: through the data-information read of the TNUIXImageStream that is
// the drive stream of the device reader at the root of its parents; 0 without one.
class TNUIXReader : public TDataReader {
 public:
  int32_t Read(void* buffer, int32_t count) override;

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }
};

// The safe file; FHandle is the library's handle (-1 while closed).
class TNUIXFileImageSegment : public TFileImageSegment {
 public:
  TNUIXFileImageSegment(TSegmentedFileImageStream* image_stream, int32_t segment_number,
                        const std::string& file_name);
  // Closes the safe when it is open.
  ~TNUIXFileImageSegment() override;

  // 0 when open (at once when it was already); 2 for a missing file, or when the library
  // does not open it (reporting kNuixOpenErrorText + "\"" + name + "\"." with code 2 to the
  // stream) or is not loaded.
  uint32_t Open() override;
  // The properties of file file_id under parent_property (see TNUIXImageStream).
  bool ReadProperties(int32_t file_id, TPropertyNode* parent_property);

  int32_t Handle() const { return FHandle; }

 private:
  int32_t FHandle = -1;
};

// Each file's TNUIXDataInfo names its id and size. The bytes of a file are read through the
// stream's data-information
// read, which serves them from a buffer of at least kNuixBufferSize bytes refilled from
// 512-byte boundaries; TNUIXReader reads an entry that way through the device reader of the
// safe's image entry, which puts no page cache in front of this stream.
// Without the library every Open2 returns false. Texts and counts the library gives are
// bounded before use: names to kNuixMaxNameLength characters, folders to kNuixMaxFolderItems
// items, the tree to kNuixMaxFolderDepth levels with every folder id expanded once.
class TNUIXImageStream : public TSegmentedFileImageStream {
 public:
  // Logical, size 1 until the first data-information read, the read buffer at least
  // kNuixBufferSize bytes.
  void Init() override;

  // The base open (volume information read, no fast mount, no callback). Without the library
  // the init status is 126 (module not found). Opened read-only, the safe is opened as
  // segment 1 (init status 2 when it is missing or does not open); otherwise no safe is
  // opened and the tree stays empty. A non-zero init status is reported with
  // kNuixBadInitText and gives false.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  TFileImageSegmentClass GetSegmentClass() override;

  using TSegmentedFileImageStream::Read;
  // The bytes of data_info (a TNUIXDataInfo) at the stream's position, up to its size; the
  // position advances. 0 at a negative position, for another kind of info or without a safe.
  // Reading another file's info first empties the buffer.
  int32_t Read(TDataInfo* data_info, void* buffer, int32_t count);
  // The same from position, in one take of the stream's read lock: the readers of several
  // entries share this stream, its position and its buffer.
  int32_t ReadAt(TDataInfo* data_info, int64_t position, void* buffer, int32_t count);
  // The safe's tree under a_parent into out_list: a folder's files first, then each subfolder
  // followed by its subtree. Files without a name are left out. The entries' data infos get
  // a_parent's data info as their parent; time-zone biases are applied to the list.
  void ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                             TPAC* progress) override;
  // Adds under parent_property "File ID", then "Filename", "Full Path", "Owner", "Owner
  // Domain", "Owner SID" and "MD5 Hash" (those the library gives), then "Creation Time",
  // "Modification Time" and "Access Time" as the library's raw values. False without an open
  // safe or for an entry whose data info is no TNUIXDataInfo.
  bool ReadProperties(TDataEntry* entry, TPropertyNode* parent_property);

  // The device reader must not page this stream: its readers call the data-information read.
  static bool PageCacheAllowed() { return false; }
  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  TNUIXFileImageSegment* Safe() const;
  // Fills the buffer from the stream's position rounded down to 512 bytes; the bytes placed.
  int32_t Refill(const TNUIXDataInfo& info);
  void AddFolderContents(TDataEntry* parent, int32_t folder_id, TListOfEntries* out_list,
                         int32_t depth, std::vector<int32_t>& expanded);

  int32_t FBytesInBuffer = 0;
  int64_t FBufferPosition = -1;
  // The file whose bytes the buffer holds (id and size; -1: none).
  int32_t FBufferFileID = -1;
  int64_t FBufferFileSize = -1;
  std::mutex FReadLock;  // ReadAt: the position and the buffer
};

// Shows a safe file's properties as the tree kNuixPropertyTreeName.
class TNUIXFileDriver : public TFileDriver {
 public:
  // False unless an_entry_class is TNUIXDataEntry's and in_stream is given. The tree is named
  // kNuixPropertyTreeName (a new root over in_stream when a_property_list is null); then false
  // unless in_stream is an entry reader whose root reader is a device reader whose drive
  // stream is a TNUIXImageStream; else that stream's ReadProperties under the root.
  static bool ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                TStream* in_stream, int64_t record_location,
                                std::unique_ptr<TPropertyNode>& a_property_list);

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

// A new, unopened reader of Nuix file safes; the image-type table's entry of type 20.
std::unique_ptr<TSegmentedFileImageStream> CreateNuixReader();

}  // namespace ds

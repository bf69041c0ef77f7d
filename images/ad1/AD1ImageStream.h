#pragma once
// AD1ImageStream: AD1 logical images (image type 12): the set's files ("name.AD1", "name.AD2",
// ...) joined into one logical stream, and its tree of items as entries. One thread at a time.
//   auto ad1 = CreateDataStream<TAD1ImageStream>();
//   if (!ad1->Open2("/cases/7/usb.ad1", nullptr, true, false, false, nullptr)) return;
//   ad1->ReadLogicalFileSystem(image_entry, &files, nullptr);   // the caller frees the entries
#include <cstdint>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

// Segment header (little-endian):
//    0  16  "ADSEGMENTEDFILE", zero-terminated, any letter case
//   24   4  segment number, from 1
//   28   4  segment count (taken from segment 1; 1 to 9,999)
//   32   8  data size (cut to the file)
//   40   8  data offset in the file
// At logical offset 0 lies the image header (48 bytes): AttributesOffset u64 @28,
// RootObjectOffset u64 @36 and FileSystemNameLength u32 @44, followed by the file-system name.
// From RootObjectOffset on lies the tree of items (AD1Items.h): files and folders with their
// attribute chains and the chunk tables of their zlib-compressed contents.
//
// One segment of the set: its data area in the file and its place in the logical stream.
struct TSegmentOffset {
  uint32_t segnumber = 0;
  int64_t offset = 0;    // of the data area in the segment file
  int64_t size = 0;      // of the data area
  int64_t StartPos = 0;  // first logical position
  int64_t EndPos = -1;   // last logical position (StartPos - 1 for an empty segment)
};

// The most segments a set may announce, exclusive.
inline constexpr uint32_t kAD1SegmentLimit = 10000;
// The deepest level of the item tree that is read (the top level is 1); items below it are
// left out, so no file decides how far the walk goes down.
inline constexpr int32_t kAD1MaxTreeDepth = 2048;
// Progress moves every this many items.
inline constexpr int64_t kAD1ProgressStep = 500;

// Every offset of the tree is a position in the logical stream; whatever lies beyond it, or
// is read a second time in one walk (a cycle), ends that walk. One thread at a time.
class TAD1ImageStream : public TFileImageStream {
 public:
  TAD1ImageStream();

  // False when the base open fails or name's extension is not ".AD1" (any case). Then the
  // segment table: every segment from 1 to the count segment 1 announces must exist and carry
  // a header with its number; a missing one fails the open with the init status 2, a broken
  // header (segment 1 included) with 11, and OpenFailureReason names the segment and what is
  // wrong with it; nothing goes to the error report. A count of 0 or of 10,000 and more gives
  // no segments and the size 0 (the open succeeds).
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  uint32_t RecommendedBufferSize() override { return 65536; }
  // Adds the image's items under a_parent to out_list, a parent always before its children;
  // out_list does not own them (the caller frees them); entries it held before are left as
  // they are. Nothing without out_list or a root offset inside the stream. Folders get the
  // directory attribute 0x10; item types and attributes set the status bits (AD1Items.h); files
  // with contents get a TAD1ByteInfo, whose parent info becomes a_parent's data info. A lost file
  // is renamed parent + "~" + name and moves up beside its parent; a file with no status of its own
  // inside a container that is not a folder is renamed container + "~" + name and moves beside the
  // container. Nothing moves above a_parent. The walk ends a level at an unreadable or invalid
  // item, an item it met before, or below kAD1MaxTreeDepth; with progress, it stops when progress
  // is no longer running (checked every 500 items).
  void ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                             TPAC* progress) override;

  const std::vector<TSegmentOffset>& SegmentOffsets() const { return FSegmentOffsets; }
  // The image header's fields; 0 and "" without segments.
  uint64_t RootObjectOffset() const { return FRootObjectOffset; }
  uint64_t AttributesOffset() const { return FAttributesOffset; }
  const std::string& AD1FileSystemName() const { return FFileSystemName; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Logical-stream bytes at the position, across segments; what was delivered before a
  // segment failed to read.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  // Builds the table from segment 1's name; 0 or the init status.
  uint32_t BuildSegmentTable(const std::string& name);
  void ReadImageHeader();
  // Walks the image's attribute chain, keeping nothing: a chain that loops ends there.
  void ReadFileSystemAttributes();
  // The items of the tree, level by level.
  void ReadItems(TStream& pages, TDataEntry* a_parent, TListOfEntries& out_list, TPAC* progress);
  // Applies the attribute chain at offset to entry.
  void ApplyAttributes(TStream& pages, uint64_t offset, TDataEntry& entry);
  // Gives entry its contents from the chunk table at offset.
  void AttachContents(TStream& pages, uint64_t offset, TDataEntry& entry);

  std::vector<TSegmentOffset> FSegmentOffsets;  // one per segment, in order
  uint64_t FRootObjectOffset = 0;
  uint64_t FAttributesOffset = 0;
  std::string FFileSystemName;
};

}  // namespace ds

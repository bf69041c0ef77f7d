#pragma once
// AD1ImageStream: AD1 logical images (image type 12). The set's files ("name.AD1", "name.AD2",
// ...) each start with a 512-byte segment header; their data areas joined in order form one
// logical stream, which this reader presents as its data.
//
// Segment header (little-endian):
//    0  16  "ADSEGMENTEDFILE", zero-terminated, any letter case
//   24   4  segment number, from 1
//   28   4  segment count (taken from segment 1; 1 to 9,999)
//   32   8  data size (cut to the file)
//   40   8  data offset in the file
// At logical offset 0 lies the image header (48 bytes): RootObjectOffset u64 @36 and
// FileSystemNameLength u32 @44, followed by the file-system name.
//
//   auto ad1 = CreateDataStream<TAD1ImageStream>();
//   if (!ad1->Open2("/cases/7/usb.ad1", nullptr, true, false, false, nullptr)) return;
//   ad1->Read(buffer, 65536);   // logical stream bytes
//
// This reader serves the logical stream and the image header; the item tree is not read yet
// (ReadLogicalFileSystem adds nothing). One thread at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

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

class TAD1ImageStream : public TFileImageStream {
 public:
  TAD1ImageStream();

  // False when the base open fails or name's extension is not ".AD1" (any case). Then the
  // segment table: every segment from 1 to the count segment 1 announces must exist and carry
  // a header with its number; a missing one fails the open with the init status 2, a broken
  // header (segment 1 included) with 11. A count of 0 or of 10,000 and more gives no
  // segments and the size 0 (the open succeeds).
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  // Logical-stream bytes at the position, across segments; what was delivered before a
  // segment failed to read.
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  uint32_t RecommendedBufferSize() override { return 65536; }

  const std::vector<TSegmentOffset>& SegmentOffsets() const { return FSegmentOffsets; }
  // The image header's fields; 0 and "" without segments.
  uint64_t RootObjectOffset() const { return FRootObjectOffset; }
  const std::string& AD1FileSystemName() const { return FFileSystemName; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  // Builds the table from segment 1's name; 0 or the init status.
  uint32_t BuildSegmentTable(const std::string& name);
  void ReadImageHeader();

  std::vector<TSegmentOffset> FSegmentOffsets;  // one per segment, in order
  uint64_t FRootObjectOffset = 0;
  std::string FFileSystemName;
};

}  // namespace ds

#pragma once
// RawImageStream: raw disk images, one file or a numbered set (".001", ".002", ... or ".000",
// ...), read as one stream of the segment files in order; a segment that cannot be opened
// counts as empty. One thread at a time.
//   auto raw = CreateDataStream<TRawImageStream>();
//   raw->Open2("/cases/7/disk.001", nullptr, true, true, false, nullptr);   // up to a gap
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

// The largest file taken for a list of pieces.
inline constexpr int64_t kMaxRawListFileSize = int64_t{1} << 20;

class TRawFileImageSegment : public TFileImageSegment {
 public:
  using TFileImageSegment::TFileImageSegment;
  // The size of the segment file in bytes; -1 until it was measured.
  int64_t RawSize() const { return FRawSize; }
  void SetRawSize(int64_t value) { FRawSize = value; }

 private:
  int64_t FRawSize = -1;
};

// Names of a set come from the numbering, from the caller (SetFileList) or from a list file:
// a text file of at most kMaxRawListFileSize bytes, without a NUL byte, whose lines name the
// pieces, one a line, relative to the list's folder or absolute (blanks and control characters
// at either end trimmed; lines of one character, or starting with ";" or "#", skipped; a name that
// does not exist is left out and logged). A folder, anything that is neither a file nor a disk, and
// the list itself (under any name) cannot be pieces and are left out too. A text file that names no
// piece is a raw image of its own, and so is any larger file.
class TRawImageStream : public TSegmentedFileImageStream {
 public:
  TRawImageStream() = default;

  // The base open (read_volume_info true, fast_mount false, no progress), then the set is
  // found from name. Read-only: the size is the total of the segments that open; no segment
  // at all gives the init status 2 (the result stays true); a first segment that cannot be
  // opened gives its code as the init status, logs "TRawImageStream.Create: EXITing with
  // failure, Bad init status = " and returns false. Writable: size 0, init status 0, true.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  // The base copy, then one segment per name, numbered from 1 in list order, appended after
  // the segments there are. The names are the caller's and are used as given.
  void SetFileList(const std::vector<std::string>& file_list) override;
  // The base append, then one segment per extent. Extent names come from an image's own
  // bytes: each resolves only to a regular file in the base file's folder or the search
  // paths (a name that does not is left out). On an opened stream a file that is a segment
  // already is not added again, each added segment is opened and measured, and the size
  // becomes the total.
  void SetFileListExtent(const TArrayExtentDescription& file_list) override;
  TFileImageSegmentClass GetSegmentClass() override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  // Does nothing: the segments stay until the stream is destroyed.
  void Clear() override {}

  void SetWaitForNext(bool value) { FbWaitForNext = value; }
  // Whether a base file that looks like text is taken as a list of segment names (on by
  // default). Readers that hand the stream their own data files turn it off: a data file is
  // never a list.
  void SetListFileAllowed(bool value) { FListFileAllowed = value; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

  // The number of digits of a numbered extension (".001" gives 3); 0 when the extension with
  // its dot has fewer than 3 characters or is not a number.
  static int32_t GetSegmentDigitCount(const std::string& file_name);
  // The name of segment number: base_name with its extension replaced by "." and number,
  // zero-padded to digits when digits is not 0.
  static std::string GetSegmentExtension(const std::string& base_name, int32_t number,
                                         int32_t digits);

 protected:
  // Reads at the position across segment boundaries in one call; see ReadFromFile.
  int32_t ReadImage(void* buffer, int32_t count) override;
  // Finds the set's segment names and makes the segments; true when any candidate was found.
  bool FindSegments();
  // The pieces the list file names, as paths; nullopt when list is no list file (too large,
  // not text, or naming no piece).
  std::optional<std::vector<std::string>> ListedPieces(const std::string& list);
  // Opens every segment and measures it; the total of those that opened. Position 0.
  int64_t MeasureSegments();
  int32_t ReadFromFile(void* buffer, int32_t count);

 private:
  // The start of every segment in the stream, from the measured sizes (a segment that did
  // not open counts 0).
  void IndexSegments();
  TRawFileImageSegment* RawSegment(int32_t index) const;

  bool FbWaitForNext = false;
  bool FListFileAllowed = true;
  std::vector<int64_t> FSegmentStarts;  // one per segment, then the total
};

}  // namespace ds

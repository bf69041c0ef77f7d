#pragma once
// ImageWriterSettings: what a writer of image segments is given and keeps, carried by the
// image stream (TSegmentedFileImageStream::Writing()); readers never set it. One thread at a
// time, as the stream that holds it.
//   image->Writing().source_size = source->Size();
//   image->Writing().choose_folder = [](const std::string& title) { return AskUser(title); };
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ds {

class TListOfEntries;
class TSegmentedFileImageStream;

enum TCompression : uint8_t { cmpNo, cmpDefault, cmpFast, cmpBest };

// The acquisition record a writer is given; not owned by the stream. Open2 keeps it (null for
// most opens) and takes the segment size from it.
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

// An unreadable range a writer recorded.
struct TBadBlock {
  uint32_t BadBlockStart = 0;
  uint32_t BadBlockEnd = 0;
};
using TBadBlockList = std::vector<TBadBlock>;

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

struct ImageWriterSettings {
  int64_t segment_size_max = 0;   // bytes per segment file
  int64_t source_size = 0;        // bytes of the source being written
  int64_t device_free_size = 0;   // free bytes of the target volume when last measured
  int32_t number_of_retries = 0;  // reads of a failing source block before it counts as bad
  // Whether a writer may replace an existing segment file (and its ".xml" sibling); true by
  // default, as writers are only ever pointed at a place the user chose.
  bool allow_file_overwrite = true;
  TBadBlockList bad_blocks;
  // Called with the name of each segment file before it is created; may change the name.
  TFileImageStreamSegmentFileNotify on_segment_create;
  ChooseFolderFunction choose_folder;
};

}  // namespace ds

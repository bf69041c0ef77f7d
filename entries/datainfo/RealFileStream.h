#pragma once
// RealFileStream: data that is a whole file of the local file system (TRealFileInfo names it;
// TRealFileReader reads it through a 32 KiB buffer). An info is used by one thread at a time;
// so is a reader, which holds its file open while it is bound to an info.
//   auto info = TRealFileInfo::Create("/cases/report/files/photo.jpg");
//   std::unique_ptr<TDataReader> reader = info->CreateDataReader(nullptr);
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/datastreams/DataInformation.h"
#include "foundation/datastreams/DataReader.h"
#include "foundation/datastreams/GenericStream.h"

namespace ds {

// A real file is the root of its chain: positions map to themselves. Only regular files are
// read: a missing name, a folder, a device or a FIFO has no data, and opening never blocks.
// A Windows-form local path (a drive letter and a colon) longer than 253 characters gets the
// long-path prefix "\\?\" as it is stored; UNC names and Linux paths are kept as given. The
// prefix is dropped again when the file is opened.
//
// The name is used as given: callers that take names from outside input (reports, saved
// streams) decide which files may be named before they make or load an info.
//
// Record layout (little-endian), after the data-info record: i32 byte count, then the name in
// UTF-8. A record written by an older program may hold the name as a string field instead; see
// LoadFromStream.
class TRealFileInfo : public TNeedsCloseDataInfo {
 public:
  TRealFileInfo() = default;

  // Makes an info of a_class (TRealFileInfo or a descendant) and runs its InitWithFileName.
  // Null when a_class is abstract or no real-file info class.
  static std::unique_ptr<TRealFileInfo> Create(std::string_view file_name,
                                               const DataInfoClassInfo& a_class = StaticClass());

  // Class function: TRealFileReader.
  static const DataReaderClassInfo* DataReaderClass();

  // The body of the virtual constructor Create: stores file_name after the long-path rule.
  virtual void InitWithFileName(std::string_view file_name);
  // The name as stored (with the long-path prefix where it got one).
  virtual std::string FileName() const { return FFileName; }

  // The size of the regular file of that name; 0 when there is none.
  int64_t DataSize() const override;
  // A real file is the root of its chain: a_position itself.
  int64_t GetParentPosition(int64_t a_position) const override { return a_position; }
  int64_t GetRootParentPosition(int64_t a_position) const override { return a_position; }
  // The data-info part, then, from a real-file info, its file name.
  void Assign(const TDataInfo* a_source) override;
  // The data-info record, then the name. Loading reads the name as a byte count and UTF-8
  // bytes when the stream is no version stream, or when its format number is at least 51 and
  // bit 25 of its version is set; otherwise as a string field (UTF-8 in a save stream of
  // format above 37, else UTF-16LE). A count that is not positive gives an empty name; one
  // cut off or running past the end of the stream raises Exception "Stream Data Invalid".
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::string FFileName;
};

// Reads the file a TRealFileInfo names, through a buffer of kRealFileBufferSize bytes. Reads
// stop at Size, the file's size when it was opened.
class TRealFileReader : public TDataReader {
 public:
  static constexpr int32_t kRealFileBufferSize = 32768;

  TRealFileReader() = default;
  ~TRealFileReader() override;

  // The reader base's binding, then: takes the info's file name (empty for an info that is
  // no real-file info), closes a file already open and, when a regular file of that name
  // exists, opens it for reading, moves to position 0 and sets Size to the file's size.
  // Without such a file the reader stays without file and reads nothing. A file that exists
  // but cannot be opened raises EStreamError (CreateDataReader then gives null).
  void SetDataInfo(TDataInfo* value) override;
  // 0 without an open file, with an empty name, at a negative position or at Size; otherwise
  // reads at most Size - Position bytes at Position and advances by the count read.
  int32_t Read(void* buffer, int32_t count) override;

  // Whether a file is open.
  bool HasFile() const { return FStream != nullptr; }

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void CloseFile();
  // Fills the buffer from the file at position; false when the file delivers nothing there.
  bool FillBuffer(int64_t position);

  std::string FFileName;                    // the name taken from the info
  std::unique_ptr<TGenericStream> FStream;  // the open file; null when none is open
  std::vector<uint8_t> FBuffer;             // kRealFileBufferSize bytes once a file is open
  int64_t FBufferStart = 0;                 // the file position of FBuffer[0]
  int32_t FBufferLength = 0;                // the bytes of FBuffer that hold file data
};

}  // namespace ds

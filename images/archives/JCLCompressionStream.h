#pragma once
// JCLCompressionStream: the data infos of members that can only be read by extracting them
// through an archive library (7z and RAR members), and their readers, which extract a member
// into memory (at most kJCLExtractLimit bytes). A reader belongs to one thread.
//   TZip7DataInfo info(&archive_file_info);  info.SetIndex(3);  info.SetUncompressedSize(1200);
//   auto reader = info.CreateDataReader(&archive_stream);   // a TJCLDataReader
//   reader->Read(buffer, 512);   // the first read extracts member 3 into memory
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/datastreams/ByteStream.h"
#include "foundation/datastreams/DataReader.h"
#include "images/archives/ArchiveInterface.h"

namespace ds {

// The most bytes of a member a TJCLDataReader keeps in memory (100 MiB).
constexpr int64_t kJCLExtractLimit = 104857600;

// Makes an archive of one kind over a stream (not owned).
using DecompressArchiveClass = std::unique_ptr<IDecompressArchive> (*)(TStream& stream);

class TCompressedDataInfo : public TByteInfo {
 public:
  using TByteInfo::TByteInfo;
  static const DataReaderClassInfo* DataReaderClass();
  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

// Records (after the byte-info record): TJCLDataInfo and its descendants u64 uncompressed
// size, i32 index, little-endian. A reader belongs to one thread.
class TJCLDataInfo : public TCompressedDataInfo {
 public:
  using TCompressedDataInfo::TCompressedDataInfo;
  static const DataReaderClassInfo* DataReaderClass();

  // The archive kind through which the member is extracted; none here.
  virtual DecompressArchiveClass DeCompressionClass() const { return nullptr; }

  int64_t DataSize() const override { return FUNcompressedSize; }
  void Assign(const TDataInfo* a_source) override;
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  int64_t UncompressedSize() const { return FUNcompressedSize; }
  void SetUncompressedSize(int64_t value) { FUNcompressedSize = value; }
  // The member's index in the archive's item list.
  int32_t Index() const { return FIndex; }
  void SetIndex(int32_t value) { FIndex = value; }

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int64_t FUNcompressedSize = 0;
  int32_t FIndex = 0;
};

class TJCLRARDataInfo : public TJCLDataInfo {
 public:
  using TJCLDataInfo::TJCLDataInfo;
  DecompressArchiveClass DeCompressionClass() const override;
  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

class TJCLRAR5DataInfo : public TJCLDataInfo {
 public:
  using TJCLDataInfo::TJCLDataInfo;
  DecompressArchiveClass DeCompressionClass() const override;
  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

class TZip7DataInfo : public TJCLDataInfo {
 public:
  using TJCLDataInfo::TJCLDataInfo;
  DecompressArchiveClass DeCompressionClass() const override;
  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

class TJCLArchiveDataInfo : public TByteInfo {
 public:
  using TByteInfo::TByteInfo;
  static const DataReaderClassInfo* DataReaderClass();
  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

// Reads the parent stream at the info's parent position of the reader's position: a
// pass-through for data that lie in one piece; reads stop at Size.
class TCompressedReader : public TManagedDataReader {
 public:
  int32_t Read(void* buffer, int32_t count) override;
  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }
};

// A TCompressedReader with a place for an archive (owned, freed with the reader); nothing sets
// one, so Archive() is null.
class TJCLArchiveDataReader : public TCompressedReader {
 public:
  IDecompressArchive* Archive() const { return FDecompressArchive.get(); }
  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::unique_ptr<IDecompressArchive> FDecompressArchive;
};

// TJCLDataReader opens the archive over its parent stream once (on its first extraction),
// keeps it, and extracts the bound member into memory on the first read after each binding, so
// binding it to another member of the same archive extracts again without listing again. At
// most kJCLExtractLimit bytes of a member are kept: a larger member is cut there and its Size
// lowered to what was kept. A member that cannot be extracted reads as 0 bytes:
//   - encrypted, and the reader has no password: Size stays the member's size;
//   - not extractable (encryption the library cannot decrypt, a broken archive, a bad
//     index): Size becomes the bytes extracted before the fault (often 0);
//   - the archive cannot be listed: Size becomes 0, ExtractResult kDataError, and the
//     library's reason goes to ListingFailure() and the trace.
// ExtractResult tells which.
class TJCLDataReader : public TManagedDataReader {
 public:
  // Extracts on the first read after a binding, then copies from memory.
  int32_t Read(void* buffer, int32_t count) override;
  // The base's binding, then the next read extracts again.
  void SetDataInfo(TDataInfo* value) override;

  // The outcome of the last extraction (kNotTried before one, or when nothing was tried).
  ArchiveExtractResult ExtractResult() const { return FResult; }
  // The archive the reader opened; null before the first extraction.
  IDecompressArchive* Archive() const { return LArchive.get(); }
  // Why the archive could not be listed, as its library said; empty when it was.
  const std::string& ListingFailure() const { return FListingFailure; }

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void Extract();

  std::vector<uint8_t> FMemoryStream;  // the extracted member
  std::unique_ptr<IDecompressArchive> LArchive;
  std::string FListingFailure;
  bool FDoneSetup = false;
  ArchiveExtractResult FResult = ArchiveExtractResult::kNotTried;
};

// Nothing to do at run time: a call of it, from a module every program keeps, keeps this
// module's class registrations (and the archive password credential's) in a linked program,
// since only saved records name these classes.
void KeepArchiveMemberClasses();

}  // namespace ds

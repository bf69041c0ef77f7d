#pragma once
// EWXImageStream: Ex01 and Lx01 sets, the second version of the Expert Witness format,
// read as one stream. A read ends at a chunk no table places (or one of a segment that is
// missing or failed), as at one that cannot be decoded; zeros come only from the pattern
// entries that say so. A read stops at the image size. One thread at a time.
//   auto image = CreateDataStream<TEWXImageStream>();
//   image->Open2("/cases/7/disk.Ex01", nullptr, true, true, false, nullptr);
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "images/core/ChunkCache.h"
#include "images/core/FileImageStream.h"
#include "images/ewf/EWChunkMap.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWLogicalSet.h"
#include "images/ewf/EWSectionWalker.h"
#include "images/ewf/EWSegmentFile.h"
#include "images/ewf/EWSegmentSet.h"
#include "images/ewf/EWSetStream.h"

namespace ds {

class TEWXFileImageSegment;

// One table section of an Ex01 segment: it names its own first chunk; 16-byte entries.
class TEWXFileTableInfo : public EWChunkTable {
 public:
  using EWChunkTable::EWChunkTable;
};

class TEWXFileImageSegment : public TEWSegmentFile {
 public:
  using TEWSegmentFile::TEWSegmentFile;
  uint32_t AfterOpen(bool force) override;
  // Walks the link records backwards and reads the sections: 0, or 1392 for a broken chain.
  virtual uint32_t ReadSections();
  virtual void ReadLTreeSection(const EWX_LINK_RECORD& link, int64_t data_offset) {}
  virtual bool ReadFileHeaderSignature();

  int64_t ChunkCount() const { return FChunkCount; }
  uint16_t CompressionEngine() const { return FEngine; }
  const std::vector<std::unique_ptr<TEWXFileTableInfo>>& Tables() const { return FTables; }
  const EWX_ERROR_INFO& ErrorInfo() const { return FPRErrorInfo; }
  // The walk went through and the file ends with a "next" section: another segment follows.
  bool EndsWithNext() const { return FEndsWithNext; }
  // Its sections were walked, or its record loaded, since it was last opened.
  bool SectionsKnown() const { return FSectionsKnown; }

  // The cache segment record: file header (32), error info (16), ChunkCount (8), table count
  // (u32), per table FirstChunk (8), ChunkCount (4), EntriesStart, SectorsEnd and the end
  // of its section (8 each); the error code (u32), the status set (1) and whether it ends
  // with a "next" section (1). Loading raises
  // EStreamError for a record cut short.
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream);

 protected:
  virtual const EWX_SIGNATURE& ExpectedSignature() const { return kEWXSignatureEx01; }
  virtual const char* SignatureUnreadText() const;
  virtual const char* SignatureBadText() const;
  void ReadInfoSection(const EWX_LINK_RECORD& link, int64_t data_offset);
  bool ReadTableSection(const EWX_LINK_RECORD& link, int64_t data_offset);
  // Why the table's head (as read) or its entries do not give the checksums stored with them;
  // empty when they do.
  std::string TableChecksumFault(std::span<const uint8_t> head, const TEWXFileTableInfo& table,
                                 int64_t section_size);
  // Reads the key section through and sets its bytes aside: nothing in it is used.
  void ReadEncryptionKeys(const EWX_LINK_RECORD& link, int64_t data_offset);

  int64_t FChunkCount = 0;
  uint16_t FEngine = 0;
  std::vector<std::unique_ptr<TEWXFileTableInfo>> FTables;
  std::array<uint8_t, kEWXFileHeaderSize> FFileSignature{};
  EWX_ERROR_INFO FPRErrorInfo;
  bool FEndsWithNext = false;
  bool FSectionsKnown = false;  // SectionsKnown()

 private:
  // A link record the walk found and where its section's data starts.
  struct FoundSection {
    EWX_LINK_RECORD link;
    int64_t data = 0;
  };
  struct SectionRead;  // what the handlers of the found sections pass on to later ones
  using SectionHandler = void (TEWXFileImageSegment::*)(const FoundSection& section,
                                                        SectionRead& read);

  // The walk, one link record at offset at a time: refuses a section size that does not fit
  // before the record, lists the record in test mode, ends at the first section and refuses
  // a record before it that would not lie wholly before this section's data.
  EWWalkEnd TakeLinkRecord(int64_t at, std::span<const uint8_t> bytes, int64_t& next,
                           std::vector<FoundSection>& sections);
  // The record's fields to the test-mode handler.
  void NoteLinkRecord(const EWX_LINK_RECORD& link, int64_t at, int64_t data);
  // Reads the found sections in file order: the device and case information first, then the
  // others through the handler of their tag. A section that raises ends the reading (logged).
  void ReadFound(const std::vector<FoundSection>& sections);

  // The handlers of the tags.
  void OnSectorData(const FoundSection& section, SectionRead& read);
  void OnSectorTable(const FoundSection& section, SectionRead& read);
  void OnErrorTable(const FoundSection& section, SectionRead& read);
  void OnDigest(const FoundSection& section, SectionRead& read);  // MD5 and SHA-1
  void OnEncryption(const FoundSection& section, SectionRead& read);
  void OnDone(const FoundSection& section, SectionRead& read);
  void OnTree(const FoundSection& section, SectionRead& read);
};

// A segment file has a 32-byte file header and sections whose 64-byte link records follow
// their data; the last link record ends the file and each names the one before it, so the
// chain is walked backwards from the end. Text headers are UTF-16 compressed by the segment's
// engine (zlib, or bzip2 written without its "BZh9" head); tables hold 16-byte entries that
// mark a chunk as compressed, as carrying a checksum, or as filled with an 8-byte pattern.
// Every table names its first chunk, so a segment needs no other segment to be placed; where
// tables of a damaged set name the same chunk, the one first in the set's list holds it
// (EWChunkMap.h), whatever was read before.
class TEWXImageStream : public TEWSetStream {
 public:
  TEWXImageStream() : TEWSetStream("Ex01", kEWXReadPolicy) {}
  ~TEWXImageStream() override;

  TFileImageSegmentClass GetSegmentClass() override;
  std::string SegmentExtension(int32_t segment_number) const override {
    return EWXSegmentExtension(SegmentLetter(), segment_number);
  }

  // The test-mode open, reporting each step to OnError; 1 without OnError.
  uint32_t TestImage(const std::string& name);

  const EWX_DEVICE_INFO& DevInfo() const { return FPRDevInfo; }
  const EWX_CASE_INFO& CaseInfo() const { return FPRCaseInfo; }
  const std::string& HeaderInfo() const { return FHeaderInfo; }
  const std::string& DeviceText() const { return FstrDeviceInfo; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  friend class TEWXFileImageSegment;
  // Applies the headers' geometry (the stream's totals, sizes).
  void ApplyGeometry();
  std::string FHeaderInfo;
  std::string FstrDeviceInfo;
  EWX_DEVICE_INFO FPRDevInfo;
  EWX_CASE_INFO FPRCaseInfo;

 private:
  // Finds the segments and opens the first and the last; a set of bzip2 segments is refused
  // while the bzip2 decoder is not loaded.
  uint32_t OpenSegments() override;
  // The base's reason, else, when the last segment found ends with a "next" section, the
  // segment after it, which is missing: the reads of its chunks fail. A last segment whose
  // chain ends in another record than "Done" lost the end of the set: that is named.
  std::string RefusedSegment() const override;
  // Every segment is opened in order, so that one whose walk fails is named by the open
  // (RefusedSegment) and not first met by a read. A segment's device and case records no
  // longer change the geometry then.
  void OpenRemainingSegments() override;
  // The chunk table: every table names its first chunk; entries of 16 bytes, decoded by
  // LocateEWXChunkExtent.
  std::vector<EWChunkTable*> TablesOf(int32_t index) override;
  size_t EntrySize() const override { return kEWXTableEntrySize; }
  std::optional<EWChunkPlace> PlaceChunk(const EWChunkTable& table, uint32_t k,
                                         int64_t file_size) override;

  // EWSetReader: the master record holds the headers' geometry and texts.
  void SaveMasterFields(TStream& stream) override;
  void LoadMasterFields(TStream& stream) override;
  // The segment number (at offset 12) of a file header whose signature is of the second
  // version (Ex01 or Lx01).
  std::optional<int32_t> SegmentNumberInHead(std::span<const uint8_t> head) const override;
  // The set identifier (offset 16) of such a file header.
  std::optional<std::array<uint8_t, 16>> SetIdentifierInHead(
      std::span<const uint8_t> head) const override;
};

class TEWLXFileImageSegment : public TEWXFileImageSegment {
 public:
  using TEWXFileImageSegment::TEWXFileImageSegment;
  void ReadLTreeSection(const EWX_LINK_RECORD& link, int64_t data_offset) override;

 protected:
  const EWX_SIGNATURE& ExpectedSignature() const override { return kEWXSignatureLx01; }
  const char* SignatureUnreadText() const override;
  const char* SignatureBadText() const override;
};

class TEWLXImageStream : public TEWLogicalSetStream<TEWXImageStream, TEWLXFileImageSegment> {
 public:
  TEWLXImageStream() : TEWLogicalSetStream(false) {}

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  // The size the tree's header gives, rounded up to whole blocks.
  void TakeLogicalSize() override;
  // The size the tree's header gives, where the size is rounded up: the last chunk may end
  // there.
  int64_t ChunkDataEnd() override;
};

}  // namespace ds

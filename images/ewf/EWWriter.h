#pragma once
// EWWriter: the pieces of E01, S01 and L01 segment files, each written at the segment file's
// current position. A failure is reported through the data-stream error log and nothing is
// undone: a failed section leaves a partial segment. One thread at a time.
//   TEWFileImageSegmentWriter& w = *segment->EWWriter();
//   w.WriteHeaderSection("header", text, cmpBest);
//   w.WriteSectionHeader("done");            // points to itself and closes the chain
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

class RunningDigest;

// Writes the signature, section descriptors chained by completing the previous one
// when the next starts, case texts, hash and digest sections, the bad-sector list and (L01)
// the logical tree. Which sections are written in which order, the volume, chunk data and
// tables, and the splitting into segments belong to the component that creates the image and
// drives these writers.
class TEWFileImageSegmentWriter : public TFileImageSegmentWriter {
 public:
  using TFileImageSegmentWriter::TFileImageSegmentWriter;

  // The 8 signature bytes ("EVF" 09 0D 0A FF 00 here); false on a short write.
  virtual bool WriteFileHeaderSignature();
  // Starts a section of type at the current position and completes the previous descriptor
  // (its NextSection and SectionSize now known). "done" and "next" are complete at once and
  // point to themselves.
  void WriteSectionHeader(std::string_view type);
  // A "header"-style section: the text in Windows-1252 (what does not fit becomes "?"), as a
  // zlib stream unless compression is cmpNo.
  void WriteHeaderSection(std::string_view type, std::string_view text, TCompression compression);
  // A "header2"-style section: FF FE and the text in UTF-16LE, compressed the same way.
  void WriteHeader2Section(std::string_view type, std::string_view text, TCompression compression);
  // The tree of a logical image; 0 and nothing written here.
  virtual uint32_t WriteTreeSection() { return 0; }
  // "hash": the MD5 (16 bytes), u32 0, 0, 512, 0 and the Adler-32 of those 32 bytes. 0 or
  // the system error code.
  virtual uint32_t WriteHashSection(std::span<const uint8_t> md5);
  // "digest": MD5, SHA-1, 40 zero bytes and the Adler-32 of the first 76 bytes.
  virtual uint32_t WriteSHA1DigestSection(std::span<const uint8_t> md5,
                                          std::span<const uint8_t> sha1);
  // "error2" with the image stream's bad-block list; nothing when the list is empty.
  void WriteErrorSection();

  int64_t PrevOffset() const { return FPrevOffset; }

 protected:
  // Writes bytes; false (after reporting text with the system error) on a short write. With
  // with_counts the text is followed by the wanted and the written count joined by " <> ".
  bool Put(std::span<const uint8_t> bytes, const char* text, bool with_counts = false);
  virtual const std::array<uint8_t, 8>& Signature() const;
  // The "digest" section; a short write reports text.
  uint32_t WriteDigest(std::span<const uint8_t> md5, std::span<const uint8_t> sha1,
                       const char* text);

  int64_t FPrevOffset = 0;  // offset of the last descriptor written; 0 before the first
};

class TEWSFileImageSegmentWriter : public TEWFileImageSegmentWriter {
 public:
  using TEWFileImageSegmentWriter::TEWFileImageSegmentWriter;
};

// One entry of an L01 tree, as the component that writes the image hands it over.
struct EWLTreeEntry {
  bool folder = false;
  std::string name;
  uint32_t attributes = 0;  // 1 read-only, 2 hidden, 4 system, 20h archive
  bool deleted = false;
  bool free_space = false;
  bool system_file = false;
  bool keep_data = true;  // false: a folder whose data is not kept
  int64_t created = 0, accessed = 0, written = 0, modified = 0;  // seconds since 1970, 0: none
  int64_t size = 0;
  int64_t record_location = 0;
  int64_t extent_start = 0, extent_size = 0;  // in the logical image
  std::string hash;
  int32_t children = 0;
};

// The escaping of tree values: the first LF and the first CR become blanks; then LF, CR and
// TAB become the codes 1, 2 and 3, the codes 1, 2 and 3 become 4, 5 and 6, and the codes 4
// to 8, 11 and 12 become blanks.
std::string EscapeTreeValue(std::string_view text);
// The two lines of an entry record (count line and the 23-key value line), LF-ended.
std::string EWLEntryLines(const EWLTreeEntry& entry);

// What an L01 writer needs from the image it writes for.
struct EWLTreeSource {
  int64_t image_size = 0;
  std::string entry_text;    // the records of the entries (EWLEntryLines), in tree order
  int32_t top_level = 0;     // the number of top-level entries
  std::string drive;         // the source drive's name
  std::string total_bytes;   // the source's size as text
  std::string acquire_date;  // the acquisition date as text
};

class TEWLFileImageSegmentWriter : public TEWFileImageSegmentWriter {
 public:
  using TEWFileImageSegmentWriter::TEWFileImageSegmentWriter;
  void SetTreeSource(const EWLTreeSource* source) { FTreeSource = source; }
  // "ltree": the 48-byte prefix (MD5 of the text, its size, Adler-32), the fixed head, a
  // "LogicalEntries" folder holding the entries, and 0A 00. 0 or the last system error.
  uint32_t WriteTreeSection() override;
  // The image's running digests and the bytes of image data written, not owned: the hash
  // and digest sections take their values from them (the arguments are not used), after
  // padding them with zero bytes to a multiple of 256 KiB of image data.
  void SetImageDigests(RunningDigest* md5, RunningDigest* sha1, int64_t bytes_written) {
    FMD5 = md5;
    FSHA1 = sha1;
    FBytesWritten = bytes_written;
  }
  uint32_t WriteHashSection(std::span<const uint8_t> md5) override;
  uint32_t WriteSHA1DigestSection(std::span<const uint8_t> md5,
                                  std::span<const uint8_t> sha1) override;

 protected:
  const std::array<uint8_t, 8>& Signature() const override;

 private:
  // Pads the running digests once, then keeps their values.
  void FinishDigests();
  const EWLTreeSource* FTreeSource = nullptr;  // not owned
  RunningDigest* FMD5 = nullptr;               // not owned
  RunningDigest* FSHA1 = nullptr;              // not owned
  int64_t FBytesWritten = 0;
  bool FDigestsDone = false;
  std::vector<uint8_t> FMD5Bytes, FSHA1Bytes;
};

// The fixed head of an L01 tree text (LF-ended lines) up to the entry key line.
std::string EWLTreeHead(const EWLTreeSource& source);

}  // namespace ds

#pragma once
// DataEntryUtils: TEntryReader, a stream over the data of one entry at a time, with typed
// readers and protections against runaway reading. A reader belongs to one thread.
//   TEntryReader reader;
//   reader.OpenData(entry, nullptr);
//   uint32_t magic = reader.AsDWord();      // 0 when fewer than 4 bytes remain
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "entries/time/ZoneRules.h"
#include "foundation/core/Exceptions.h"
#include "foundation/datastreams/DataReader.h"

namespace ds {

class TDataEntry;
class TDataInfo;

class ExceptionEntryReader : public Exception {
 public:
  using Exception::Exception;
};

// A Windows FILETIME as it lies in a stream: the low 32 bits, then the high 32 bits.
struct TEntryFileTime {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
  bool operator==(const TEntryFileTime&) const = default;
};

// The used part of the calling thread's stack above which reads and seeks are refused when
// RaiseErrorOnStackOverflow is set (4 MiB).
constexpr uint64_t kEntryReaderStackLimit = 4194304;
// SaveToFile copies in pieces of this many bytes.
constexpr int32_t kEntryReaderCopyChunk = 32768;
// The most characters AsPrintableChar and AsNullWideString read.
constexpr int32_t kEntryReaderMaxChars = 65536;

// How an entry's password is read when no encrypted parent info hands one over: the text of
// the entry's "Password" metadata field, empty when it holds none. A reader installed here
// takes the field's place; nullptr goes back to the field.
using EntryPasswordFieldReader = std::function<std::string(TDataEntry& entry)>;
void SetEntryPasswordFieldReader(EntryPasswordFieldReader reader);

// OpenData builds the chain of data readers from the outermost parent data info down to the
// entry's own (reused for the same entry, or with only the top reader replaced for a sibling
// whose info has the same parent info) and reads through the top reader. The protections turn
// reading past the end again and again, reading after the calling worker thread was told to
// stop and reading with a deep stack into ExceptionEntryReader:
// The password of an encrypted parent (or of the entry's "Password" metadata field) is handed
// to the top reader only; the entry reader never writes it to the trace or a log, and
// CloseData clears it. A reader belongs to one thread.
class TEntryReader : public TStream {
 public:
  TEntryReader() = default;
  // Clears the entry and every protection, then CloseData(true).
  ~TEntryReader() override;
  TEntryReader(const TEntryReader&) = delete;
  TEntryReader& operator=(const TEntryReader&) = delete;

  // Opens a_data_info when given, else an_entry's data info; clears the error state and the
  // counters. False without either, or when no top reader could be made.
  bool OpenData(TDataEntry* an_entry, TDataInfo* a_data_info);
  // Force frees the chain (so does an outermost info that needs closing); in every case the
  // error state is cleared, the entry forgotten, the top reader put back to 0 (without the
  // protections) and the recorded size set to 0.
  void CloseData(bool force);

  // The protections, then up to count bytes from the top reader; see the head of the file.
  int32_t Read(void* buffer, int32_t count) override;
  // Zero-fills count bytes of buffer, then Read.
  int32_t Read2(void* buffer, int32_t count);
  // Raises the standard exception "Write after thread termination." for a stopped worker
  // thread under CheckforTermination; 0 without a reader.
  int32_t Write(const void* buffer, int32_t count) override;
  // The protections, then the top reader's Seek; 0 without a reader.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t new_size) override;
  // Copies the whole stream from 0 into a new (or replaced) file in 32 KiB pieces, stopping
  // at the first piece read or written short.
  virtual void SaveToFile(const std::string& file_name);

  // Typed readers: each reads at the position through Read (the protections apply) and moves
  // the position by what was delivered. Fixed widths (little-endian; AsDWordBE reversed) read
  // only when that many bytes remain, else give 0 without moving.
  uint8_t AsByte();
  uint16_t AsWord();
  uint32_t AsDWord();
  uint32_t AsDWordBE();
  int32_t AsInteger();
  int64_t AsInt64();
  uint64_t AsUint64();
  TEntryFileTime AsFileTime();
  SYSTEMTIME AsSystemTime();
  long double AsReal();
  // Up to a_size bytes (cut to what remains); a short read leaves the tail zero.
  std::vector<uint8_t> AsBytes(int32_t a_size);
  // Up to a_size / 2 UTF-16LE units (a_size cut to what remains), ending at a zero unit.
  std::string AsString(int32_t a_size);
  // A 16-bit big-endian length L (00 00 and FF FF give "") and up to L bytes; a_size unused.
  std::string AsUTF8String(int32_t a_size);
  // " XX" per byte; "" unless all a_size bytes remain.
  std::string AsHexString(int32_t a_size);
  // Up to 65,536 bytes: below 32 and 127..191 as ".", the others as the Latin-1 character.
  std::string AsPrintableChar(int32_t a_size);
  // UTF-16LE units up to a zero unit, at most 65,536.
  std::string AsNullWideString();

  TDataEntry* CurrentEntry() const { return FCurrentEntry; }
  TDataReader* BaseReader() const { return Top(); }
  bool IsManaged() const;
  bool CheckforTermination() const { return FCheckforTermination; }
  void SetCheckforTermination(bool value) { FCheckforTermination = value; }
  bool RaiseErrorOnZeroRead() const { return FRaiseErrorOnZeroRead; }
  void SetRaiseErrorOnZeroRead(bool value) { FRaiseErrorOnZeroRead = value; }
  bool RaiseErrorOnReadError() const { return FRaiseErrorOnReadError; }
  void SetRaiseErrorOnReadError(bool value) { FRaiseErrorOnReadError = value; }
  int32_t RaiseErrorOnSeekError() const { return FRaiseErrorOnSeekError; }
  void SetRaiseErrorOnSeekError(int32_t value) { FRaiseErrorOnSeekError = value; }
  bool RaiseErrorOnStackOverflow() const { return FRaiseErrorOnStackOverflow; }
  void SetRaiseErrorOnStackOverflow(bool value) { FRaiseErrorOnStackOverflow = value; }
  uint32_t Options() const { return FOptions; }
  void SetOptions(uint32_t value) { FOptions = value; }
  TdrcType UseDisplayReader() const { return FUseDisplayReader; }
  void SetUseDisplayReader(TdrcType value) { FUseDisplayReader = value; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  TDataReader* Top() const { return FChain.empty() ? nullptr : FChain.back().get(); }
  void CheckReadAllowed();
  bool StopRequested() const;
  bool OpenReaderChain(TDataEntry* an_entry, TDataInfo* a_data_info);
  // This info's reader over parent: a display reader unless drcRAW; Options and SetupReader.
  std::unique_ptr<TDataReader> MakeReader(TDataInfo* info, TStream* parent) const;
  // Appends the readers of info's ancestors and then of info, outermost first. False, with no
  // chain left, when one of them cannot be made.
  bool CreateReaderChain(TDataInfo* info);
  void FreeReaderChain();
  int64_t Remaining();
  // Reads exactly width bytes when that many remain; false (nothing moved) otherwise.
  bool ReadFixed(void* out, int32_t width);

  int32_t FNumberCompressed = 0;
  TDataEntry* FCurrentEntry = nullptr;  // not owned
  bool FCheckforTermination = false;
  TDataInfo* FLastParentInfo = nullptr;              // not owned
  std::vector<std::unique_ptr<TDataReader>> FChain;  // outermost first; the top is last
  int32_t FNumberOfInvalidSeeks = 0;
  int32_t FNumberOfZeroReads = 0;
  int64_t FLastLocation = -1;
  int64_t FSize = -1;
  bool FReadError = false;
  bool FRaiseErrorOnZeroRead = false;
  bool FRaiseErrorOnReadError = false;
  int32_t FRaiseErrorOnSeekError = 100;
  bool FRaiseErrorOnStackOverflow = false;
  uint32_t FOptions = 0;
  TdrcType FUseDisplayReader = drcRAW;
};

// The process-wide list of entry readers; nothing adds to it.
std::vector<std::unique_ptr<TEntryReader>>& GlobalEntryReaders();

}  // namespace ds

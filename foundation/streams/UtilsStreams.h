#pragma once
// UtilsStreams: line readers over a window of another stream, searches of a stream for a
// 32-bit value or a byte string, and a new file under a free name. A window starts at the
// parent's position when a reader is made and spans MaxLength bytes, so a text member of a
// larger stream is read in place. The readers move the parent's position; nobody else may move
// it while a reader is used. Read errors of the parent count as the end of the data; readers
// and searches never raise. One thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/streams/Streams.h"

namespace ds {

// Finds a free name as GetUniqueFileName does and creates that file exclusively
// (O_CREAT | O_EXCL), moving on to the next counter whenever another process won the name;
// the stream's FileName() is the name taken. Raises EStreamError when a file cannot be
// created for another reason (missing folder, no permission).
std::unique_ptr<TFileStream> CreateUniqueFile(std::string_view file_name, bool long_prefix);

// A UTF-16LE line reader. Lines end at CR, LF, CR LF or LF CR; when the first line ends with a
// lone CR or a lone LF, only that character ends the lines after it. A byte-order mark is not
// skipped. Lines come back as UTF-8.
class TTextStream {
 public:
  // Bytes read from the parent per buffer fill.
  static constexpr int32_t kBufferBytes = 65536;

  TTextStream(TStream& parent, int64_t max_length);
  TTextStream(const TTextStream&) = delete;
  TTextStream& operator=(const TTextStream&) = delete;

  // The next line without its end-of-line characters; false at the end of the window (a last
  // line without end-of-line characters is still returned with true).
  bool ReadLn(std::string& data);

  // The last buffer fill delivered nothing (the system's EOF; that name is a C macro).
  bool Eof() const { return FEOF; }
  // The index of the next character in the buffer; set values are kept within the buffer.
  int64_t Offset() const { return FOffset; }
  void SetOffset(int64_t value);
  // The number of lines ended so far.
  uint32_t LineNo() const { return FLineNo; }

 private:
  bool FillBuffer();

  TStream* FstmParent;
  int64_t FEndLimit;
  uint32_t FLineNo = 0;
  std::u16string FEOLChars = u"\r\n";
  int64_t FOffset = 0;
  int32_t FReadChars = 0;
  char16_t FBuffer[kBufferBytes / 2];
  bool FEOF = false;
};

// A UTF-8 line reader that walks forwards and backwards in 16 KiB chunks and skips a leading
// byte-order mark. Lines come back as the bytes between the end-of-line bytes: CR, LF, CR LF
// or LF CR end a line; CR CR and LF LF end two.
class TUTF8TextStream {
 public:
  static constexpr int32_t kDefBufferSize = 16384;

  // Reads from parent, which stays the caller's.
  TUTF8TextStream(TStream& parent, int64_t max_length);
  // Reads from parent and frees it when destroyed.
  TUTF8TextStream(std::unique_ptr<TStream> parent, int64_t max_length);
  TUTF8TextStream(const TUTF8TextStream&) = delete;
  TUTF8TextStream& operator=(const TUTF8TextStream&) = delete;

  // The next line; false once the window is used up.
  bool ReadLn(std::string& data);
  // The line before the current position, which then stands at that line's start, and one
  // line less counted. False at the start of the window (after the byte-order mark), where
  // nothing changes.
  bool ReadPreviousLn(std::string& data);

  // Parent offset of the next byte to read.
  int64_t Position() const { return FBufferOffset + FOffsetInBuffer; }
  // The last forward fill delivered nothing.
  bool Eof() const { return FEOF; }
  // Lines read forwards minus lines read backwards.
  int32_t LineNo() const { return FLineNo; }

 private:
  void Init(int64_t max_length);
  bool FillForward();
  bool FillBackward();

  TStream* FstmParent;
  std::unique_ptr<TStream> FOwnedStream;  // holds FstmParent when the reader owns it
  int64_t FStartLimit = 0;  // parent offset of the first text byte (after a byte-order mark)
  int64_t FEndLimit = 0;
  int32_t FDefBufferSize = kDefBufferSize;
  int64_t FBufferOffset = 0;
  std::vector<uint8_t> FBuffer;  // the valid bytes
  bool FEOF = false;
  int32_t FOffsetInBuffer = 0;
  int32_t FLineNo = 0;
};

// Searches forward from the stream's position for the 4 little-endian bytes of value, at
// offsets below position + limit and below size − 3. Returns the offset where the value
// starts, the stream then standing after it, or −1.
int64_t StreamFindDWord(TStream& stream, uint32_t value, int64_t limit);

// Progress of StreamFindBytes in percent; returning false ends the search as not found.
using TStreamFindProgress = std::function<bool(uint8_t percent)>;

// Searches for pattern from the stream's position. Forward, a match may start below limit (an
// absolute offset) and must fit within the stream; backward, it may start from the position
// down to position − limit (a byte count). Without case_sensitive, ASCII letters match either
// case. With find_different, a match is where every byte differs from the pattern's. Returns
// the match's offset + 1, or −1 (also for an empty pattern); the stream's position is
// restored.
int64_t StreamFindBytes(TStream& stream, const std::string& pattern, bool case_sensitive,
                        int64_t limit, const TStreamFindProgress& on_progress = nullptr,
                        bool backward = false, bool find_different = false);

}  // namespace ds

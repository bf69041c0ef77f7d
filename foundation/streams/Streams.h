#pragma once
// The general stream classes the framework builds on: TStream (positioned byte stream with
// 64-bit positions), TMemoryStream (a growable buffer) and TFileStream (a file opened by
// path). Each stream is used by one thread at a time.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/Exceptions.h"
#include "platform/Files.h"

namespace ds {

enum class SeekOrigin { kBeginning, kCurrent, kEnd };

// The position a seek gives: offset from the beginning, from position, or from size. Held at
// the ends of the 64-bit range instead of overflowing; never clamped to the data.
int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, SeekOrigin origin);

// Raised by ReadBuffer and WriteBuffer when fewer bytes moved than asked.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

class TStream : public TObject {
 public:
  // Reads up to count bytes at the position; returns how many were read (0 at the end or on
  // failure) and advances the position by that many.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Writes count bytes at the position; returns how many were written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t new_size);

  int64_t Position() { return Seek(0, SeekOrigin::kCurrent); }
  void SetPosition(int64_t position) { Seek(position, SeekOrigin::kBeginning); }
  int64_t Size() { return GetSize(); }

  // Read and Write that raise EStreamError ("Stream read error" / "Stream write error")
  // when fewer bytes move than asked.
  void ReadBuffer(void* buffer, int32_t count);
  // Reads exactly count bytes at position, looping over short reads: true when all came;
  // false at a negative position, where the bytes would run past INT64_MAX, on a failure or
  // at the end of the stream (the buffer then holds what came). Never raises. The position
  // moves as Seek and Read move it: after a read that succeeds it is position + count.
  bool ReadExactAt(int64_t position, void* buffer, size_t count);
  // Reads up to count bytes from the position on, looping over short reads; returns how many
  // arrived, fewer only at the end of the stream or on a failure. Not an exact read: for the
  // callers that take what came (a scan up to the end of a file, a block cut short by it).
  int64_t ReadUpTo(void* buffer, int64_t count);
  // The same at position: 0 at a negative position or where the stream cannot seek to it.
  int64_t ReadUpToAt(int64_t position, void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int32_t count);
  // Copies count bytes (0: the whole source from its start) from source; returns the count.
  int64_t CopyFrom(TStream& source, int64_t count);

  template <typename T>
  T ReadValue() {  // little-endian integral value; raises at the end of the stream
    uint8_t bytes[sizeof(T)];
    ReadBuffer(bytes, sizeof(T));
    std::make_unsigned_t<T> v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<decltype(v)>((v << 8) | bytes[i]);
    return static_cast<T>(v);
  }
  template <typename T>
  void WriteValue(T value) {  // little-endian integral value
    uint8_t bytes[sizeof(T)];
    auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    WriteBuffer(bytes, sizeof(T));
  }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

// A stream over a growable memory buffer; the size is what was written or set. Positions are
// held at 0 and at the largest 64-bit value; a read or write whose last byte would lie past
// that value moves nothing.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : FData(std::move(bytes)) {}

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t new_size) override;

  void Clear();
  uint8_t* Memory() { return FData.data(); }
  const std::vector<uint8_t>& Bytes() const { return FData; }
  void LoadFromStream(TStream& source);
  void SaveToStream(TStream& target);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// A file opened by path: read-only (kOpenRead) or created (kCreate, truncating). The stream
// keeps its own position, held like a memory stream's, and reads and writes at it; a position
// past the end reads nothing.
class TFileStream : public TStream {
 public:
  enum Mode { kOpenRead, kOpenReadWrite, kCreate, kCreateExclusive };
  // Raises EStreamError ("Cannot open file \"name\". reason") when the file cannot be opened.
  TFileStream(const std::string& path, Mode mode);
  // Takes over file, already open on path; the stream closes it and starts at position 0.
  TFileStream(const std::string& path, File file) : FFileName(path), FFile(std::move(file)) {}
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t new_size) override;
  // The operating-system descriptor.
  int Handle() const { return FFile.Descriptor(); }
  // The open file itself, for what a stream does not offer (permissions).
  File& OsFile() { return FFile; }
  const std::string& FileName() const { return FFileName; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::string FFileName;
  File FFile;
  int64_t FPosition = 0;  // kept here: the kernel refuses file offsets past its own limit
};

}  // namespace ds

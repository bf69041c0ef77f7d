#pragma once
// DataStreams: the base of the read-only, positioned, 64-bit streams through which every
// drive, disk image, image segment and archive member is read. A read never raises: it
// returns the bytes delivered. A data stream is used by one thread at a time.
//   auto empty = CreateDataStream<TEmptyDataStream>();
//   empty->SetBlockSize(512);  empty->SetSize(10);  empty->SetPosition(4);
//   empty->Read(buffer, 16);                  // 6 zero bytes; position 10
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/core/ClassInfo.h"
#include "foundation/streams/Streams.h"

namespace ds {

// An event with its sender.
using TNotifyEvent = std::function<void(TObject* sender)>;
// An error handler: the message, a file name and a severity.
using TOnProcError =
    std::function<void(const std::string& param1, const std::string& filename, int32_t severity)>;

// The descriptor of a data-stream class: its class reference and its class function
// Contiguous. Build it with MakeDataStreamClassInfo, which takes Contiguous from the class by
// name lookup, so a class that does not declare one inherits its base's.
struct DataStreamClassInfo : ClassInfo {
  bool (*contiguous)() = nullptr;
  bool (*page_cache_allowed)() = nullptr;

  bool Contiguous() const { return contiguous == nullptr || contiguous(); }
  // Whether a reader may put a page cache in front of streams of this class (true unless the
  // class says otherwise: a stream whose source caches and locks on its own).
  bool PageCacheAllowed() const { return page_cache_allowed == nullptr || page_cache_allowed(); }
};

template <typename T>
DataStreamClassInfo MakeDataStreamClassInfo(std::string_view qualified_name, std::string_view name,
                                            const ClassInfo* parent) {
  std::unique_ptr<TObject> (*create)() = nullptr;
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
    create = []() -> std::unique_ptr<TObject> {
      auto stream = std::make_unique<T>();
      stream->Init();
      return stream;
    };
  }
  return DataStreamClassInfo{ClassInfo{qualified_name, name, parent, create}, &T::Contiguous,
                             &T::PageCacheAllowed};
}

// Sends the trace event "DataStreams Error" with the detail msg + " Code: " + code in
// decimal. msg is never a format: it may carry names from outside.
void LogDataStreamError(std::string_view msg, uint32_t code);

// Raises EStreamError unless stm_data holds `bytes` more bytes from its position, so a load
// either takes a whole record or changes nothing. what names the record in the message.
void RequireStreamRecord(TStream& stm_data, int64_t bytes, std::string_view what);

// Makes a stream of class T and runs its Init.
// Streams are made with their constructor, then Init (the steps of their constructor that
// may call virtual operations); CreateDataStream does both. A data stream is used by one
// thread at a time.
template <typename T, typename... Args>
std::unique_ptr<T> CreateDataStream(Args&&... args) {
  auto stream = std::make_unique<T>(std::forward<Args>(args)...);
  stream->Init();
  return stream;
}

// Data streams are read-only, positioned, 64-bit streams with an optional parent data stream
// (a reference, never owned). A read never raises: it returns the bytes delivered (0 on
// failure or outside the data, fewer than asked at the end), and a problem is reported through
// ReportError, the stream's ErrorCode or the fatal-read event. A position before 0 delivers
// nothing; Seek never clamps.
class TDataStream : public TStream {
 public:
  TDataStream() = default;
  // CreateWithParent: position 0, size 0 and the given parent (not owned; may be null).
  explicit TDataStream(TDataStream* a_parent_data) : FParentData(a_parent_data) {}
  TDataStream(const TDataStream&) = delete;
  TDataStream& operator=(const TDataStream&) = delete;

  // The steps of construction that call virtual operations; nothing here.
  virtual void Init() {}

  // Delivers nothing here; descendants read their data.
  int32_t Read(void* buffer, int32_t count) override { return 0; }
  // Data streams are read-only: writes nothing, returns 0.
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  // Beginning sets, current adds, end sets Size + offset. Never clamped: the position may lie
  // before 0 or beyond Size.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return FSize; }
  // Stores the size; nothing else.
  void SetSize(int64_t new_size) override { FSize = new_size; }

  virtual void SetBufferSize(uint32_t value) {}
  virtual uint32_t BufferSize() { return 0; }
  virtual uint32_t BlockSize() { return 1; }
  virtual void SetBlockSize(uint32_t value) {}
  virtual int32_t BadBlockCount() { return 0; }
  // Reports a problem of this stream; here to the trace (LogDataStreamError).
  virtual void ReportError(const std::string& msg, uint32_t code);
  // Class function: whether streams of this class hold their data in one run.
  static bool Contiguous() { return true; }
  // Class function: whether a page cache may be put in front of streams of this class.
  static bool PageCacheAllowed() { return true; }
  // The record: Position i64, Size i64 (little-endian); in a TPLSaveStream the parent then
  // goes through the child-object hooks. Loading raises EStreamError for a record cut short
  // and then changes nothing.
  virtual void LoadFromStream(TStream& stm_data);
  virtual void SaveToStream(TStream& stm_data);
  // Tells the module-wide change-info handler, when one is set, that this stream learnt its
  // size or layout.
  virtual void SetInfo();
  // A position of this stream in the root parent's coordinates.
  virtual int64_t GetRootParentPosition(int64_t a_position);
  // A position of this stream in the parent's coordinates; the identity here.
  virtual int64_t GetParentPosition(int64_t a_position) { return a_position; }
  // 1 when the stream holds data, else 0.
  virtual int32_t RunCount() { return Size() > 0 ? 1 : 0; }
  // The size in which callers should read this stream, in bytes.
  virtual uint32_t RecommendedBufferSize() { return 32768; }
  // Takes a_source's position and size; the parents are assigned alike when both streams
  // have one (the parent references stay).
  virtual void Assign(TDataStream* a_source);

  // Reads up to a_size bytes at the position and moves back; returns the count read.
  int32_t Peek(void* buffer, int32_t a_size);
  bool IsDataContiguous() { return RunCount() < 2; }

  TDataStream* ParentData() const { return FParentData; }
  void SetParentData(TDataStream* value) { FParentData = value; }

  // Replaces the one module-wide change-info handler (shared by all data streams). Meant to be
  // set once, before streams are used.
  static void SetOnChangeInfo(TNotifyEvent value);

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The bytes a read of count at the position may deliver: 0 outside [0, Size).
  int32_t Available(int32_t count) const;

  int64_t FPosition = 0;
  int64_t FSize = 0;
  TDataStream* FParentData = nullptr;  // not owned
};

// A data stream with the fatal-read event, an error code and a test mode in which errors
// reach the OnError handler.
class TErrorDataStream : public TDataStream {
 public:
  using TDataStream::TDataStream;

  // With TestMode on and OnError set: OnError(msg + code in decimal, "", 1). Otherwise
  // nothing; an error data stream does not log to the trace.
  void ReportError(const std::string& msg, uint32_t code) override;
  // Tests the stream's data; returns an error code, 0 (no error) here.
  virtual uint32_t TestStream(const std::string& name) { return 0; }
  // Calls OnDataStreamFatalDriveReadError with this stream when set.
  void FatalReadError();

  const TNotifyEvent& OnDataStreamFatalDriveReadError() const { return FdsOnFatalDriveReadError; }
  void SetOnDataStreamFatalDriveReadError(TNotifyEvent value) {
    FdsOnFatalDriveReadError = std::move(value);
  }
  const TOnProcError& OnError() const { return FOnProcError; }
  void SetOnError(TOnProcError value) { FOnProcError = std::move(value); }
  int32_t ErrorCode() const { return FErrorCode; }
  void SetErrorCode(int32_t value) { FErrorCode = value; }
  bool TestMode() const { return FTestMode; }
  void SetTestMode(bool value) { FTestMode = value; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  TNotifyEvent FdsOnFatalDriveReadError;
  TOnProcError FOnProcError;
  int32_t FErrorCode = 0;
  bool FTestMode = false;
};

// A data stream over another one (the wrapped stream), which it owns or not. Reads go to the
// wrapped stream at this stream's position.
class TWrappedDataStream : public TDataStream {
 public:
  TWrappedDataStream() = default;
  // Create: over a_stream (may be null), owning it when owns_stream. Size is a_stream's Size
  // (0 without one); Init then calls SetInfo when there is a stream.
  TWrappedDataStream(TDataStream* a_stream, bool owns_stream);
  // Over a stream it owns.
  explicit TWrappedDataStream(std::unique_ptr<TDataStream> a_stream);
  // Frees the wrapped stream when it owns it, after clearing the reference.
  ~TWrappedDataStream() override;

  void Init() override;

  // Without a wrapped stream, or at a negative position, 0. Otherwise reads the wrapped
  // stream at this position (leaving the wrapped stream's position where its read ended) and
  // advances by what it delivered.
  int32_t Read(void* buffer, int32_t count) override;
  // The wrapped stream's block size, or 1 without one; the setter passes it on.
  uint32_t BlockSize() override;
  void SetBlockSize(uint32_t value) override;
  // The data stream record, then OwnsBaseStream as one byte (0 or 1), then (in a save stream)
  // the wrapped stream through the child-object hooks. A loaded flag never makes this stream
  // free a stream it was handed without ownership, nor drops one it owns.
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;
  int64_t GetRootParentPosition(int64_t a_position) override;
  int64_t GetParentPosition(int64_t a_position) override { return a_position; }

  TDataStream* WrappedStream() const { return FBaseStream; }
  // Replaces the wrapped stream. When this stream owns its wrapped stream, it frees the one
  // replaced and owns the new one.
  void SetWrappedStream(TDataStream* value);
  bool OwnsBaseStream() const { return FOwnsStream; }
  // The innermost stream class of a chain of wrappers; null without a wrapped stream.
  const ClassInfo* BaseClassType() const;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  TDataStream* FBaseStream = nullptr;         // the wrapped stream
  bool FOwnsStream = false;                   // whether the wrapped stream is (to be) owned
  std::unique_ptr<TDataStream> FOwnedStream;  // holds FBaseStream when this stream owns it
};

// A wrapped stream with the fatal-read event.
class TWrapErrorDataStream : public TWrappedDataStream {
 public:
  using TWrappedDataStream::TWrappedDataStream;

  // Keeps reason as FatalReadReason, then calls OnDataStreamFatalDriveReadError with this
  // stream when set; the handler reads the reason from its sender.
  //   stream.SetOnDataStreamFatalDriveReadError([](TObject* sender) {
  //     Log(static_cast<TWrapErrorDataStream*>(sender)->FatalReadReason());
  //   });
  void FatalReadError(std::string reason = {});
  // Why the last fatal read failed, as the stream knows it; empty when it gave none.
  const std::string& FatalReadReason() const { return FFatalReadReason; }
  const TNotifyEvent& OnDataStreamFatalDriveReadError() const { return FdsOnFatalDriveReadError; }
  void SetOnDataStreamFatalDriveReadError(TNotifyEvent value) {
    FdsOnFatalDriveReadError = std::move(value);
  }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  TNotifyEvent FdsOnFatalDriveReadError;
  std::string FFatalReadReason;  // FatalReadReason
};

// A stream of zeros up to its Size, with a block size of its own.
class TEmptyDataStream : public TErrorDataStream {
 public:
  TEmptyDataStream() = default;

  // Zeros up to Size; nothing at a negative position.
  int32_t Read(void* buffer, int32_t count) override;
  uint32_t BlockSize() override { return FBlockSize; }
  void SetBlockSize(uint32_t value) override { FBlockSize = value; }
  // The data stream record, then BlockSize as unsigned 32-bit.
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  uint32_t FBlockSize = 0;
};

}  // namespace ds

/*
 * Implements the data-stream classes: a base stream that keeps a position, a size and a parent, an
 * error stream that passes errors and fatal reads to handlers, a wrapper that forwards reads to
 * another stream and may own it, and an empty stream that reads zeros. Each record starts with
 * fixed bytes that RequireStreamRecord checks before any field is read. Child objects follow
 * through the TPLSaveStream hooks. Each subclass loads and saves its base's part first and then
 * appends its own fields, so the two orders must stay the same. One module-wide change-info
 * handler, reached through SetInfo, serves every stream.
 */
#include "foundation/datastreams/DataStreams.h"

#include <algorithm>
#include <cstring>

#include "foundation/persistence/ClassFactory.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"

namespace ds {
namespace {

// Record sizes, in bytes.
constexpr int64_t kDataStreamRecordBytes = 16;     // Position i64, Size i64
// 16 bytes of the base record plus the one owns byte.
constexpr int64_t kWrappedStreamRecordBytes = 17;  // plus the owns byte
// 16 bytes of the base record plus the 4-byte BlockSize.
constexpr int64_t kEmptyStreamRecordBytes = 20;    // plus BlockSize u32

// The one module-wide change-info handler; empty until someone sets it.
TNotifyEvent& ChangeInfoHandler() {
  // Function-local static: it is built on first use and shared by every stream in the module.
  static TNotifyEvent handler;
  return handler;
}

}  // namespace

void LogDataStreamError(std::string_view msg, uint32_t code) {
  // The message is an argument of the format, never part of it: it may carry a file name.
  Debugger().SendEvent("DataStreams Error", "%s Code: %u", TraceArgs(msg, code));
}

// ---- TDataStream ----

const DataStreamClassInfo& TDataStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TDataStream>(
      "DataStreams.TDataStream", "TDataStream", &TStream::StaticClass());
  return info;
}

int64_t TDataStream::Seek(int64_t offset, SeekOrigin origin) {
  FPosition = SeekTarget(FPosition, FSize, offset, origin);
  return FPosition;
}

void TDataStream::ReportError(const std::string& msg, uint32_t code) {
  LogDataStreamError(msg, code);
}

void TDataStream::LoadFromStream(TStream& stm_data) {
  // The check runs before anything is assigned, so a short record raises EStreamError and leaves
  // Position and Size as they were.
  RequireStreamRecord(stm_data, kDataStreamRecordBytes, "data stream");
  const auto position = stm_data.ReadValue<int64_t>();
  const auto size = stm_data.ReadValue<int64_t>();
  FPosition = position;
  FSize = size;
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    // Must come after the two 64-bit values, the same order in which SaveToStream writes them.
    save_stream->LoadChildObject(this, TDataStream::StaticClass(), FParentData);
  }
}

void TDataStream::SaveToStream(TStream& stm_data) {
  stm_data.WriteValue<int64_t>(FPosition);
  stm_data.WriteValue<int64_t>(FSize);
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    save_stream->SaveChildObject(this, FParentData);
  }
}

void TDataStream::SetInfo() {
  // With no handler set, nothing happens.
  if (const TNotifyEvent& handler = ChangeInfoHandler()) handler(this);
}

void TDataStream::SetOnChangeInfo(TNotifyEvent value) { ChangeInfoHandler() = std::move(value); }

int64_t TDataStream::GetRootParentPosition(int64_t a_position) {
  return FParentData != nullptr ? FParentData->GetRootParentPosition(a_position) : a_position;
}

void TDataStream::Assign(TDataStream* a_source) {
  if (a_source == nullptr) return;
  FPosition = a_source->FPosition;
  FSize = a_source->FSize;
  // Only the parents' state is copied, and only when both streams have a parent; the parent
  // pointer itself is never changed.
  if (FParentData != nullptr && a_source->FParentData != nullptr) {
    FParentData->Assign(a_source->FParentData);
  }
}

int32_t TDataStream::Peek(void* buffer, int32_t a_size) {
  const int64_t position = Position();
  const int32_t n = Read(buffer, a_size);
  // Read advanced the position by n; seeking back makes Peek leave the stream where it was.
  // Example: at 40, a Peek of 8 reads bytes 40 to 47 and ends at 40 again.
  Seek(position, SeekOrigin::kBeginning);
  return n;
}

void RequireStreamRecord(TStream& stm_data, int64_t bytes, std::string_view what) {
  // When Position is past Size, left is negative, so any positive byte count raises.
  const int64_t left = stm_data.Size() - stm_data.Position();
  if (left < bytes) {
    throw EStreamError(fmt::format(
        "{} record of {} bytes runs past the end of the stream ({} left)", what, bytes, left));
  }
}

int32_t TDataStream::Available(int32_t count) const {
  // Example: with Size 10 and Position 8, a count of 5 gives 2, and Position 10 gives 0.
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  return static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
}

// ---- TErrorDataStream ----

const DataStreamClassInfo& TErrorDataStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TErrorDataStream>(
      "DataStreams.TErrorDataStream", "TErrorDataStream", &TDataStream::StaticClass());
  return info;
}

void TErrorDataStream::ReportError(const std::string& msg, uint32_t code) {
  // Reports only in test mode and when a handler is set; the code's digits follow the message
  // directly, so "bad read" with code 7 becomes "bad read7".
  if (FTestMode && FOnProcError) FOnProcError(msg + std::to_string(code), std::string(), 1);
}

void TErrorDataStream::FatalReadError() {
  if (FdsOnFatalDriveReadError) FdsOnFatalDriveReadError(this);
}

// ---- TWrappedDataStream ----

const DataStreamClassInfo& TWrappedDataStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TWrappedDataStream>(
      "DataStreams.TWrappedDataStream", "TWrappedDataStream", &TDataStream::StaticClass());
  return info;
}

TWrappedDataStream::TWrappedDataStream(TDataStream* a_stream, bool owns_stream)
    : FBaseStream(a_stream), FOwnsStream(owns_stream) {
  // FBaseStream always holds the raw pointer; FOwnedStream holds it as well only when the wrapper
  // owns it, and it frees the stream.
  if (owns_stream) FOwnedStream.reset(a_stream);
  if (a_stream != nullptr) FSize = a_stream->Size();
}

TWrappedDataStream::TWrappedDataStream(std::unique_ptr<TDataStream> a_stream)
    : TWrappedDataStream(a_stream.get(), true) {
  // The delegated constructor already stored the pointer in FOwnedStream; releasing it here keeps
  // the stream from being freed twice.
  static_cast<void>(a_stream.release());  // now held by FOwnedStream
}

TWrappedDataStream::~TWrappedDataStream() {
  FBaseStream = nullptr;
  FOwnedStream.reset();
}

void TWrappedDataStream::Init() {
  if (FBaseStream != nullptr) SetInfo();
}

int32_t TWrappedDataStream::Read(void* buffer, int32_t count) {
  if (FBaseStream == nullptr || count <= 0 || FPosition < 0) return 0;
  // The wrapper keeps its own position and seeks the wrapped stream before each read, since other
  // users may have moved that stream.
  FBaseStream->Seek(FPosition, SeekOrigin::kBeginning);
  const int32_t n = FBaseStream->Read(buffer, count);
  // A failed or empty read leaves the wrapper's position unchanged.
  if (n <= 0) return 0;
  FPosition += n;
  return n;
}

uint32_t TWrappedDataStream::BlockSize() {
  return FBaseStream != nullptr ? FBaseStream->BlockSize() : 1;
}

void TWrappedDataStream::SetBlockSize(uint32_t value) {
  if (FBaseStream != nullptr) FBaseStream->SetBlockSize(value);
}

void TWrappedDataStream::LoadFromStream(TStream& stm_data) {
  RequireStreamRecord(stm_data, kWrappedStreamRecordBytes, "wrapped data stream");
  TDataStream::LoadFromStream(stm_data);
  const bool owns = stm_data.ReadValue<uint8_t>() != 0;
  TDataStream* loaded = FBaseStream;
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    save_stream->LoadChildObject(this, TDataStream::StaticClass(), loaded);
  }
  // The loaded stream is compared with the present one to decide whether the record's owns flag
  // may take effect.
  if (loaded != FBaseStream) {
    // A stream loaded in place of the wrapped one is owned as the record says.
    FBaseStream = loaded;
    FOwnsStream = owns;
    FOwnedStream.reset(owns ? loaded : nullptr);
  } else if (FBaseStream == nullptr) {
    FOwnsStream = owns;  // applies to the stream this one is given later
  }
  // Otherwise the record's flag cannot change who frees the present stream: the wrapper keeps
  // owning it exactly when it did before.
}

void TWrappedDataStream::SaveToStream(TStream& stm_data) {
  TDataStream::SaveToStream(stm_data);
  stm_data.WriteValue<uint8_t>(FOwnsStream ? 1 : 0);
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    save_stream->SaveChildObject(this, FBaseStream);
  }
}

int64_t TWrappedDataStream::GetRootParentPosition(int64_t a_position) {
  return FBaseStream != nullptr ? FBaseStream->GetRootParentPosition(a_position) : a_position;
}

void TWrappedDataStream::SetWrappedStream(TDataStream* value) {
  if (value == FBaseStream) return;
  FBaseStream = value;
  // When the wrapper owns its stream, the reset frees the previous one and takes ownership of
  // value, or of nothing if value is null; a wrapper that does not own frees nothing.
  if (FOwnsStream) FOwnedStream.reset(value);
}

const ClassInfo* TWrappedDataStream::BaseClassType() const {
  if (FBaseStream == nullptr) return nullptr;
  // Nested wrappers are unwrapped recursively, so the result is the class of the innermost real
  // stream.
  if (const auto* wrapper = dynamic_cast<const TWrappedDataStream*>(FBaseStream)) {
    return wrapper->BaseClassType();
  }
  return &FBaseStream->ClassType();
}

// ---- TWrapErrorDataStream ----

const DataStreamClassInfo& TWrapErrorDataStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TWrapErrorDataStream>(
      "DataStreams.TWrapErrorDataStream", "TWrapErrorDataStream",
      &TWrappedDataStream::StaticClass());
  return info;
}

void TWrapErrorDataStream::FatalReadError(std::string reason) {
  // The reason is stored before the handler runs, so the handler can read it.
  FFatalReadReason = std::move(reason);
  if (FdsOnFatalDriveReadError) FdsOnFatalDriveReadError(this);
}

// ---- TEmptyDataStream ----

const DataStreamClassInfo& TEmptyDataStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TEmptyDataStream>(
      "DataStreams.TEmptyDataStream", "TEmptyDataStream", &TErrorDataStream::StaticClass());
  return info;
}

int32_t TEmptyDataStream::Read(void* buffer, int32_t count) {
  const int32_t n = Available(count);
  if (n <= 0) return 0;
  // Available limits n to what remains before Size, so the zeros never run past the stream's end.
  std::memset(buffer, 0, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

void TEmptyDataStream::LoadFromStream(TStream& stm_data) {
  RequireStreamRecord(stm_data, kEmptyStreamRecordBytes, "empty data stream");
  TErrorDataStream::LoadFromStream(stm_data);
  // BlockSize comes after the base fields, the same order in which SaveToStream writes it.
  FBlockSize = stm_data.ReadValue<uint32_t>();
}

void TEmptyDataStream::SaveToStream(TStream& stm_data) {
  TErrorDataStream::SaveToStream(stm_data);
  stm_data.WriteValue<uint32_t>(FBlockSize);
}

}  // namespace ds

#pragma once
// GenericStream: a data stream over any stream, or over a file it opens itself and owns; the
// file drive entries read their files through it. One thread at a time.
//   TGenericStream over_memory(&memory, false);         // reads memory at memory's position
//   TGenericStream over_file("/cases/disk.raw");         // raises EStreamError when unopenable
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/datastreams/DataStreams.h"
#include "foundation/streams/Streams.h"

namespace ds {

// Decides whether a loaded generic stream may open the named file again (the name as saved).
using TAllowReopenEvent = std::function<bool(const std::string& file_name)>;

// The position is the inner stream's own; the data-stream position field is not used. Size is
// the inner stream's size (0 without one).
//
// The saved record names the file a stream opened itself. Loading opens that file again only
// with the loader's consent: set OnAllowReopen before LoadFromStream. Without it, or when it
// says no, LoadFromStream raises EStreamError and opens nothing, so a record from elsewhere
// cannot make the program open a path of its choosing. Only regular files are opened, without
// blocking on the open.
class TGenericStream : public TDataStream {
 public:
  // No inner stream; for the class factory and for loading.
  TGenericStream() = default;
  // Over a_stream (may be null), owning it when a_owns_stream; FileName is empty.
  TGenericStream(TStream* a_stream, bool a_owns_stream);
  // Over a stream it owns.
  explicit TGenericStream(std::unique_ptr<TStream> a_stream);
  // Opens a_file_name for reading and owns it; FileName is a_file_name. Raises EStreamError
  // ("Cannot open file \"name\". reason") when it cannot be opened or is not a regular file.
  explicit TGenericStream(const std::string& a_file_name);
  // Frees the inner stream when it owns it, after clearing the reference.
  ~TGenericStream() override;

  // The inner stream's Read, or 0 without one.
  int32_t Read(void* buffer, int32_t count) override;
  // The inner stream's Seek, or 0 without one.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  // The inner stream's size, or 0 without one.
  int64_t GetSize() override;
  // Passes on to the inner stream when it is a data stream; otherwise nothing.
  void SetInfo() override;
  // The data-stream Assign. From a generic stream, FileName is copied too and, when that name is
  // empty, this stream reads a_source's inner stream as well, without owning it. Then SetInfo.
  void Assign(TDataStream* a_source) override;
  // The data-stream record, OwnsStream as one byte (0 or 1), then FileName as a string field.
  void SaveToStream(TStream& stm_data) override;
  // Reads that record. When it says the stream owned a named file, the file is opened again
  // (with OnAllowReopen's consent) and becomes the owned inner stream; raises EStreamError when
  // the consent is missing or the file cannot be opened, Exception "Stream Data Invalid" when
  // the name is cut off by the end of the stream. Otherwise the inner stream and its ownership
  // stay as they are.
  void LoadFromStream(TStream& stm_data) override;

  TStream* Stream() const { return FStream; }
  // Replaces the inner stream (may be null); Size follows it. When this stream owns its inner
  // stream, it frees the one replaced and owns value.
  void SetStream(TStream* value);
  bool OwnsStream() const { return FOwnsStream; }
  const std::string& FileName() const { return FFilename; }
  void SetOnAllowReopen(TAllowReopenEvent value) { FOnAllowReopen = std::move(value); }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  TStream* FStream = nullptr;             // the inner stream
  bool FOwnsStream = false;               // whether the inner stream is (to be) owned
  std::string FFilename;                  // the file this stream opened itself; else empty
  std::unique_ptr<TStream> FOwnedStream;  // holds FStream when this stream owns it
  TAllowReopenEvent FOnAllowReopen;       // consent to open a loaded file name; none: refuse
};

}  // namespace ds

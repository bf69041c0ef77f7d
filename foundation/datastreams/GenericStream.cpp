#include "foundation/datastreams/GenericStream.h"

#include <cstring>
#include <optional>
#include <utility>

#include "foundation/datastreams/DataReader.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/text/Format.h"
#include "platform/Files.h"

namespace ds {
namespace {

// Opens a regular file for reading. The open never blocks (a FIFO named here would otherwise
// wait for a writer); device nodes, FIFOs and folders are refused.
std::unique_ptr<TFileStream> OpenRegularFile(const std::string& file_name) {
  int error = 0;
  File file = File::OpenReadOnly(file_name, &error);
  if (!file.valid()) {
    throw EStreamError(fmt::format("Cannot open file \"{}\". {}", file_name, std::strerror(error)));
  }
  const std::optional<FileStatus> status = file.Status();
  if (!status || status->kind != FileKind::kRegular) {
    throw EStreamError(fmt::format("Cannot open file \"{}\". Not a regular file", file_name));
  }
  return std::make_unique<TFileStream>(file_name, std::move(file));
}

}  // namespace

const DataStreamClassInfo& TGenericStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TGenericStream>(
      "GenericStream.TGenericStream", "TGenericStream", &TDataStream::StaticClass());
  return info;
}

TGenericStream::TGenericStream(TStream* a_stream, bool a_owns_stream) : FOwnsStream(a_owns_stream) {
  SetStream(a_stream);
}

TGenericStream::TGenericStream(std::unique_ptr<TStream> a_stream)
    : TGenericStream(a_stream.get(), true) {
  static_cast<void>(a_stream.release());  // now held by FOwnedStream
}

TGenericStream::TGenericStream(const std::string& a_file_name)
    : TGenericStream(OpenRegularFile(a_file_name)) {
  FFilename = a_file_name;
}

TGenericStream::~TGenericStream() {
  FStream = nullptr;
  FOwnedStream.reset();
}

void TGenericStream::SetStream(TStream* value) {
  if (value != FStream) {
    FStream = value;
    if (FOwnsStream) FOwnedStream.reset(value);
  }
  FSize = value != nullptr ? value->Size() : 0;
}

int32_t TGenericStream::Read(void* buffer, int32_t count) {
  return FStream != nullptr ? FStream->Read(buffer, count) : 0;
}

int64_t TGenericStream::Seek(int64_t offset, SeekOrigin origin) {
  return FStream != nullptr ? FStream->Seek(offset, origin) : 0;
}

int64_t TGenericStream::GetSize() { return FStream != nullptr ? FStream->Size() : 0; }

void TGenericStream::SetInfo() {
  if (auto* data = dynamic_cast<TDataStream*>(FStream)) data->SetInfo();
}

void TGenericStream::Assign(TDataStream* a_source) {
  TDataStream::Assign(a_source);
  if (auto* source = dynamic_cast<TGenericStream*>(a_source); source != nullptr && source != this) {
    FFilename = source->FFilename;
    if (FFilename.empty() && source->FStream != FStream) {
      // Shared, never owned: free an owned stream first, then take the source's.
      FStream = nullptr;
      FOwnedStream.reset();
      FOwnsStream = false;
      SetStream(source->FStream);
    }
  }
  SetInfo();
}

void TGenericStream::SaveToStream(TStream& stm_data) {
  TDataStream::SaveToStream(stm_data);
  stm_data.WriteValue<uint8_t>(FOwnsStream ? 1 : 0);
  WriteSaveStreamString(stm_data, FFilename);
  // The inner data stream's own record is not written: no loader reads it, and bytes left
  // unread would shift every field that follows in the enclosing record.
}

void TGenericStream::LoadFromStream(TStream& stm_data) {
  TDataStream::LoadFromStream(stm_data);
  const bool owns = stm_data.ReadValue<uint8_t>() != 0;
  std::string file_name = ReadStoredSaveStreamString(stm_data);
  if (owns && !file_name.empty()) {
    if (!FOnAllowReopen || !FOnAllowReopen(file_name)) {
      throw EStreamError(fmt::format(
          "Cannot open file \"{}\". Opening a file named by a loaded stream was not allowed",
          file_name));
    }
    FOwnedStream = OpenRegularFile(file_name);
    FOwnsStream = true;
    FStream = FOwnedStream.get();
    FSize = FStream->Size();
    FFilename = std::move(file_name);
    return;
  }
  FFilename = std::move(file_name);
  // A loaded flag never makes this stream free a stream it was handed, nor drop one it owns.
  if (FStream == nullptr) FOwnsStream = owns;
}

}  // namespace ds

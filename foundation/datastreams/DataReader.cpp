#include "foundation/datastreams/DataReader.h"

#include <algorithm>
#include <vector>

#include "foundation/datastreams/DataInformation.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/StreamStrings.h"

namespace ds {
namespace {

// The piece in which SaveToFile copies a reader.
constexpr int32_t kSaveToFileBufferSize = 1048576;
// Strings in a save stream are UTF-8 above this format number, UTF-16LE up to it.
constexpr uint32_t kLastUtf16StringFormat = 37;

// Whether string fields in stream are UTF-8. Writers and readers follow one rule, so a record
// written into a save stream of any version reads back.
bool StringsAreUtf8(const TStream& stream) {
  const auto* save_stream = dynamic_cast<const TPLSaveStream*>(&stream);
  return save_stream != nullptr && FormatNumber(save_stream->Version()) > kLastUtf16StringFormat;
}

}  // namespace

// ---- TDataReader ----

const DataReaderClassInfo& TDataReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TDataReader>(
      "DataReader.TDataReader", "TDataReader", &TStream::StaticClass());
  return info;
}

const DataReaderClassInfo& TManagedDataReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TManagedDataReader>(
      "DataReader.TManagedDataReader", "TManagedDataReader", &TDataReader::StaticClass());
  return info;
}

std::unique_ptr<TDataReader> TDataReader::Create(const DataReaderClassInfo& a_class,
                                                 TStream* parent) {
  std::unique_ptr<TDataReader> reader = CreateInstanceOf<TDataReader>(a_class);
  if (!reader) return nullptr;
  reader->Init();
  reader->FParent = parent;
  return reader;
}

int64_t TDataReader::Seek(int64_t offset, SeekOrigin origin) {
  FPosition = SeekTarget(FPosition, FSize, offset, origin);
  return FPosition;
}

void TDataReader::SetDataInfo(TDataInfo* value) {
  if (value == FDataInfo) return;
  FDataInfo = value;
  SetSize(value != nullptr ? value->DataSize() : 0);
  FPosition = 0;
}

TDataReader* TDataReader::RootReader() {
  TDataReader* reader = this;
  while (auto* parent = dynamic_cast<TDataReader*>(reader->FParent)) reader = parent;
  return reader;
}

void TDataReader::SaveToFile(const std::string& file_name) {
  const int64_t position = FPosition;
  // The position is restored on every way out, so a failed copy leaves the reader as it was.
  struct RestorePosition {
    TDataReader* reader;
    int64_t position;
    ~RestorePosition() { reader->Seek(position, SeekOrigin::kBeginning); }
  } restore{this, position};

  TFileStream file(file_name, TFileStream::kCreate);
  Seek(0, SeekOrigin::kBeginning);
  std::vector<uint8_t> buffer(
      static_cast<size_t>(std::clamp<int64_t>(GetSize(), 1, kSaveToFileBufferSize)));
  int64_t left = GetSize();
  while (left > 0) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(left, kSaveToFileBufferSize));
    const int32_t got = Read(buffer.data(), want);
    if (got <= 0) break;  // the reader ends early: the file holds what it delivered
    file.WriteBuffer(buffer.data(), got);
    left -= got;
  }
}

// ---- String fields ----

void WriteSaveStreamString(TStream& stream, std::string_view text) {
  WriteStringToStream(stream, text, StringsAreUtf8(stream));
}

std::string ReadSaveStreamString(TStream& stream) {
  return ReadStringFromStream(stream, StringsAreUtf8(stream));
}

std::string ReadSaveStreamUTF8String(TStream& stream) { return ReadUTF8StringFromStream(stream); }

std::string ReadStoredSaveStreamString(TStream& stream) {
  return ReadStoredStringFromStream(stream, StringsAreUtf8(stream));
}

}  // namespace ds

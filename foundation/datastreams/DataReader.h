#pragma once
// DataReader: the read-only stream that a data info creates over its bytes, and the string
// fields every persistent framework object writes into its saved record. A reader is used by
// one thread at a time; freeing it frees neither its info nor its parent (neither is owned).
//   auto reader = TDataReader::Create(TMyReader::StaticClass(), parent);
//   reader->SetDataInfo(info);          // Size becomes info->DataSize(), Position 0
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/core/ClassInfo.h"
#include "foundation/streams/Streams.h"

namespace ds {

class TDataInfo;
class TDataReader;

// The kind of display reader a data info is asked for.
enum TdrcType : uint8_t { drcRAW, drcText, drcHTML, drcJSON, drcHEXString };

// The descriptor of a reader class: its class reference and its class function IsStable.
// Build it with MakeDataReaderClassInfo, which takes IsStable from the class by name lookup,
// so a class that does not declare one inherits its base's.
struct DataReaderClassInfo : ClassInfo {
  bool (*is_stable)() = nullptr;

  bool IsStable() const { return is_stable != nullptr && is_stable(); }
};

template <typename T>
DataReaderClassInfo MakeDataReaderClassInfo(std::string_view qualified_name, std::string_view name,
                                            const ClassInfo* parent) {
  std::unique_ptr<TObject> (*create)() = nullptr;
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
    create = []() -> std::unique_ptr<TObject> { return std::make_unique<T>(); };
  }
  return DataReaderClassInfo{ClassInfo{qualified_name, name, parent, create}, &T::IsStable};
}

// A stream over the data a data info describes. The base reads nothing and writes nothing;
// descendants read from Parent() within the info's data.
class TDataReader : public TStream {
 public:
  TDataReader() = default;

  // Makes a reader of a_class (a TDataReader class): constructs it, runs its Init (the body of
  // its virtual constructor) and stores parent. Null when a_class is abstract or no reader.
  static std::unique_ptr<TDataReader> Create(const DataReaderClassInfo& a_class, TStream* parent);

  // Reads nothing here; returns 0.
  int32_t Read(void* buffer, int32_t count) override { return 0; }
  // Readers are read-only: writes nothing, returns 0.
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  // Beginning sets, current adds, end sets Size + offset; never clamped.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return FSize; }
  // Stores the size; nothing else.
  void SetSize(int64_t new_size) override { FSize = new_size; }

  TDataInfo* DataInfo() const { return FDataInfo; }
  // Binds the reader to value: for another info than the current one, Size becomes its
  // DataSize (0 for null, through SetSize) and the position 0; the same info changes nothing.
  virtual void SetDataInfo(TDataInfo* value);
  // The body of the virtual constructor; nothing in the base.
  virtual void Init() {}
  // A hook for descendants that prepare their reading; nothing in the base.
  virtual void SetupReader() {}
  // Copies the whole reader, from position 0, into a new file (an existing one is replaced)
  // in 1 MiB pieces; the position is the same afterwards, also when the copy raises. Raises
  // EStreamError when the file cannot be created or written.
  virtual void SaveToFile(const std::string& file_name);
  // Class function: whether a reader of this class gives the same bytes on every read.
  static bool IsStable() { return false; }

  TStream* Parent() const { return FParent; }
  // The outermost reader: follows Parent while it is a TDataReader.
  TDataReader* RootReader();

  uint32_t Options() const { return FOptions; }
  void SetOptions(uint32_t value) { FOptions = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string value) { FPassword = std::move(value); }

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  TDataInfo* FDataInfo = nullptr;  // the info read; not owned
  TStream* FParent = nullptr;      // the stream read from; not owned
  uint32_t FOptions = 0;           // option bits for descendants
  std::string FPassword;           // the password an encrypted parent info carries
  int64_t FPosition = 0;
  int64_t FSize = 0;
};

// Marks readers that manage their own data (compressed and archive member readers).
class TManagedDataReader : public TDataReader {
 public:
  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }
};

// String fields: a signed 32-bit little-endian byte count, then the bytes. Inside a
// TPLSaveStream of format above 37 they are UTF-8, in any other stream UTF-16LE. A count that
// is not positive or exceeds what the stream still holds reads as an empty string and consumes
// the count only.
//
// Writes text as a string field: UTF-8 into a TPLSaveStream of format above 37, UTF-16LE into
// any other stream (count = twice the UTF-16 units). An empty text is the count 0 alone.
void WriteSaveStreamString(TStream& stream, std::string_view text);
// Reads a string field written by WriteSaveStreamString into the same kind of stream.
std::string ReadSaveStreamString(TStream& stream);
// Reads a string field as its UTF-8 bytes, whatever the stream.
std::string ReadSaveStreamUTF8String(TStream& stream);
// As ReadSaveStreamString, for stored records whose fields go on after the string: a count
// cut off or running past the end of the stream raises Exception "Stream Data Invalid".
std::string ReadStoredSaveStreamString(TStream& stream);

}  // namespace ds

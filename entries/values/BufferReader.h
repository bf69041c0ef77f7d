#pragma once
// BufferReader: TAnyBuffer, the typed value cell of metadata and search records: one value of
// one of 25 kinds, owned storage, 14 packed bytes. Move-only; Assign copies explicitly. A cell
// has no lock: its holder guards it.
//   TAnyBuffer cell = TAnyBuffer::New("abc");   // text: code 4, FSize 8
//   cell.SetValue(uint32_t{4294967295});
//   cell.AsInt64()                               // -1: a 4-byte storage reads sign-extended
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entries/base/BaseEntry.h"
#include "foundation/core/ClassInfo.h"
#include "foundation/system/Utils.h"
#include "foundation/system/Variant.h"

namespace ds {

//   code kind                          storage (FSize)
//    0   int32                         4
//    1   Boolean (0 or 1)              1
//    3   extended (10-byte float)      10
//    4   text (UTF-16 units + 0 unit)  2 x length + 2
//    5   raw block reference           0: PMem is the reference
//    7   object reference              0: PMem is the object
//    8   class reference               0: PMem is the class descriptor
//   11   ANSI text (bytes + 0 byte)    length + 1
//   13   Variant                       16: the Variant itself
//   16   int64                         8
//   17   UTF-8 text (bytes + 0 byte)   byte length + 1
//   18   date-time (TDateTime)         8
//   19   bytes                         their length
//   20   uint32    21 uint16    22 uint8                     4, 2, 1
//   23   single    24 double    25 date    26 time           4, 8, 8, 8
//   27   TPLDateTime               28 uint64                 8, 8
//   40   int32 array               41 single array           4 x element count
//  254   error number (int32)          4
//
// The kind codes of a cell (BufferType). Codes not listed are never produced; readers treat
// them like any code without an entry of its own.
enum TAnyBufferType : uint8_t {
  abtInteger = 0,
  abtBoolean = 1,
  abtExtended = 3,
  abtString = 4,
  abtPointer = 5,
  abtObject = 7,
  abtClass = 8,
  abtAnsiString = 11,
  abtVariant = 13,
  abtInt64 = 16,
  abtUTF8String = 17,
  abtDateTime = 18,
  abtBytes = 19,
  abtCardinal = 20,
  abtWord = 21,
  abtByte = 22,
  abtSingle = 23,
  abtDouble = 24,
  abtDate = 25,
  abtTime = 26,
  abtPLDateTime = 27,
  abtUInt64 = 28,
  abtIntegerArray = 40,
  abtSingleArray = 41,
  abtError = 254,
};

using TBytes = std::vector<uint8_t>;
using TIntegerArray = std::vector<int32_t>;
using TSingleArray = std::vector<float>;

// Text in the system ANSI code page (Windows-1252), byte for byte (code 11).
struct AnsiText {
  std::string bytes;
  bool operator==(const AnsiText&) const = default;
};
// UTF-8 text kept as UTF-8 (code 17); plain text (std::string) is stored as UTF-16 (code 4).
struct Utf8Text {
  std::string text;
  bool operator==(const Utf8Text&) const = default;
};
// A date (code 25), a time of day (code 26) and a date-time (code 18): TDateTime values that
// the cell keeps apart from a plain double (code 24).
struct DateValue {
  TDateTime value = 0;
};
struct TimeValue {
  TDateTime value = 0;
};
struct DateTimeValue {
  TDateTime value = 0;
};

// A new cell is an empty byte string: code 19, no storage. Each store first releases what the
// cell held (owned storage resized or freed, an owned object destroyed, a held Variant
// destroyed), then writes its kind. The cell owns its storage and releases it when destroyed;
// it cannot be copied by accident (it is move-only: a moved-from cell is empty), and Assign
// copies a value explicitly: storage bytes, or a deep copy of a Variant, never a reference.
// Every raw reader reads at most FSize bytes and takes missing bytes as 0, so reading a wider
// kind than the cell holds gives a defined value, never bytes beyond the storage. Pointers
// (code 5) are never freed by the cell, whatever OwnsBuffer says: the flag is only carried.
// An object has at most one owning cell.
//
// The four fields are public for the modules that inspect a cell (the metadata list, search
// records); only the cell's own operations write them. A cell has no lock: its holder guards it.
class [[gnu::packed]] TAnyBuffer {
 public:
  uint32_t FSize = 0;             // bytes of storage the cell allocated; 0 for references
  uint8_t BufferType = abtBytes;  // a TAnyBufferType
  bool OwnsBuffer = false;        // the cell owns what PMem points to
  void* PMem = nullptr;           // the storage, or the reference of codes 5, 7 and 8

  TAnyBuffer() = default;  // the empty cell
  ~TAnyBuffer() { SetBufferSize(0); }
  TAnyBuffer(TAnyBuffer&& other) noexcept;
  TAnyBuffer& operator=(TAnyBuffer&& other) noexcept;
  TAnyBuffer(const TAnyBuffer&) = delete;
  TAnyBuffer& operator=(const TAnyBuffer&) = delete;

  // The empty cell, or a cell holding value (SetValue's arguments).
  static TAnyBuffer New() { return TAnyBuffer(); }
  template <typename... Args>
  static TAnyBuffer New(Args&&... args) {
    TAnyBuffer cell;
    cell.SetValue(std::forward<Args>(args)...);
    return cell;
  }

  // Stores.
  void SetValue(int32_t value);          // 0
  void SetValue(bool value);             // 1
  void SetValue(long double value);      // 3, packed to 10 bytes
  void SetValue(std::string_view text);  // 4
  void SetValue(const std::string& text) { SetValue(std::string_view(text)); }
  void SetValue(const char* text) { SetValue(std::string_view(text)); }
  void SetValue(void* value, bool owns_mem);        // 5; the block is never freed by the cell
  void SetValue(TObject* value, bool owns_object);  // 7; an owned object dies with the value
  void SetValue(const ClassInfo* value);            // 8
  void SetValue(const AnsiText& value);             // 11
  void SetValue(const Variant& value);              // 13, a deep copy
  void SetValue(int64_t value);                     // 16
  void SetValue(const Utf8Text& value);             // 17
  void SetValue(DateTimeValue value);               // 18
  void SetValue(std::span<const uint8_t> value);    // 19; empty: no storage
  void SetValue(uint32_t value);                    // 20
  void SetValue(uint16_t value);                    // 21
  void SetValue(uint8_t value);                     // 22
  void SetValue(float value);                       // 23
  void SetValue(double value);                      // 24
  void SetValue(DateValue value);                   // 25
  void SetValue(TimeValue value);                   // 26
  void SetValue(TPLDateTime value);                 // 27, the 8 bytes as they are
  void SetValue(uint64_t value);                    // 28
  void SetValue(std::span<const int32_t> value);    // 40
  void SetValue(std::span<const float> value);      // 41

  // Error number: code 254.
  void SetErrorValue(int32_t value);
  bool IsError() const { return BufferType == abtError; }
  // The error number when IsError, else 0.
  int32_t GetErrorValue() const { return IsError() ? AsInteger() : 0; }

  // Resets the storage to value's size and copies value's code and storage bytes; a Variant
  // is copied deeply. A reference (codes 5, 7, 8) has no bytes: the copy carries the code
  // without a reference, and value keeps its object.
  void Assign(const TAnyBuffer& value);

  // Raw readers: the first bytes of the storage as the kind read, at most FSize of them
  // (missing bytes are 0).
  bool AsBoolean() const;  // first byte non-zero
  uint8_t AsByte() const;
  uint16_t AsWord() const;
  uint32_t AsCardinal() const;
  int32_t AsInteger() const;
  // Code 0 or a 4-byte storage: the 4 bytes sign-extended; otherwise the first 8 bytes.
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  float AsSingle() const;
  double AsDouble() const;
  TDateTime AsDate() const { return AsDouble(); }
  TDateTime AsTime() const { return AsDouble(); }
  TDateTime AsDateTime() const { return AsDouble(); }
  long double AsReal() const;  // the first 10 bytes as an extended float
  TPLDateTime AsUTCFileTime() const;
  TObject* AsObject() const { return static_cast<TObject*>(PMem); }
  const ClassInfo* AsClass() const { return static_cast<const ClassInfo*>(PMem); }
  // A copy of the FSize storage bytes, whatever the code.
  TBytes AsBytes() const;
  // FSize / 4 elements copied from the storage.
  TIntegerArray AsIntegerArray() const;
  TSingleArray AsSingleArray() const;
  // A copy of the held Variant; the empty Variant when the cell holds none (code other than
  // 13).
  Variant AsVariant() const;
  // The first UTF-16 unit / the first byte; 0 without storage.
  char16_t AsChar() const;
  char AsAnsiChar() const;

  // Two upper-case hexadecimal digits per storage byte, terminators included.
  std::string AsHex() const;
  // The value as text (empty for a cell without storage or reference, and whenever formatting
  // fails):
  //   0, 16, 20, 21, 22, 28, 254  decimal          1  "-1" or "0"
  //   3, 23, 24   general float, 15 digits         4, 17  the text   11  the ANSI text
  //   5   the pointer in upper-case hex ("ABCDEF") 7  the object's class name  8  the class name
  //   18  short date, blank, long time   25 short date   26 long time
  //   19  AsHex   13 the Variant's text   27 the stamp's date-time (bias added)
  //   40, 41  the elements, blank-separated
  std::string AsString() const;
  // Codes 11 and 17: the stored bytes up to the first zero, unconverted. Other codes:
  // AsString in the ANSI code page (characters it lacks become "?").
  std::string AsAnsiString() const;
  // Code 17: the stored bytes without the terminator. Other codes: AsString.
  std::string AsUTF8String() const;

  // Resets the storage to size bytes: an owned object or held Variant is released first; own
  // storage is freed (0), resized keeping its first bytes, or kept (same size); otherwise a
  // new block is made. New bytes are zero. Returns size > 0. The code is kept, except that a
  // cell whose Variant was released reads as bytes (code 19).
  bool SetBufferSize(uint32_t size);
  // The value's length without a text terminator: 0 without storage; FSize - 1 for codes 4,
  // 11 and 17 (for code 4 that is one byte less, not one unit: search records compare by it);
  // FSize otherwise.
  uint32_t DataLength() const;

 private:
  bool HasStorage() const { return FSize > 0 && PMem != nullptr; }
  // Copies min(width, FSize) storage bytes to out and zeroes the rest.
  void ReadRaw(void* out, size_t width) const;
  // The first sizeof(T) storage bytes as a T, as ReadRaw gives them.
  template <typename T>
  T ReadAs() const {
    T v;
    ReadRaw(&v, sizeof v);
    return v;
  }
  void StoreBytes(uint8_t code, const void* bytes, size_t size);
};
static_assert(sizeof(TAnyBuffer) == 14);

using PAnyBuffer = TAnyBuffer*;

}  // namespace ds

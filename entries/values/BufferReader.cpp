/*
 * Implements the value cell. Every store first sizes the storage through SetBufferSize, which
 * releases what the cell held, then writes the kind code and the bytes. Every raw reader goes
 * through ReadRaw. References (pointer, object, class) keep FSize 0 and live only in PMem.
 * AsString picks a format by kind code and turns any exception into the empty text.
 */
#include "entries/values/BufferReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "foundation/system/ExtendedFloat.h"
#include "foundation/text/AnsiCodePage.h"
#include "foundation/text/FormatSettings.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

// SetValue for a Variant allocates sizeof(Variant) bytes, and every check of code 13 compares
// FSize with that size, so it must stay the 16 of the kind table.
static_assert(sizeof(Variant) == 16, "a Variant fills the 16 bytes of a variant cell");

uint32_t CheckedStorageSize(size_t size) {
  // FSize is 32-bit, so a larger size raises instead of wrapping. Example: a text of 2^31 UTF-16
  // units needs 2^32 + 2 bytes.
  if (size > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("value too large for a value cell");
  }
  return static_cast<uint32_t>(size);
}

void* Allocate(size_t size) {
  // calloc zeroes the block, which is how new storage reads as zero bytes; a failed allocation
  // raises bad_alloc.
  void* block = std::calloc(size, 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// The bytes before the first zero, within size.
std::string_view BytesBeforeZero(const void* bytes, size_t size) {
  const void* zero = std::memchr(bytes, 0, size);
  // With no zero within size, the whole range counts: bytes "ab", 0, "c" give 2; four non-zero
  // bytes give 4.
  const size_t n =
      zero != nullptr
          ? static_cast<size_t>(static_cast<const char*>(zero) - static_cast<const char*>(bytes))
          : size;
  return std::string_view(static_cast<const char*>(bytes), n);
}

template <typename T>
std::string JoinElements(const std::vector<T>& items, auto&& format) {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out.push_back(' ');
    out += format(item);
  }
  return out;
}

}  // namespace

// ---- Life ---------------------------------------------------------------------------------

TAnyBuffer::TAnyBuffer(TAnyBuffer&& other) noexcept
    : FSize(other.FSize),
      BufferType(other.BufferType),
      OwnsBuffer(other.OwnsBuffer),
      PMem(other.PMem) {
  // The source is left as the empty cell, owning nothing, so its destructor releases nothing the
  // new cell now holds.
  other.FSize = 0;
  other.BufferType = abtBytes;
  other.OwnsBuffer = false;
  other.PMem = nullptr;
}

TAnyBuffer& TAnyBuffer::operator=(TAnyBuffer&& other) noexcept {
  if (this != &other) {
    // Releases what this cell held before taking over the other's storage; without the self check
    // this would free the storage being kept.
    SetBufferSize(0);
    FSize = other.FSize;
    BufferType = other.BufferType;
    OwnsBuffer = other.OwnsBuffer;
    PMem = other.PMem;
    other.FSize = 0;
    other.BufferType = abtBytes;
    other.OwnsBuffer = false;
    other.PMem = nullptr;
  }
  return *this;
}

// Release comes first. An owned object is deleted. An owned 16-byte Variant is destroyed and
// zeroed, with code 19 set, leaving a plain block. Owned storage is then freed, reallocated with
// its new tail zeroed, or kept at the same size. A cell with FSize 0 (a released object, a
// pointer, nothing owned) gets a fresh block, and the old reference is dropped, not freed.
// Example: a 4-byte integer resized to 8 keeps its first 4 bytes, and bytes 4..7 become 0.
bool TAnyBuffer::SetBufferSize(uint32_t size) {
  if (OwnsBuffer && PMem != nullptr) {
    if (BufferType == abtObject) {
      std::unique_ptr<TObject> release(static_cast<TObject*>(PMem));
      PMem = nullptr;
    } else if (BufferType == abtVariant && FSize == sizeof(Variant)) {
      std::destroy_at(static_cast<Variant*>(PMem));
      std::memset(PMem, 0, FSize);
      BufferType = abtBytes;
    }
    if (FSize > 0 && PMem != nullptr) {
      if (size == 0) {
        std::free(PMem);
        PMem = nullptr;
      } else if (size != FSize) {
        void* grown = std::realloc(PMem, size);
        if (grown == nullptr) throw std::bad_alloc();
        if (size > FSize) std::memset(static_cast<uint8_t*>(grown) + FSize, 0, size - FSize);
        PMem = grown;
      }
    } else {
      // A reference (an object just released, or a pointer, which is never freed).
      PMem = size > 0 ? Allocate(size) : nullptr;
    }
  } else {
    // Nothing owned: a reference the cell did not own is forgotten.
    PMem = size > 0 ? Allocate(size) : nullptr;
  }
  FSize = size;
  // A cell with storage always owns it and an empty cell owns nothing; the reference stores set
  // OwnsBuffer again after this call.
  OwnsBuffer = size > 0;
  return size > 0;
}

// ---- Stores -------------------------------------------------------------------------------

void TAnyBuffer::StoreBytes(uint8_t code, const void* bytes, size_t size) {
  // The size is set before the code changes, so an object or Variant the cell held is released
  // under its old code. Empty input leaves no storage and copies nothing.
  SetBufferSize(CheckedStorageSize(size));
  BufferType = code;
  if (size > 0) std::memcpy(PMem, bytes, size);
}

void TAnyBuffer::SetValue(int32_t value) { StoreBytes(abtInteger, &value, sizeof value); }

void TAnyBuffer::SetValue(bool value) {
  const uint8_t byte = value ? 1 : 0;
  StoreBytes(abtBoolean, &byte, 1);
}

void TAnyBuffer::SetValue(long double value) {
  const ExtendedBytes bytes = PackExtended(value);
  StoreBytes(abtExtended, bytes.data(), bytes.size());
}

void TAnyBuffer::SetValue(std::string_view text) {
  const std::u16string units = Utf8ToUtf16(text);
  // Each UTF-16 unit takes two bytes, low byte first, plus a zero unit. Example: "abc" gives 3
  // units and FSize 8, the bytes 61 00 62 00 63 00 00 00. The empty text still gets its 2-byte
  // terminator.
  const uint32_t size = CheckedStorageSize(units.size() * 2 + 2);
  SetBufferSize(size);
  BufferType = abtString;
  auto* out = static_cast<uint8_t*>(PMem);
  for (size_t i = 0; i < units.size(); ++i) {  // little-endian units, then the zero unit
    out[2 * i] = static_cast<uint8_t>(units[i]);
    out[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  out[size - 2] = 0;
  out[size - 1] = 0;
}

void TAnyBuffer::SetValue(void* value, bool owns_mem) {
  // Releases the old value first. FSize stays 0, so a later resize or the destructor only reaches
  // the branch that makes a new block, never freeing this one.
  SetBufferSize(0);
  BufferType = abtPointer;
  PMem = value;
  OwnsBuffer = owns_mem;
}

void TAnyBuffer::SetValue(TObject* value, bool owns_object) {
  // Storing the object the cell already owns again must not destroy it first.
  if (BufferType == abtObject && PMem == value) {
    PMem = nullptr;
    OwnsBuffer = false;
  }
  SetBufferSize(0);
  BufferType = abtObject;
  PMem = value;
  // A null object is never owned. An owned object is deleted by the next SetBufferSize call, from
  // a later store or the destructor.
  OwnsBuffer = owns_object && value != nullptr;
}

void TAnyBuffer::SetValue(const ClassInfo* value) {
  SetBufferSize(0);
  BufferType = abtClass;
  PMem = const_cast<ClassInfo*>(value);
  OwnsBuffer = false;
}

void TAnyBuffer::SetValue(const AnsiText& value) {
  // One byte more for the terminator, so even the empty text has 1 byte of storage. An embedded
  // zero is stored, but readers that stop at the first zero end there.
  SetBufferSize(CheckedStorageSize(value.bytes.size() + 1));
  BufferType = abtAnsiString;
  std::memcpy(PMem, value.bytes.data(), value.bytes.size());
  static_cast<uint8_t*>(PMem)[value.bytes.size()] = 0;
}

void TAnyBuffer::SetValue(const Variant& value) {
  Variant copy(value);  // may raise: copy before the cell changes
  // Copying first also matters when value is this cell's own Variant: SetBufferSize destroys that
  // Variant before the copy is moved into the zeroed 16-byte block.
  SetBufferSize(sizeof(Variant));
  BufferType = abtVariant;
  std::construct_at(static_cast<Variant*>(PMem), std::move(copy));
}

void TAnyBuffer::SetValue(int64_t value) { StoreBytes(abtInt64, &value, sizeof value); }

void TAnyBuffer::SetValue(const Utf8Text& value) {
  SetBufferSize(CheckedStorageSize(value.text.size() + 1));
  BufferType = abtUTF8String;
  std::memcpy(PMem, value.text.data(), value.text.size());
  static_cast<uint8_t*>(PMem)[value.text.size()] = 0;
}

void TAnyBuffer::SetValue(DateTimeValue value) {
  StoreBytes(abtDateTime, &value.value, sizeof value.value);
}

void TAnyBuffer::SetValue(std::span<const uint8_t> value) {
  StoreBytes(abtBytes, value.data(), value.size());
}

void TAnyBuffer::SetValue(uint32_t value) { StoreBytes(abtCardinal, &value, sizeof value); }
void TAnyBuffer::SetValue(uint16_t value) { StoreBytes(abtWord, &value, sizeof value); }
void TAnyBuffer::SetValue(uint8_t value) { StoreBytes(abtByte, &value, sizeof value); }
void TAnyBuffer::SetValue(float value) { StoreBytes(abtSingle, &value, sizeof value); }
void TAnyBuffer::SetValue(double value) { StoreBytes(abtDouble, &value, sizeof value); }
void TAnyBuffer::SetValue(DateValue value) { StoreBytes(abtDate, &value.value, 8); }
void TAnyBuffer::SetValue(TimeValue value) { StoreBytes(abtTime, &value.value, 8); }

void TAnyBuffer::SetValue(TPLDateTime value) {
  StoreBytes(abtPLDateTime, &value.FDTData, sizeof value.FDTData);
}

void TAnyBuffer::SetValue(uint64_t value) { StoreBytes(abtUInt64, &value, sizeof value); }

void TAnyBuffer::SetValue(std::span<const int32_t> value) {
  SetBufferSize(0);  // arrays are sized afresh, never copied through a resize
  // size_bytes is 4 x the element count: 3 elements make a 12-byte storage; an empty span leaves
  // none.
  StoreBytes(abtIntegerArray, value.data(), value.size_bytes());
}

void TAnyBuffer::SetValue(std::span<const float> value) {
  SetBufferSize(0);
  StoreBytes(abtSingleArray, value.data(), value.size_bytes());
}

void TAnyBuffer::SetErrorValue(int32_t value) { StoreBytes(abtError, &value, sizeof value); }

void TAnyBuffer::Assign(const TAnyBuffer& value) {
  if (&value == this) return;
  // A held Variant goes through SetValue, which copy-constructs it, rather than through a copy of
  // its 16 bytes.
  if (value.BufferType == abtVariant && value.FSize == sizeof(Variant) && value.PMem != nullptr) {
    SetValue(*static_cast<const Variant*>(value.PMem));
    return;
  }
  // Reference codes have no storage, so the copy gets the code with PMem null, and value keeps its
  // reference. The code is written after the resize, so this cell's old object is released under
  // its old code.
  SetBufferSize(value.HasStorage() ? value.FSize : 0);
  BufferType = value.BufferType;
  if (value.HasStorage()) std::memcpy(PMem, value.PMem, value.FSize);
}

// ---- Raw readers ----------------------------------------------------------------------------

void TAnyBuffer::ReadRaw(void* out, size_t width) const {
  // Example: a one-byte Boolean read as uint32_t copies its byte and zeroes the other three, never
  // reading past the storage.
  const size_t n = HasStorage() ? std::min<size_t>(width, FSize) : 0;
  if (n > 0) std::memcpy(out, PMem, n);
  if (n < width) std::memset(static_cast<uint8_t*>(out) + n, 0, width - n);
}

bool TAnyBuffer::AsBoolean() const { return AsByte() != 0; }

uint8_t TAnyBuffer::AsByte() const { return ReadAs<uint8_t>(); }

uint16_t TAnyBuffer::AsWord() const { return ReadAs<uint16_t>(); }

uint32_t TAnyBuffer::AsCardinal() const { return ReadAs<uint32_t>(); }

int32_t TAnyBuffer::AsInteger() const { return ReadAs<int32_t>(); }

int64_t TAnyBuffer::AsInt64() const {
  // A 4-byte storage goes through the signed 32-bit read: a stored uint32 of 4294967295 reads as
  // -1.
  if (BufferType == abtInteger || FSize == 4) return AsInteger();
  return ReadAs<int64_t>();
}

uint64_t TAnyBuffer::AsUInt64() const { return ReadAs<uint64_t>(); }

float TAnyBuffer::AsSingle() const { return ReadAs<float>(); }

double TAnyBuffer::AsDouble() const { return ReadAs<double>(); }

long double TAnyBuffer::AsReal() const {
  ExtendedBytes bytes;
  ReadRaw(bytes.data(), bytes.size());
  return UnpackExtended(bytes);
}

TPLDateTime TAnyBuffer::AsUTCFileTime() const {
  TPLDateTime v;
  ReadRaw(&v.FDTData, sizeof v.FDTData);
  return v;
}

TBytes TAnyBuffer::AsBytes() const {
  if (!HasStorage()) return {};
  const auto* p = static_cast<const uint8_t*>(PMem);
  return TBytes(p, p + FSize);
}

TIntegerArray TAnyBuffer::AsIntegerArray() const {
  // FSize / 4 rounds down, so a 10-byte storage gives 2 elements and leaves its last 2 bytes out;
  // the copy never exceeds FSize.
  TIntegerArray items(HasStorage() ? FSize / 4 : 0);
  if (!items.empty()) std::memcpy(items.data(), PMem, items.size() * 4);
  return items;
}

TSingleArray TAnyBuffer::AsSingleArray() const {
  TSingleArray items(HasStorage() ? FSize / 4 : 0);
  if (!items.empty()) std::memcpy(items.data(), PMem, items.size() * 4);
  return items;
}

Variant TAnyBuffer::AsVariant() const {
  // Code, size and pointer are all checked before PMem is read as a Variant, so a cell of another
  // kind gives the empty Variant.
  if (BufferType != abtVariant || FSize != sizeof(Variant) || PMem == nullptr) return {};
  return *static_cast<const Variant*>(PMem);
}

char16_t TAnyBuffer::AsChar() const {
  if (!HasStorage()) return 0;
  uint16_t unit;
  ReadRaw(&unit, sizeof unit);
  return static_cast<char16_t>(unit);
}

char TAnyBuffer::AsAnsiChar() const { return static_cast<char>(AsByte()); }

// ---- Texts ----------------------------------------------------------------------------------

std::string TAnyBuffer::AsHex() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (!HasStorage()) return {};
  const auto* p = static_cast<const uint8_t*>(PMem);
  std::string out;
  out.reserve(size_t{FSize} * 2);
  for (uint32_t i = 0; i < FSize; ++i) {
    // High nibble first: the byte 0x4A gives "4A", and the text "abc" (code 4) gives
    // "6100620063000000".
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0F]);
  }
  return out;
}

std::string TAnyBuffer::AsString() const {
  const bool reference =
      BufferType == abtPointer || BufferType == abtObject || BufferType == abtClass;
  // References keep FSize 0, so only they pass without storage; any cell with a null PMem gives
  // the empty text.
  if (PMem == nullptr || (!reference && FSize == 0)) return {};
  try {
    switch (BufferType) {
      case abtInteger:
        return fmt::format("{}", AsInteger());
      case abtCardinal:
        return fmt::format("{}", AsCardinal());
      case abtWord:
        return fmt::format("{}", AsWord());
      case abtByte:
        return fmt::format("{}", AsByte());
      case abtInt64:
        return fmt::format("{}", AsInt64());
      case abtUInt64:
        return fmt::format("{}", AsUInt64());
      case abtError:
        return fmt::format("{}", AsInteger());
      case abtBoolean:
        return AsBoolean() ? "-1" : "0";
      case abtExtended:
        return FormatGeneralFloat(static_cast<double>(AsReal()));
      case abtSingle:
        return FormatGeneralFloat(AsSingle());
      case abtDouble:
        return FormatGeneralFloat(AsDouble());
      case abtString: {
        // The units the storage holds, without the terminating zero unit.
        size_t units = FSize / 2;
        const auto* p = static_cast<const uint8_t*>(PMem);
        // The last unit is dropped only when it is zero, and FSize / 2 also drops an odd trailing
        // byte. Example: FSize 8 gives 4 units, the last one zero, so 3 are converted.
        if (units > 0 && p[2 * units - 2] == 0 && p[2 * units - 1] == 0) --units;
        return Utf16LEToUtf8(std::span<const uint8_t>(p, units * 2));
      }
      case abtPointer:
        return fmt::format("{:X}", reinterpret_cast<uintptr_t>(PMem));
      case abtObject:
        return std::string(AsObject()->ClassName());
      case abtClass:
        return std::string(AsClass()->name);
      case abtAnsiString:
        return AnsiToUtf8(BytesBeforeZero(PMem, FSize));
      case abtUTF8String:
        return Utf16ToUtf8(Utf8ToUtf16(AsUTF8String()));
      case abtDateTime:
        return DateTimeToText(AsDateTime());
      case abtDate:
        return DateToText(AsDate());
      case abtTime:
        return TimeToText(AsTime());
      case abtBytes:
        return AsHex();
      case abtVariant:
        return AsVariant().ToText();
      case abtPLDateTime: {
        const TPLDateTime stamp = AsUTCFileTime();
        return stamp.AsFileTime() == 0 ? std::string() : DateTimeToText(stamp.AsDateTime());
      }
      case abtIntegerArray:
        return JoinElements(AsIntegerArray(), [](int32_t v) { return fmt::format("{}", v); });
      case abtSingleArray:
        return JoinElements(AsSingleArray(), [](float v) { return FormatGeneralFloat(v); });
      default:
        return {};
    }
  } catch (...) {
    return {};  // a failed conversion gives the empty text
  }
}

std::string TAnyBuffer::AsAnsiString() const {
  // ANSI and UTF-8 codes return their bytes up to the first zero without conversion, so a UTF-8
  // cell gives UTF-8 bytes here.
  if (BufferType == abtAnsiString || BufferType == abtUTF8String) {
    if (!HasStorage()) return {};
    return std::string(BytesBeforeZero(PMem, FSize));
  }
  try {
    return Utf8ToAnsi(AsString());
  } catch (...) {
    return {};
  }
}

std::string TAnyBuffer::AsUTF8String() const {
  if (BufferType != abtUTF8String) return AsString();
  if (!HasStorage()) return {};
  // HasStorage ensures FSize is at least 1. Unlike AsAnsiString, zero bytes inside the text are
  // kept.
  return std::string(static_cast<const char*>(PMem), FSize - 1);
}

uint32_t TAnyBuffer::DataLength() const {
  // Example: "abc" as code 4 has FSize 8 and gives 7; as code 17 its FSize of 4 gives 3, its byte
  // length.
  if (FSize == 0) return 0;
  if (BufferType == abtString || BufferType == abtAnsiString || BufferType == abtUTF8String) {
    return FSize - 1;
  }
  return FSize;
}

}  // namespace ds

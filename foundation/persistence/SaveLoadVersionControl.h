#pragma once
// Versioned object streams. A TPLVersionStream is a memory stream with a 32-bit version: the
// low 24 bits the format number readers test, the high 8 bits feature flags. TPLSaveStream is
// the one framework objects save themselves into (its child-object hooks write and read
// nothing). A stream is used by one thread at a time.
//   TPLSaveStream stream(kCurrentFrameworkVersion);   // format 79, bits 24 and 25 set
//   if (FormatNumber(stream.Version()) > 37) ...      // strings are UTF-8 from format 38 on
#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/Exceptions.h"
#include "foundation/streams/Streams.h"

namespace ds {

// The version objects use when they copy themselves through a save stream.
inline constexpr uint32_t kCurrentFrameworkVersion = 0x0300004F;

// The format number of a version: its low 24 bits.
constexpr uint32_t FormatNumber(uint32_t version) { return version & 0x00FFFFFF; }

class TPLVersionStream : public TMemoryStream {
 public:
  explicit TPLVersionStream(uint32_t version) : FVersion(version) {}

  uint32_t Version() const { return FVersion; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  uint32_t FVersion;
};

// The format number of a version stream (save streams included); nullopt for any other
// stream, which carries every field of a record.
std::optional<uint32_t> VersionStreamFormat(const TStream& stream);

// For a record written in the layout its stream's format reads: raises EPLInvalidStreamVersion
// when the record holds a value (holds) that a version stream of a format before first_format
// has no place for. what names the field ("The device GUID"). Called before a byte is written,
// so a refused save leaves the stream as it was.
void RequireFormatHolds(const TStream& stream, bool holds, uint32_t first_format,
                        std::string_view what);

// The object save stream. Objects hand the objects they refer to (parents, wrapped streams,
// children) to the child-object hooks; these hooks persist nothing here, and a stream that
// wants to persist references overrides them.
class TPLSaveStream : public TPLVersionStream {
 public:
  using TPLVersionStream::TPLVersionStream;

  // Told that obj, referred to by sender, goes away; does nothing.
  virtual void DeleteObject(TObject* sender, TObject* obj) {}
  // Saves the object sender refers to; writes nothing and returns 0.
  virtual int32_t SaveChildObject(TObject* sender, TObject* obj) { return 0; }
  // Loads the object sender refers to, of expected_class; reads nothing and leaves result as it
  // is.
  virtual void LoadChildObject(TObject* sender, const ClassInfo& expected_class, TObject*& result) {
  }
  // Saves a class reference; writes nothing.
  virtual void SaveChildClass(const ClassInfo* a_class) {}
  // Loads a class reference of base_class's hierarchy; reads nothing and returns null.
  virtual const ClassInfo* LoadChildClass(const ClassInfo& base_class) { return nullptr; }

  // LoadChildObject into a typed field: the field takes the loaded object only when it is a T,
  // so an override can never plant an object of another class in it.
  template <typename T>
  void LoadChildObject(TObject* sender, const ClassInfo& expected_class, T*& field) {
    TObject* loaded = field;
    LoadChildObject(sender, expected_class, loaded);
    if (loaded != field) field = dynamic_cast<T*>(loaded);
  }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds

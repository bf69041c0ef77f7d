#pragma once
// ClassFactory: the persistence identity of framework classes. A class factory
// (TPLClassFactory) gives each persistable class of one hierarchy a 16-bit id (the base is 1),
// writes its class table at the head of a saved object stream and reads such a table back
// into a TClassIDList; a table entry naming a class outside the hierarchy is listed as missing.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/streams/Streams.h"

namespace ds {

class TPLClassFactory;

// C++ has no class references, so a class is its descriptor. Persistent classes derive from
// TPLFactoryObject and describe themselves with a FactoryClassInfo; every persistable class
// also joins the process-wide type registry at start-up, which lets a loader find it by its
// qualified name "Module.TClass" even when no factory registered it:
//
//   class TDataInfo : public TPLFactoryObject {
//    public:
//     static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }
//     static const FactoryClassInfo& StaticClass();
//     const FactoryClassInfo& ClassType() const override { return StaticClass(); }
//   };
//   const FactoryClassInfo& TDataInfo::StaticClass() {
//     static const FactoryClassInfo info = MakeFactoryClassInfo<TDataInfo>(
//         "DataInformation.TDataInfo", "TDataInfo", &TPLFactoryObject::StaticClass());
//     return info;
//   }
//   // In the library's start-up (<Library>StartUp.h), which the program calls:
//   RegisterClassInfo(TDataInfo::StaticClass());
//
// The descriptor of a class derived from TPLFactoryObject: the class functions a class
// reference answers. Build it with MakeFactoryClassInfo, which takes each function from the
// class by C++ name lookup, so a class that does not declare one inherits its base's.
struct FactoryClassInfo : ClassInfo {
  const ClassInfo* (*factory_base_class)() = nullptr;  // the hierarchy's base; null: abstract
  bool (*is_deprecated)() = nullptr;
  const ClassInfo* (*deprecated_new_class)() = nullptr;

  // The base class of this class's hierarchy (null for TPLFactoryObject itself).
  const ClassInfo* FactoryBaseClass() const {
    return factory_base_class ? factory_base_class() : nullptr;
  }
  bool IsDeprecated() const { return is_deprecated && is_deprecated(); }
  // The class that replaces a deprecated one; null when none.
  const ClassInfo* DeprecatedNewClass() const {
    return deprecated_new_class ? deprecated_new_class() : nullptr;
  }
  // The factory of this class's hierarchy, made (dynamic) on first use and owned by the
  // module. Raises Exception for a class without a hierarchy or outside the module's life.
  TPLClassFactory& ClassFactory() const;
};

template <typename T>
FactoryClassInfo MakeFactoryClassInfo(std::string_view qualified_name, std::string_view name,
                                      const ClassInfo* parent) {
  std::unique_ptr<TObject> (*create)() = nullptr;
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
    create = []() -> std::unique_ptr<TObject> { return std::make_unique<T>(); };
  }
  return FactoryClassInfo{ClassInfo{qualified_name, name, parent, create}, &T::FactoryBaseClass,
                          &T::IsDeprecated, &T::DeprecatedNewClass};
}

// The process-wide type registry. Registration is normally static (a ClassRegistration in the
// class's .cpp file, which runs whenever that file is linked, as it is once the class is used);
// a module's start-up may call RegisterClassInfo instead. Lookups are safe from any thread. A
// descriptor registered twice, or a second descriptor under a qualified name already taken, is
// ignored.
void RegisterClassInfo(const ClassInfo& info);
void RegisterClassInfo(const FactoryClassInfo& info);
struct ClassRegistration {
  explicit ClassRegistration(const ClassInfo& info) { RegisterClassInfo(info); }
  explicit ClassRegistration(const FactoryClassInfo& info) { RegisterClassInfo(info); }
};
// The class registered under a qualified name ("Module.TClass", exact case); null when none.
const ClassInfo* FindRegisteredClass(std::string_view qualified_name);
// Every registered class, in registration order.
std::vector<const ClassInfo*> RegisteredClasses();
// The factory descriptor of a registered class of a TPLFactoryObject hierarchy; null for any
// other class.
const FactoryClassInfo* AsFactoryClass(const ClassInfo* info);

struct TClassVersionInfo {
  uint32_t CurrentVersion;
  uint32_t MinimumSupportVersion;
};

struct TClassRec {
  uint16_t ID;
  const ClassInfo* aClass;
};

// The base of every persistent framework object. Its class functions are static members that
// derived classes hide with their own; through a descriptor they act as virtual class functions.
class TPLFactoryObject : public TObject {
 public:
  // Abstract here: each hierarchy's base returns itself.
  static const ClassInfo* FactoryBaseClass() { return nullptr; }
  static bool IsDeprecated() { return false; }
  static const ClassInfo* DeprecatedNewClass() { return nullptr; }
  // Not a class function of the descriptor: the same for every class.
  static TClassVersionInfo VersionInfo() { return {1, 1}; }

  // Converts this deprecated object into replacement; nothing here.
  virtual void DeprecatedConversion(TObject* sender, TObject* replacement) {}

  // The factory of this object's hierarchy (see FactoryClassInfo::ClassFactory).
  TPLClassFactory& ClassFactory() const { return ClassType().ClassFactory(); }

  static const FactoryClassInfo& StaticClass();
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

// The result of reading a class table: stored ids mapped to the classes found, and the
// qualified names of the classes not found. Lives for one load.
class TClassIDList : public TObject {
 public:
  // Raise Exception ("Duplicates not allowed") for an id already present in that dictionary.
  void Add(uint64_t id, const ClassInfo* a_class);
  void AddMissing(uint64_t id, const std::string& class_name);
  // True with a_class and its plain name when id was found. Otherwise false, a_class null and
  // class_name the stored qualified name of a missing id (empty for an unknown id).
  bool Find(uint64_t id, const ClassInfo*& a_class, std::string& class_name) const;
  // True when id is in either dictionary.
  bool Contains(uint64_t id) const;
  size_t Count() const { return FList.size(); }
  size_t MissingCount() const { return FMissingList.size(); }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::map<uint64_t, const ClassInfo*> FList;
  std::map<uint64_t, std::string> FMissingList;
};

// The registry of the persistable classes of one hierarchy. Not locked: classes are registered
// during start-up on one thread, and later uses only read (a dynamic factory also registers on
// demand, from one thread at a time).
class TPLClassFactory : public TObject {
 public:
  // Registers base_class with id 1.
  TPLClassFactory(const ClassInfo& base_class, bool is_dynamic);

  const ClassInfo& BaseClass() const { return *FBaseClass; }
  bool IsDynamic() const { return FIsDynamic; }
  int32_t Count() const { return static_cast<int32_t>(FClasses.size()); }

  // The new id of a_class; 0 for null, for a class outside the hierarchy and for a class
  // already registered. Never raises.
  uint16_t RegisterClass(const ClassInfo* a_class);
  // Appends a_class without checking its hierarchy; returns its id. 0 when its qualified name
  // is taken or all 65535 ids are used.
  uint16_t AddClass(const ClassInfo* a_class);
  // The id of a_class: 0 for null; a dynamic factory registers an unknown class (of any
  // hierarchy) and returns its new id, a static one returns 0.
  uint16_t ClassId(const ClassInfo* a_class);
  // The registered classes in id order (id = index + 1).
  std::span<const ClassInfo* const> GetEnumerator() const { return FClasses; }

  // Writes the class table:
  //   i32 n, n bytes UTF-8   the factory's class name
  //   u16 count
  //   per class, in qualified-name order:
  //     i32 m, m bytes UTF-8 "Module.TClass"
  //     u16 id
  //     u32 version          1 for a TPLFactoryObject hierarchy, else 0
  void SaveToStream(TStream& stm_data) const;
  // Reads a class table into list (entries are matched by name and id, never by position).
  // The table is strict unless stm_data is a TPLVersionStream of format below 58. Raises
  // Exception "Stream Data Invalid" for another factory's strict table, a count or entry that
  // runs past the end of the stream, an id of 0 or an id stored twice; "Internal Version Not
  // Supported" for a class stored below its minimum version in a strict table. Entries added
  // before the exception stay in list.
  void LoadListFromStream(TStream& stm_data, TClassIDList& list) const;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  const ClassInfo* FBaseClass;
  bool FIsDynamic;
  std::vector<const ClassInfo*> FClasses;
  std::map<std::string, TClassRec, std::less<>> FClassesByName;
};

// The text after the last "." of name; name itself when it holds none.
std::string_view StripUnitName(std::string_view name);
// The class a stored qualified name stands for, within base_class's hierarchy: the registered
// class of that qualified name when it derives from (or is) base_class; otherwise the first
// registered class of the hierarchy whose plain name equals name's (ASCII case ignored); null
// when none or name is empty.
const ClassInfo* FindClassByQualifiedName(std::string_view name, const ClassInfo& base_class);
// Reads a length-prefixed string: UTF-8 from a TPLVersionStream of format above 37, else
// UTF-16LE; a bad count reads as empty.
std::string ReadVersionedString(TStream& stream);
// As ReadVersionedString, for stored records: a count that is cut off or runs past the end
// of the stream raises Exception "Stream Data Invalid".
std::string ReadStoredVersionedString(TStream& stream);
// Writes the string ReadVersionedString reads back: UTF-8 into a TPLVersionStream of format
// above 37, else UTF-16LE, after a signed 32-bit byte count.
void WriteVersionedString(TStream& stream, std::string_view text);

// Start-up and shut-down of the module's dictionary of factories (one per hierarchy).
void InitClassFactoryModule();
void FinalizeClassFactoryModule();

}  // namespace ds

#include "foundation/persistence/ClassFactory.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "foundation/core/Exceptions.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/StreamStrings.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// The smallest class table entry: an empty name (count only), the id and the version.
constexpr int64_t kMinTableEntryBytes = 4 + 2 + 4;
// From this format number on, a class table must come from the reading factory and carry
// versions.
constexpr uint32_t kFirstStrictTableFormat = 58;
// Strings in a version stream are UTF-8 above this format number, UTF-16LE up to it.
constexpr uint32_t kLastUtf16StringFormat = 37;

struct TypeRegistry {
  std::mutex lock;                                                 // guards the members below
  std::vector<const ClassInfo*> classes;                           // in registration order
  std::unordered_map<std::string_view, const ClassInfo*> by_name;  // by qualified name
  std::unordered_set<const ClassInfo*> factory_classes;            // FactoryClassInfo descriptors
};

TypeRegistry& Types() {
  static TypeRegistry registry;
  return registry;
}

void Register(const ClassInfo& info, bool is_factory_class) {
  TypeRegistry& types = Types();
  std::scoped_lock hold(types.lock);
  if (!types.by_name.emplace(info.qualified_name, &info).second) return;
  types.classes.push_back(&info);
  if (is_factory_class) types.factory_classes.insert(&info);
}

// The module's dictionary of factories, one per hierarchy base; it owns them. Exists between
// InitClassFactoryModule and FinalizeClassFactoryModule.
std::mutex g_factories_lock;  // the dictionary's monitor
std::unique_ptr<std::map<const ClassInfo*, std::unique_ptr<TPLClassFactory>>> g_factories;

int64_t BytesLeft(TStream& stream) { return stream.Size() - stream.Position(); }

[[noreturn]] void RaiseStreamDataInvalid() { throw Exception(kStreamDataInvalidMessage); }

// A fixed field of a class table; a table cut short is invalid data.
template <typename T>
T ReadTableValue(TStream& stream) {
  if (BytesLeft(stream) < static_cast<int64_t>(sizeof(T))) RaiseStreamDataInvalid();
  return stream.ReadValue<T>();
}

}  // namespace

void RegisterClassInfo(const ClassInfo& info) {
  // A persistent class must describe its class functions; a plain descriptor would make its
  // class functions unreachable.
  if (info.InheritsFrom(TPLFactoryObject::StaticClass())) {
    throw Exception("class " + std::string(info.qualified_name) +
                    " derives from TPLFactoryObject and needs a FactoryClassInfo");
  }
  Register(info, false);
}

void RegisterClassInfo(const FactoryClassInfo& info) { Register(info, true); }

const ClassInfo* FindRegisteredClass(std::string_view qualified_name) {
  TypeRegistry& types = Types();
  std::scoped_lock hold(types.lock);
  const auto it = types.by_name.find(qualified_name);
  return it == types.by_name.end() ? nullptr : it->second;
}

std::vector<const ClassInfo*> RegisteredClasses() {
  TypeRegistry& types = Types();
  std::scoped_lock hold(types.lock);
  return types.classes;
}

const FactoryClassInfo* AsFactoryClass(const ClassInfo* info) {
  if (info == nullptr) return nullptr;
  if (info == &TPLFactoryObject::StaticClass()) return &TPLFactoryObject::StaticClass();
  TypeRegistry& types = Types();
  std::scoped_lock hold(types.lock);
  return types.factory_classes.contains(info) ? static_cast<const FactoryClassInfo*>(info)
                                              : nullptr;
}

TPLClassFactory& FactoryClassInfo::ClassFactory() const {
  const ClassInfo* base = FactoryBaseClass();
  if (base == nullptr) {
    throw Exception("class " + std::string(qualified_name) + " has no factory base class");
  }
  std::scoped_lock hold(g_factories_lock);
  if (!g_factories) throw Exception("the class factory module is not initialised");
  std::unique_ptr<TPLClassFactory>& factory = (*g_factories)[base];
  if (!factory) factory = std::make_unique<TPLClassFactory>(*base, true);
  return *factory;
}

const FactoryClassInfo& TPLFactoryObject::StaticClass() {
  static const FactoryClassInfo info = MakeFactoryClassInfo<TPLFactoryObject>(
      "ClassFactory.TPLFactoryObject", "TPLFactoryObject", &TObject::StaticClass());
  return info;
}

// ---- TClassIDList ----

const ClassInfo& TClassIDList::StaticClass() {
  static const ClassInfo info{"ClassFactory.TClassIDList", "TClassIDList", &TObject::StaticClass(),
                              nullptr};
  return info;
}

void TClassIDList::Add(uint64_t id, const ClassInfo* a_class) {
  if (!FList.emplace(id, a_class).second) throw Exception("Duplicates not allowed");
}

void TClassIDList::AddMissing(uint64_t id, const std::string& class_name) {
  if (!FMissingList.emplace(id, class_name).second) throw Exception("Duplicates not allowed");
}

bool TClassIDList::Find(uint64_t id, const ClassInfo*& a_class, std::string& class_name) const {
  class_name.clear();
  a_class = nullptr;
  if (const auto found = FList.find(id); found != FList.end()) {
    a_class = found->second;
    if (a_class != nullptr) class_name = a_class->name;
    return true;
  }
  if (const auto missing = FMissingList.find(id); missing != FMissingList.end()) {
    class_name = missing->second;
  }
  return false;
}

bool TClassIDList::Contains(uint64_t id) const {
  return FList.contains(id) || FMissingList.contains(id);
}

// ---- TPLClassFactory ----

const ClassInfo& TPLClassFactory::StaticClass() {
  static const ClassInfo info{"ClassFactory.TPLClassFactory", "TPLClassFactory",
                              &TObject::StaticClass(), nullptr};
  return info;
}

TPLClassFactory::TPLClassFactory(const ClassInfo& base_class, bool is_dynamic)
    : FBaseClass(&base_class), FIsDynamic(is_dynamic) {
  RegisterClass(&base_class);
}

uint16_t TPLClassFactory::RegisterClass(const ClassInfo* a_class) {
  if (a_class == nullptr || !a_class->InheritsFrom(*FBaseClass)) return 0;
  if (FClassesByName.contains(a_class->qualified_name)) return 0;
  return AddClass(a_class);
}

uint16_t TPLClassFactory::AddClass(const ClassInfo* a_class) {
  // Ids are 16-bit and 0 means "no class", so the table holds at most 65535 classes; a
  // qualified name stands for one class only.
  if (a_class == nullptr || FClasses.size() >= std::numeric_limits<uint16_t>::max()) return 0;
  if (FClassesByName.contains(a_class->qualified_name)) return 0;
  FClasses.push_back(a_class);
  const auto id = static_cast<uint16_t>(FClasses.size());
  FClassesByName.emplace(std::string(a_class->qualified_name), TClassRec{id, a_class});
  return id;
}

uint16_t TPLClassFactory::ClassId(const ClassInfo* a_class) {
  if (a_class == nullptr) return 0;
  if (const auto it = FClassesByName.find(a_class->qualified_name); it != FClassesByName.end()) {
    return it->second.ID;
  }
  return FIsDynamic ? AddClass(a_class) : 0;
}

void TPLClassFactory::SaveToStream(TStream& stm_data) const {
  const uint32_t version = FBaseClass->InheritsFrom(TPLFactoryObject::StaticClass())
                               ? TPLFactoryObject::VersionInfo().CurrentVersion
                               : 0;
  WriteRawStringToStream(stm_data, ClassName(), true);
  stm_data.WriteValue<uint16_t>(static_cast<uint16_t>(FClassesByName.size()));
  for (const auto& [name, rec] : FClassesByName) {
    WriteRawStringToStream(stm_data, name, true);
    stm_data.WriteValue<uint16_t>(rec.ID);
    stm_data.WriteValue<uint32_t>(version);
  }
}

void TPLClassFactory::LoadListFromStream(TStream& stm_data, TClassIDList& list) const {
  const std::string factory_name = ReadStoredVersionedString(stm_data);
  const auto* version_stream = dynamic_cast<const TPLVersionStream*>(&stm_data);
  const bool strict = version_stream == nullptr ||
                      FormatNumber(version_stream->Version()) >= kFirstStrictTableFormat;
  if (strict && factory_name != ClassName()) RaiseStreamDataInvalid();

  const auto count = ReadTableValue<uint16_t>(stm_data);
  if (count == 0) return;
  // Every entry takes at least kMinTableEntryBytes: a count the stream cannot hold is refused
  // before any entry is read.
  if (count * kMinTableEntryBytes > BytesLeft(stm_data)) RaiseStreamDataInvalid();

  const bool versioned = FBaseClass->InheritsFrom(TPLFactoryObject::StaticClass());
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = ReadStoredVersionedString(stm_data);
    const auto id = ReadTableValue<uint16_t>(stm_data);
    const auto version = ReadTableValue<uint32_t>(stm_data);
    // Ids start at 1, and one id stands for one class.
    if (id == 0 || list.Contains(id)) RaiseStreamDataInvalid();

    const ClassInfo* found = nullptr;
    if (const auto it = FClassesByName.find(name); it != FClassesByName.end()) {
      found = it->second.aClass;
    } else if (FIsDynamic) {
      found = FindClassByQualifiedName(name, *FBaseClass);
    }
    // A stored name is outside input: it may only ever lead to a class of this hierarchy,
    // whatever else a dynamic factory has handed out ids to.
    if (found != nullptr && !found->InheritsFrom(*FBaseClass)) found = nullptr;

    if (found == nullptr) {
      list.AddMissing(id, name);
      continue;
    }
    if (versioned && strict && version < TPLFactoryObject::VersionInfo().MinimumSupportVersion) {
      throw Exception(kVersionNotSupportedMessage);
    }
    list.Add(id, found);
  }
}

// ---- Names used while loading ----

std::string_view StripUnitName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

const ClassInfo* FindClassByQualifiedName(std::string_view name, const ClassInfo& base_class) {
  if (name.empty()) return nullptr;
  // A registered class of another hierarchy under this name is passed over: the caller will
  // treat what it gets as a member of base_class's hierarchy.
  if (const ClassInfo* exact = FindRegisteredClass(name);
      exact != nullptr && exact->InheritsFrom(base_class)) {
    return exact;
  }
  const std::string_view plain = StripUnitName(name);
  if (plain.empty()) return nullptr;
  for (const ClassInfo* candidate : RegisteredClasses()) {
    if (candidate->InheritsFrom(base_class) && AsciiEqualNoCase(candidate->name, plain)) {
      return candidate;
    }
  }
  return nullptr;
}

namespace {

bool VersionedStringsAreUtf8(const TStream& stream) {
  const auto* version_stream = dynamic_cast<const TPLVersionStream*>(&stream);
  return version_stream != nullptr &&
         FormatNumber(version_stream->Version()) > kLastUtf16StringFormat;
}

}  // namespace

std::string ReadVersionedString(TStream& stream) {
  return ReadStringFromStream(stream, VersionedStringsAreUtf8(stream));
}

std::string ReadStoredVersionedString(TStream& stream) {
  return ReadStoredStringFromStream(stream, VersionedStringsAreUtf8(stream));
}

void WriteVersionedString(TStream& stream, std::string_view text) {
  WriteStringToStream(stream, text, VersionedStringsAreUtf8(stream));
}

// ---- Module life ----

void InitClassFactoryModule() {
  std::scoped_lock hold(g_factories_lock);
  if (!g_factories) {
    g_factories = std::make_unique<std::map<const ClassInfo*, std::unique_ptr<TPLClassFactory>>>();
  }
}

void FinalizeClassFactoryModule() {
  std::unique_ptr<std::map<const ClassInfo*, std::unique_ptr<TPLClassFactory>>> factories;
  {
    std::scoped_lock hold(g_factories_lock);
    factories = std::move(g_factories);
  }
}

}  // namespace ds

#pragma once
// FileDriverBase: the class references of file drivers, as entries hold them. A file driver
// recognises one kind of content and turns it into child entries; an entry remembers the
// class of the driver that recognised it (TFileDriverClass), and an extension remembers the
// driver classes that accept it.
//
// C++ has no class references, so a driver class is its descriptor, a FileDriverClassInfo.
// Every class of the TFileDriverBase hierarchy describes itself with one (build it with
// MakeFileDriverClassInfo); the class functions entries ask for are Details and
// GetValidExtensions.
//
//   class TZipDriver : public TFileDriverBase {
//    public:
//     static TDriverInformation Details();
//     static std::vector<std::string> GetValidExtensions() { return {"zip"}; }
//     static const FileDriverClassInfo& StaticClass();
//     const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
//   };
//
// Descriptors are constant: safe from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/persistence/ClassFactory.h"

namespace ds {

struct FileDriverClassInfo;
// A driver class; null for none.
using TFileDriverClass = const FileDriverClassInfo*;

// What a driver class tells about itself (the parts the entry model reads).
struct TDriverInformation {
  // The immediate ancestor of the class, when that ancestor is a driver class itself; filled
  // by FileDriverClassInfo::Details.
  TFileDriverClass ParentDriverClass = nullptr;
  bool Encrypted = false;  // the driver's content is encrypted
};

struct FileDriverClassInfo : FactoryClassInfo {
  TDriverInformation (*details)() = nullptr;
  std::vector<std::string> (*valid_extensions)() = nullptr;

  // The class's information, with ParentDriverClass set from the class tree.
  TDriverInformation Details() const;
  // The extensions (without their full stop) of the content the driver accepts.
  std::vector<std::string> GetValidExtensions() const {
    return valid_extensions ? valid_extensions() : std::vector<std::string>();
  }
};

// The base of file drivers.
class TFileDriverBase : public TPLFactoryObject {
 public:
  // Class functions.
  static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }
  static TDriverInformation Details() { return {}; }
  static std::vector<std::string> GetValidExtensions() { return {}; }

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

template <typename T>
FileDriverClassInfo MakeFileDriverClassInfo(std::string_view qualified_name, std::string_view name,
                                            const ClassInfo* parent) {
  return FileDriverClassInfo{MakeFactoryClassInfo<T>(qualified_name, name, parent), &T::Details,
                             &T::GetValidExtensions};
}

// The driver class a class descriptor stands for: a_class itself when it is of the
// TFileDriverBase hierarchy, else null.
TFileDriverClass AsFileDriverClass(const ClassInfo* a_class);

}  // namespace ds

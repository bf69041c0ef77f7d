#pragma once
// Class descriptors: one ClassInfo per framework class stands for the class reference, the
// virtual constructor and the class functions of that class. A hierarchy whose classes have
// class functions derives its own descriptor from ClassInfo and adds them there.
//   static const DataInfoClass& StaticClass();                             // in each class
//   const ClassInfo& ClassType() const override { return StaticClass(); }
#include <functional>
#include <memory>
#include <string_view>

namespace ds {

class TObject;

struct ClassInfo {
  std::string_view qualified_name;  // "Module.TClass"
  std::string_view name;            // "TClass"
  const ClassInfo* parent = nullptr;
  // Makes a default instance (before its Init); null for abstract classes.
  std::unique_ptr<TObject> (*create)() = nullptr;

  bool InheritsFrom(const ClassInfo& other) const {
    for (const ClassInfo* c = this; c != nullptr; c = c->parent) {
      if (c == &other) return true;
    }
    return false;
  }
};

// The root of the framework's class tree.
class TObject {
 public:
  virtual ~TObject() = default;
  static const ClassInfo& StaticClass() {
    static const ClassInfo info{"System.TObject", "TObject", nullptr, nullptr};
    return info;
  }
  virtual const ClassInfo& ClassType() const { return StaticClass(); }
  bool InheritsFrom(const ClassInfo& other) const { return ClassType().InheritsFrom(other); }
  std::string_view ClassName() const { return ClassType().name; }
};

// A notification with the object that sends it.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// A default instance of a_class (before its Init), as a T; null when a_class is abstract or
// its instances are no T.
template <typename T>
std::unique_ptr<T> CreateInstanceOf(const ClassInfo& a_class) {
  if (a_class.create == nullptr || !a_class.InheritsFrom(T::StaticClass())) return nullptr;
  std::unique_ptr<TObject> made = a_class.create();
  T* typed = dynamic_cast<T*>(made.get());
  if (typed == nullptr) return nullptr;
  static_cast<void>(made.release());  // the returned pointer owns it now
  return std::unique_ptr<T>(typed);
}

}  // namespace ds

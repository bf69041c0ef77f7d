/*
 * Defines the descriptor of the driver base class, registers it when the program starts, and turns
 * class descriptors into driver classes.
 */
#include "entries/drivers/FileDriverBase.h"

namespace ds {

const FileDriverClassInfo& TFileDriverBase::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TFileDriverBase>(
      "FileDriverBase.TFileDriverBase", "TFileDriverBase", &TPLFactoryObject::StaticClass());
  return info;
}
static const ClassRegistration kRegisterFileDriverBase(TFileDriverBase::StaticClass());

TDriverInformation FileDriverClassInfo::Details() const {
  // A class without a details function gets default information.
  TDriverInformation info = details ? details() : TDriverInformation{};
  // A parent outside the driver hierarchy gives a null ParentDriverClass.
  info.ParentDriverClass = AsFileDriverClass(parent);
  return info;
}

TFileDriverClass AsFileDriverClass(const ClassInfo* a_class) {
  // Every class of the hierarchy is described by a FileDriverClassInfo.
  if (a_class == nullptr || !a_class->InheritsFrom(TFileDriverBase::StaticClass())) return nullptr;
  return static_cast<TFileDriverClass>(a_class);
}

}  // namespace ds

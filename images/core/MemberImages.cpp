/*
 * Builds a member image from the drive-entry factory's registered classes, walking them from last
 * to first and creating the first that has a creator, descends from TDriveDataEntImageStub and
 * turns out to be a MemberImage.
 */
#include "images/core/MemberImages.h"

#include <span>

#include "devices/drives/DriveManager.h"

namespace ds {

std::unique_ptr<MemberImage> NewMemberImage() {
  const std::span<const ClassInfo* const> classes = DeviceDataFactory().GetEnumerator();
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) {
    const ClassInfo* a_class = *it;
    if (a_class->create == nullptr ||
        !a_class->InheritsFrom(TDriveDataEntImageStub::StaticClass())) {
      continue;
    }
    std::unique_ptr<TObject> made = a_class->create();
    // An object that is not a MemberImage is destroyed when made goes out of scope, and the search
    // goes on to the next class.
    if (dynamic_cast<MemberImage*>(made.get()) != nullptr) {
      return std::unique_ptr<MemberImage>(dynamic_cast<MemberImage*>(made.release()));
    }
  }
  return nullptr;
}

}  // namespace ds

#pragma once
// ArchiveLines: the string list an archive driver's ProcessFile hands back as the metadata
// list's result object: one line per member, fields separated by a vertical tab (0Bh).
#include <string>
#include <vector>

#include "foundation/core/ClassInfo.h"

namespace ds {

class ArchiveLines : public TObject {
 public:
  std::vector<std::string> Lines;

  static const ClassInfo& StaticClass() {
    static const ClassInfo info{"ArchiveLines.ArchiveLines", "ArchiveLines",
                                &TObject::StaticClass(), nullptr};
    return info;
  }
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds

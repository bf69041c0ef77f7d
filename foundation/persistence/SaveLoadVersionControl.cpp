#include "foundation/persistence/SaveLoadVersionControl.h"

namespace ds {

const ClassInfo& TPLVersionStream::StaticClass() {
  static const ClassInfo info{"Pellium.SaveLoadVersionControl.TPLVersionStream", "TPLVersionStream",
                              &TMemoryStream::StaticClass(), nullptr};
  return info;
}

// The save stream belongs to the data-reader module by name; it lives here, next to the
// version stream it extends, so that every persistent class can reach it.
const ClassInfo& TPLSaveStream::StaticClass() {
  static const ClassInfo info{"DataReader.TPLSaveStream", "TPLSaveStream",
                              &TPLVersionStream::StaticClass(), nullptr};
  return info;
}

}  // namespace ds

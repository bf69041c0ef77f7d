#include "foundation/persistence/SaveLoadVersionControl.h"

#include "foundation/text/Format.h"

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

std::optional<uint32_t> VersionStreamFormat(const TStream& stream) {
  if (const auto* version = dynamic_cast<const TPLVersionStream*>(&stream)) {
    return FormatNumber(version->Version());
  }
  return std::nullopt;
}

void RequireFormatHolds(const TStream& stream, bool holds, uint32_t first_format,
                        std::string_view what) {
  const std::optional<uint32_t> format = VersionStreamFormat(stream);
  if (!holds || !format || *format >= first_format) return;
  throw EPLInvalidStreamVersion(fmt::format(
      "{} cannot be written to a stream of format {}: formats before {} have no place for it", what,
      *format, first_format));
}

}  // namespace ds

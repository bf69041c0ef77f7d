#pragma once
// TARDriver: the file driver of TAR archives (TTARDriver). It recognises a TAR by its first
// header's checksum and turns an archive entry's data into member entries: folders (also the
// ones only named in member paths), files, symbolic links. A member's data run is its logical
// size (the padding to 512 bytes is not part of it); sparse members read their holes as zeros.
//
// A driver object is used by one thread at a time.
#include <cstdint>

#include "entries/drivers/FileDriver.h"

namespace ds {

class TTARDriver : public TFileDriver {
 public:
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions() { return {"tar"}; }
  // Fewer than 512 bytes: buffer_size := 512, fdrBufferTooSmall. A header whose checksum
  // (bytes 148..155 counted as blanks) holds: fdrValid.
  static TFDValidResult ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size);

  void InitDriver() override;
  using TFileDriver::ValidType;
  TFileDriverClass ValidType() override;
  // Member entries into out_list (which owns them), as children of a_data_entry; returns
  // false, as the driver always has.
  bool ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream, TListOfEntries* out_list,
                    TPAC* progress) override;

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds

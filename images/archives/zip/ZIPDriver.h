#pragma once
// ZIPDriver: the file driver of ZIP archives (TZIPDriver). It recognises a ZIP by its first
// signature and turns an archive entry's data into member entries: the central directory is
// read (or, without one, the local headers are walked), each member becomes an entry with
// its sizes, time, status (encrypted, folder, corrupt) and a data info its reader decrypts and
// inflates. Encrypted members always get a TZipDataInfo, so they read decrypted (with the
// password the entry reader hands over) or as 0 bytes, never as ciphertext.
//
// A driver object is used by one thread at a time.
#include <cstdint>
#include <vector>

#include "entries/drivers/FileDriver.h"

namespace ds {

class TZIPDriver : public TFileDriver {
 public:
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  // Fewer than 4 bytes: buffer_size := 4, fdrBufferTooSmall. A local header, a data-descriptor
  // (split) marker or "PK00" at the start: fdrValid.
  static TFDValidResult ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size);

  void InitDriver() override;
  using TFileDriver::ValidType;
  TFileDriverClass ValidType() override;
  // Member entries into out_list (which owns them), as children of a_data_entry; false when
  // the stream holds no member.
  bool ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream, TListOfEntries* out_list,
                    TPAC* progress) override;

  // Where each part of a split archive starts in the stream ProcessEntry reads (-1: the part
  // is missing); empty for a single-file archive.
  void SetDiskStartPositions(std::vector<int64_t> value) { FDiskStartPosition = std::move(value); }

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::vector<int64_t> FDiskStartPosition;
};

}  // namespace ds

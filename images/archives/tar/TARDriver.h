#pragma once
// TARDriver: the file driver of TAR archives (TTARDriver): it recognises a TAR by its first
// header's checksum and turns an archive entry's data into member entries (TTARFileEntry:
// folders, files, symbolic links; sparse holes read as zeros), metadata lists and the property
// trees "TAR Data" and "TAR File Data". A driver object is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "entries/data/NamedEntries.h"
#include "entries/drivers/FileDriver.h"

namespace ds {

// The name a member or folder named "." gets as an entry.
inline constexpr const char* kTarDotName = "_.";

// Numbers in headers are octal or GNU base-256, 64-bit: sizes of 8 GiB and more are read.
class TTARDriver : public TFileDriver {
 public:
  TTARDriver();

  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions() { return {"tar"}; }
  // Fewer than 512 bytes: buffer_size := 512, fdrBufferTooSmall. A header whose checksum
  // (bytes 148..155 counted as blanks) holds: fdrValid.
  static TFDValidResult ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size);

  // The property tree of the member whose header is at record_location ("TAR File Data") when
  // an_entry_class is TTARFileEntry, else of the archive ("TAR Data"). False without a class or
  // a stream, or when no valid header is there.
  static bool ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                TStream* in_stream, int64_t record_location,
                                std::unique_ptr<TPropertyNode>& a_property_list);

  // Registers the search records of the three TAR magics.
  void InitDriver() override;
  using TFileDriver::ValidType;
  TFileDriverClass ValidType() override;
  // Member entries into out_list (which owns them), as children of a_data_entry; returns
  // false, as the driver always has. A member whose name is longer than 65,535 bytes, or whose
  // path would add more folders than the archive's size allows (FolderBudget), is not listed;
  // a member whose data run past the archive's end is listed with the size its header claims
  // and marked corrupt; a header that does not decode ends the listing. Either way the reason
  // goes to Refused() and to the trace, a_data_entry is marked corrupt, and the rest are
  // listed. Time and memory grow with the members' names and the archive's size, not with
  // their depth or order.
  bool ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream, TListOfEntries* out_list,
                    TPAC* progress) override;
  // Why members of the last ProcessEntry were left out or are cut short, one text each; for a
  // compressed TAR (gzip, bzip2, xz, ...), which is not read, why nothing is listed (also
  // after ProcessFile).
  const std::vector<std::string>& Refused() const { return FRefused; }
  // One line per header (name, VT, date-time, VT, size, VT, blocks x 512) and "Files" into the
  // list's string list; FileSize and IntactSize follow the walk. True when a header was read.
  bool ProcessFile(TProcessMetaDataList* process_meta_data_list) override;

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::vector<std::string> FRefused;
};

// The entry of one member of a TAR archive; its times are UTC.
class TTARFileEntry : public TActualEntry {
 public:
  void Init() override;
  TFileDriverClass GeneratingDriver() const override { return &TTARDriver::StaticClass(); }

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds

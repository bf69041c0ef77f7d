#pragma once
// ArchiveImageStreams: a ZIP archive (also one split into parts) or a TAR archive opened as a
// logical image: the image's bytes are the archive's, its file tree the archive's members. A
// missing part of a split ZIP ends the stream where it would start. One thread at a time.
//   auto zip = CreateDataStream<TZIPImageStream>();
//   zip->Open2("/cases/x.zip", nullptr, true, false, false, nullptr);   // x.Z01, x.Z02, x.zip
//   zip->ReadLogicalFileSystem(image_entry, &entries, nullptr);
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

class ZipPartsStream;

// The part files of a ZIP whose end record counts count parts, the last being name: ".Z01"
// (or ".z01" when only that exists) and so on, then name. The names stop at the first part
// that exists in neither case (it is named, so the stream ends there): a broken end record
// naming thousands of parts costs a few probes, not thousands. When not even the first part
// is there, name alone: the file is read by itself. exists tells whether a file is there.
std::vector<std::string> ZipPartPaths(const std::string& name, uint32_t count,
                                      const std::function<bool(const std::string&)>& exists);

// The parts of a split ZIP (named from the file given to Open2: its extension replaced by
// ".Z01", ".Z02", ..., or the lower-case ".z01" Info-ZIP writes, the last part being the file
// itself) are joined into one stream; the part count comes from the last part's end record.
// Files are opened read-only (Linux has no share modes), one at a time. A missing part ends
// the stream where it would start: reads never return the bytes of a later part in its place.
// A TAR image is one ".tar" file. The readers are registered for image types 22 and 33 (ZIP)
// and 39 (TAR). A reader is used by one thread at a time.
class TArchiveImageStream : public TFileImageStream {
 public:
  TArchiveImageStream();
  ~TArchiveImageStream() override;

  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  uint32_t RecommendedBufferSize() override { return 65536; }
  bool IsSpanned() const { return FIsSpanned; }
  // Number of parts found (a missing middle part ends the count).
  int32_t PartCount() const;

 protected:
  int32_t ReadImage(void* buffer, int32_t count) override;
  // An archive image keeps init status 0 whatever its open meets (FInitStatusStaysZero): the
  // image entry goes by the result of Open2. A refused open therefore gives its reason to the
  // trace only, after the class name, with the code of the failure; false.

  std::unique_ptr<ZipPartsStream> FParts;
  bool FIsSpanned = false;
};

class TZIPImageStream : public TArchiveImageStream {
 public:
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  void ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                             TPAC* progress) override;
  bool Is64() const { return FIs64; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  bool FIs64 = false;
};

class TTARImageStream : public TArchiveImageStream {
 public:
  // False for a name whose extension is not ".tar" (any case) or a file that does not open.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  void ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                             TPAC* progress) override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds

#pragma once
// CellebriteImageStream: a Cellebrite XML report (image type 35, ".XML") opened as a logical
// image: one file entry per picture or video it lists, its contents the file stored beside the
// report. One thread at a time.
//   auto report = CreateDataStream<TCellebriteImageStream>();
//   if (!report->Open2("/cases/7/Report.xml", nullptr, true, false, false, nullptr)) return;
//   report->ReadLogicalFileSystem(image_entry, &entries, progress);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "images/core/FileImageStream.h"

namespace ds {

// The progress title of an import, followed by the report's file name.
inline constexpr const char* kCellebriteImportingText = "Importing: ";
// The most folder levels of an item's full path; a deeper item is skipped. Sorting the
// imported tree costs time in proportion to its depth for every comparison, so one path of
// thousands of levels would stall the import.
inline constexpr int32_t kMaxCellebriteFolderDepth = 256;

// The stored file of an item: base_folder (with its trailing '/') + path + id, "\" read as
// "/", empty and "." components dropped. nullopt when the joined path is empty or absolute,
// has a ".." component, or names no regular file inside base_folder once links are resolved.
std::optional<std::string> CellebriteStoredFile(const std::string& base_folder,
                                                std::string_view path, std::string_view id);

// An item reads its children "fullpath" (the path on the device, "\" between components),
// "path" and "id" (the stored file: the report's folder + path + id), "fileSize", "created",
// "accessed", "written", "deleted", "changed" (decimal seconds since 1970, UTC), "category"
// and "hash" (hexadecimal MD5). A missing or empty number reads as 0; an item with a number
// that does not read (or a text cut at the reader's limit), or whose full path is deeper than
// kMaxCellebriteFolderDepth folders, is skipped, and the import goes on. The stored path is
// confined to the report's folder: an absolute path, a ".." component or a file that resolves
// outside the folder (through a link) gives the item dstCorrupt and no contents, as a missing
// file does. The report is parsed as a stream (XmlPullReader) and
// never loads anything outside itself. One thread at a time.
class TCellebriteImageStream : public TFileImageStream {
 public:
  // Size 0, logical.
  TCellebriteImageStream();
  ~TCellebriteImageStream() override;

  // The base open with the same arguments (false when it fails), then the report file,
  // read-only whatever read_only says: a file that does not open gives its code as the init
  // status, reported as "TCellebriteImageStream.Create: EXITing with failure, Bad init
  // status = " with the code, and false. The size is the file's.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  // Imports the report's items below a_parent: folders and files, sorted parents first, then
  // appended to out_list (nothing for a null out_list). With a progress object, the import
  // ends after the current element once it no longer runs; what was imported is still
  // appended. A document that breaks off ends the import the same way.
  void ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                             TPAC* progress) override;

  // The report's folder, with its trailing '/'.
  const std::string& BasePath() const { return FBasePath; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The report's bytes at the position; 0 without an open file.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  class Import;

  std::unique_ptr<TStream> FstmFile;  // the open report
  std::string FBasePath;
};

}  // namespace ds

#pragma once
// ProjVICImageStream: a Project VIC case file (image type 34, ".json") opened, read-only, as
// a logical image whose media become folder and file entries. One thread at a time.
//   auto vic = CreateDataStream<TProjVICImageStream>();
//   if (!vic->Open2("/cases/7/vic.json", nullptr, true, false, false, nullptr)) return;
//   vic->ReadLogicalFileSystem(case_entry, &entries, progress);   // entries now own the tree
#include <cstdint>
#include <memory>
#include <string>

#include "images/core/FileImageStream.h"

namespace ds {

class TDataStoreField;

// The deepest folder path a media file may have, in folders (the depth entry orders count).
inline constexpr int32_t kVicMaxFolderDepth = 256;

// Each place a medium was found becomes a file entry (status dstFile_FolderSearch) below the
// folders of its "FilePath" ("\" between names, made once per parent and name), with the
// medium's size as logical and physical size, its hashes as "Acquisition Hash (MD5)" and
// "Acquisition Hash (SHA1)", its category above 0 as "Classification", the file's times
// (UTC), dstDeleted for "Deleted" and dstLostFile for "Unallocated". The file's data is the
// medium's "RelativeFilePath" in the JSON file's folder; a medium whose file is not there
// gets dstCorrupt and no data.
//
// The relative path comes from the file and is trusted for nothing: it must name, below the
// JSON file's folder, a regular file reached through folders only, without "..", an absolute
// start, a drive letter or a symbolic link on the way; anything else counts as "not there".
// A folder path deeper than kVicMaxFolderDepth leaves its file out (counted in the log).
class TProjVICImageStream : public TFileImageStream {
 public:
  TProjVICImageStream();
  ~TProjVICImageStream() override;

  // The base open, then the file. When the file does not open, its status becomes the init
  // status, is reported as "TProjVICImageStream.Create: EXITing with failure, Bad init
  // status = " with that code, and the result is false. Otherwise the size is the file's.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  void Clear() override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  uint32_t RecommendedBufferSize() override { return 65536; }

  // Reads the media into entries and appends them to out_list (not cleared; required, as it
  // owns them afterwards) in tree order, folders first, after applying the time-zone biases.
  // Progress (may be null) gets the title "Importing: " + the file name and the file size as
  // maximum. An unknown data model logs "Unknown Version" and fails the progress; no version
  // line within the first 100 lines adds nothing and says nothing. A cancelled progress ends
  // the reading; the entries made so far are kept.
  void ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                             TPAC* progress) override;

  // "0.1", "1.3" or "2.0" after ReadLogicalFileSystem; empty before or when unknown.
  const std::string& Version() const { return FVersion; }
  // The JSON file's folder with its trailing "/"; empty for a name without a folder.
  const std::string& BasePath() const { return FBasePath; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The file's bytes at the position; 0 without a file.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  TDataStoreField* FFieldAcquiredMD5 = nullptr;   // process-wide field, not owned
  TDataStoreField* FFieldAcquiredSHA1 = nullptr;  // process-wide field, not owned
  TDataEntry* FRootEntry = nullptr;               // the parent being read into, not owned
  TPAC* FProgress = nullptr;                      // not owned; may be null
  std::unique_ptr<TStream> FstmFile;              // the open JSON file
  std::string FVersion;
  std::string FBasePath;
};

}  // namespace ds

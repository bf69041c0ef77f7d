#pragma once
// UFDImageStream: a UFD extraction of a mobile device (image types 23 "UFD Zip", 24 "UFD Tar",
// 25 "UFD Bin"): an INI description (".UFD") naming the dump beside it (ZIP, TAR or raw),
// whose bytes the stream presents as its own. A reader is used by one thread at a time.
//   auto ufd = CreateDataStream<TUEFDImageStream>();
//   if (!ufd->Open2("/cases/7/phone.ufd", nullptr, true, false, false, nullptr)) return;
//   ufd->ReadLogicalFileSystem(image_entry, &entries, progress);
#include <cstdint>
#include <memory>
#include <string>

#include "images/core/FileImageStream.h"
#include "images/ufd/UFDDescription.h"

namespace ds {

// The progress text while the files are listed.
inline constexpr const char* kUFDReadingText = "Reading UEFD filesystem...";
// The progress text while the times of one metadata document are applied.
inline constexpr const char* kUFDRebuildTimesText = "Rebuilding file times...";
// The init status of a dump that does not open.
inline constexpr uint32_t kUFDDumpOpenFailed = 2;

// The dump's name part of a description's dump name: the text after its last "\", ":" or
// "/"; empty when that is empty, "." or "..".
std::string UFDDumpFileName(const std::string& dump_name);

// As a logical image it lists the archive's files through the archive reader, then rebuilds
// their times from the MessagePack documents such extractions carry: for every entry
// "<image>\metadata<N>\metadata.msgpack", the files under "<image>\filesystem<N>\" take the
// times the document stores under their path below that folder ("mtime" Modified, "ctime"
// ModifiedRecord, "btime" Created, "atime" Accessed; nanoseconds since 1970). The entries
// are processed on several worker threads; each changes only the entry it holds and the
// document is only read.
// Only the name part of the dump's name in the description is used (split at "\", ":" and
// "/"), so a description never reaches outside its own folder; a name part "." or ".." is
// no dump. A reader is used by one thread at a time.
class TUEFDImageStream : public TFileImageStream {
 public:
  // Size 0, logical, no dump reader.
  TUEFDImageStream();
  ~TUEFDImageStream() override;

  // The base open with the same arguments; false when it fails or the extension of name is
  // not ".UFD" (any case). Then the description is read and the dump opened: a description
  // that does not open gives its open code, a dump that does not open 2; either becomes the
  // init status, is reported as "TUEFDImageStream.Open2: cannot open the extraction, init
  // status = " with the code (to the error report, not the trace), OpenFailureReason names the
  // description or the dump and goes to the trace, and the result is false. A description of
  // an unknown kind (or none) opens with size 0 and no dump reader.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  // The archive's entries (nothing for a raw dump), then the times of every metadata
  // document applied. Nothing when out_list is null. Without a progress object the pass runs
  // to its end; with one it goes on while the object is running.
  void ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                             TPAC* progress) override;
  uint32_t RecommendedBufferSize() override { return 65536; }

  TUEFDType ImageType() const { return FImageType; }
  // The dump reader; null without one.
  TSegmentedFileImageStream* BaseImageStream() const { return FBaseImageStream.get(); }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The dump reader's bytes at this stream's position; 0 without a dump reader.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  // Reads the description and opens the dump; 0 or the init status.
  uint32_t OpenExtraction(const std::string& name);
  // Applies the times of the metadata document entry to the entries of out_list below
  // "<a_parent>\filesystem<number>\".
  void RebuildTimes(TDataEntry* a_parent, TDataEntry* entry, const std::string& number,
                    TListOfEntries* out_list, TPAC* progress);

  std::unique_ptr<TSegmentedFileImageStream> FBaseImageStream;  // the dump's reader
  TUEFDType FImageType = ufdNOT;
  std::unique_ptr<TStream> FStmFile;  // the open description
};

}  // namespace ds

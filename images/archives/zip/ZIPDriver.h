#pragma once
// ZIPDriver: the file drivers of ZIP archives: TZIPDriver recognises a ZIP, picks the class
// that claims it (plain, ZIP64, encrypted or a document sub-driver) and turns its data into
// member entries; TZIPItemDriver describes one member. A driver object is used by one thread
// at a time; the hooks (RegisterZipSubDriver, SetZipEntryProcessorFactory) are safe from any
// thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "entries/data/VirtualEntries.h"
#include "entries/drivers/FileDriver.h"

namespace ds {

class TZipFileList;

// The option of a property tree that limits the members listed ("ZIPMAX").
inline constexpr const char* kZipMaxOption = "ZIPMAX";
// The most items PreviewFile lists.
constexpr int32_t kZipPreviewMaxFiles = 20000;
// The name a folder named "." gets as an entry.
inline constexpr const char* kZipDotFolderName = "_.";

// The property tree "ZIP Data" shows each local header once, in at most this many nodes each
// (the header's node, its ten fields, its name and its encryption flag), and no more nodes
// than an archive of its size holds when every member has its own local header and directory
// record (30 and 46 bytes at least): 65,536 and 13 for every 76 bytes of it.
inline constexpr int64_t kZipTreeNodesPerHeader = 13;
inline constexpr int64_t kZipFreeTreeNodes = 65536;
inline constexpr int64_t kZipArchiveBytesPerHeader = 76;
// The nodes the property tree of an archive of archive_size bytes may hold.
int64_t ZipTreeNodeBudget(int64_t archive_size);

// Adds a sub-driver class to the ones every TZIPDriver creates (in this order); a class
// registered twice is kept once.
void RegisterZipSubDriver(TFileDriverClass driver_class);
// The registered sub-driver classes, in registration order.
std::vector<TFileDriverClass> ZipSubDriverClasses();

// Makes the archive extractor of a ZIP entry: (entry, stream positioned at 0); null for none.
using ZipEntryProcessorFactory =
    std::function<std::unique_ptr<TObject>(TDataEntry* a_data_entry, TStream* a_data_stream)>;
// Replaces the factory (an empty function removes it).
void SetZipEntryProcessorFactory(ZipEntryProcessorFactory factory);

// Encrypted members always get a TZipDataInfo carrying their encryption, so they read
// decrypted (with the password the entry reader hands over) or as 0 bytes, never as
// ciphertext.
//
// Two hooks are filled by modules built on top of this one:
//   - sub-drivers: RegisterZipSubDriver(&TDocXDriver::StaticClass()) before any TZIPDriver is
//     made; every TZIPDriver (the exact class, not its descendants) adds the registered classes
//     in registration order, then TZip_Encrypted_Driver. A sub-driver derives from TZIPDriver
//     and overrides ValidType(TObject* data): data is the TZipFileList of the archive (valid for
//     the call only) or, when it is something else, the sub-driver walks its own driver stream
//     with PopulateZipList. It reads member bytes from its driver stream at DataOffset.
//   - the archive extractor: SetZipEntryProcessorFactory(f); TZIPDriver::EntryProcessor checks
//     the stream's signature, seeks it to 0 and returns f(entry, stream) (null without f).
class TZIPDriver : public TFileDriver {
 public:
  TZIPDriver();

  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  // Fewer than 4 bytes: buffer_size := 4, fdrBufferTooSmall. A local header, a data-descriptor
  // (split) marker or "PK00" at the start: fdrValid.
  static TFDValidResult ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size);
  // The archive extractor of the hook (see above); null without a stream, for a stream that
  // does not start with one of the three signatures, or without a factory.
  static std::unique_ptr<TObject> EntryProcessor(TDataEntry* a_data_entry, TStream* a_data_stream);
  // The property tree "ZIP Data" of the archive in in_stream. False without a class or a
  // stream, or when no member was listed. Members the list leaves out mark an_entry (may be
  // null) corrupt and go to the trace, as in ProcessEntry; so do members the option "ZIPMAX"
  // leaves out, directory records that name a local header shown already (each header is read
  // and shown once) and headers past the tree's node budget (ZipTreeNodeBudget).
  static bool ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                TStream* in_stream, int64_t record_location,
                                std::unique_ptr<TPropertyNode>& a_property_list);

  // Adds the sub-drivers when the object is exactly a TZIPDriver.
  void InitDriver() override;
  using TFileDriver::ValidType;
  // The class that claims the driver stream: null when it does not start with a ZIP
  // signature; else a sub-driver's class, TZip64_Driver, an encrypted class or this class.
  // Members the list leaves out (see ProcessEntry) go to Refused() and the trace, and set
  // Corrupted; the sub-drivers are handed the same list.
  TFileDriverClass ValidType() override;
  // Member entries (TZipDataEntry) into out_list (which owns them), folders first, each a
  // child of its folder's entry or of a_data_entry. A corrupt member (its local header missing,
  // or its data shared with another member) gets no data info. False without entry, stream or
  // list, or when neither the central directory lists members nor the stream starts with "PK"
  // (a program in front of an archive lists through its directory). A member whose data run
  // past the archive's end is listed with its sizes and marked corrupt; one whose path would
  // add more folders than the archive's size allows (FolderBudget) is not listed. Either way
  // the reason goes to Refused() and the trace, and a_data_entry is marked corrupt. A walk over
  // the local headers (no usable central directory) that stops at a record it cannot read
  // before the archive's end says where, why and how many members it read. A member compressed
  // by a method the member reader cannot expand (Deflate64, LZMA, ...) is marked corrupt and
  // its reason traced and added to Refused(); the archive's entry is not marked for it.
  bool ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream, TListOfEntries* out_list,
                    TPAC* progress) override;
  // Why members of the last ProcessEntry, ProcessFile, PreviewFile or ValidType were left out,
  // are cut short or cannot be expanded, one text each.
  const std::vector<std::string>& Refused() const { return FRefused; }
  // What the last ProcessEntry, ProcessFile, PreviewFile or ValidType met that is no fault of
  // the archive (zero padding after its end record: how many bytes), one text each; traced,
  // and "Notes" in the metadata lists and the property tree. The archive is not marked for it.
  const std::vector<std::string>& Notes() const { return FNotes; }
  // "Files", "Comments" and one line per member (name, VT, date, VT, size, VT, compressed
  // size) into the list's string list, from the local-header walk. Members the walk leaves
  // out: their reasons in Refused() and the trace, and Corrupted set. The lines' text is
  // bounded by the archive's size: past that bound a folder that no member names is not given
  // a line of its own when its one child is another such folder (its path starts the child's).
  bool ProcessFile(TProcessMetaDataList* process_meta_data_list) override;
  // The same lines for at most 20,000 members from the central directory, folders ending in
  // "/"; no "Files" or "Comments". Members left out, also by the cap, are said as by
  // ProcessFile.
  bool PreviewFile(TProcessMetaDataList* process_meta_data_list) override;

  // Where each part of a split archive starts in the stream ProcessEntry reads (-1: the part
  // is missing); [0] for a single-file archive.
  void SetDiskStartPositions(std::vector<int64_t> value) { FDiskStartPosition = std::move(value); }
  // The last walk met a ZIP64 member.
  bool IsZip64() const { return FIsZip64; }

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Keeps the list's refusals in FRefused, sets FCorrupted when there are any and traces them.
  void NoteRefused(const TZipFileList& list);
  // Keeps the list's notes in FNotes and traces them.
  void NoteNotes(const TZipFileList& list);

  std::vector<int64_t> FDiskStartPosition{0};
  bool FIsZip64 = false;
  std::vector<std::string> FRefused;
  std::vector<std::string> FNotes;
};

class TZip64_Driver : public TZIPDriver {
 public:
  static TDriverInformation Details();
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TZip_Encrypted_Driver : public TZIPDriver {
 public:
  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions() { return {}; }
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TZip64_Encrypted_Driver : public TZip64_Driver {
 public:
  static TDriverInformation Details();
  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

// Describes one member of an archive.
class TZIPItemDriver : public TFileDriver {
 public:
  static TDriverInformation Details();
  // The property tree "ZIP Item" of the local header at record_location in in_stream. False
  // without a class or a stream, or when no local header is there.
  static bool ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                TStream* in_stream, int64_t record_location,
                                std::unique_ptr<TPropertyNode>& a_property_list);

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

// The entry of one member of a ZIP archive; Attributes 0, made by TZIPItemDriver.
class TZipDataEntry : public TOSDataEntry {
 public:
  void Init() override;
  TFileDriverClass GeneratingDriver() const override { return &TZIPItemDriver::StaticClass(); }

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds

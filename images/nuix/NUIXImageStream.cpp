/*
 * Reads a logical image through a file-safe library: a segment holds the library's handle to the
 * safe file, and the image stream lists the safe's folders and files as entries whose data infos
 * carry the library's file id and size. Readers and the file driver find their way back to the
 * image stream through the device reader that roots them. They then read content through one
 * shared buffer, or read properties through the segment's queries. The segment must be opened
 * first; Open2, ReadLogicalFileSystem and ReadProperties each call Open, which returns at once
 * when a handle is already held.
 */
#include "images/nuix/NUIXImageStream.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "devices/drives/DeviceEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/drivers/DataEntryUtils.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Text.h"
#include "images/nuix/NuixBinding.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// The last format whose data-info record has no base record.
constexpr uint32_t kLastFormatWithoutBaseRecord = 38;
// Refills start at a multiple of this many bytes.
constexpr int64_t kRefillAlignment = 512;
// The status that Open and Open2 give when the safe file is missing or the library cannot open it.
constexpr uint32_t kStatusMissing = 2;
// The attribute given to folder entries; file entries get zero.
constexpr int64_t kDirectoryAttribute = 16;

// The text a library call wrote into buffer: up to the first zero, never past the buffer.
std::string TextOf(const std::u16string& buffer) {
  // When the library wrote no zero, find gives npos and substr takes the whole buffer.
  const size_t end = buffer.find(u'\0');
  return Utf16ToUtf8(std::u16string_view(buffer).substr(0, end));
}

// The text of a name query with capacity characters; nullopt-like false when the library
// says it wrote none.
bool QueryText(NuixTextQuery* query, int32_t safe, int32_t id, int32_t capacity,
               std::string& text) {
  if (query == nullptr || capacity <= 0) return false;
  std::u16string buffer(static_cast<size_t>(capacity), u'\0');
  // A zero result means the library wrote nothing, so text is left as it was.
  if (query(safe, id, buffer.data(), capacity) == 0) return false;
  text = TextOf(buffer);
  return true;
}

}  // namespace

// ---- TNUIXDataEntry ------------------------------------------------------------------------

const EntryClassInfo& TNUIXDataEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TNUIXDataEntry>(
      "NUIXImageStream.TNUIXDataEntry", "TNUIXDataEntry", &TOSDataEntry::StaticClass());
  return info;
}

// Entries of this class name TNUIXFileDriver as their driver; its ProcessProperties accepts this
// class and no other.
TFileDriverClass TNUIXDataEntry::GeneratingDriver() const {
  return &TNUIXFileDriver::StaticClass();
}

// ---- TNUIXDataInfo -------------------------------------------------------------------------

const DataInfoClassInfo& TNUIXDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TNUIXDataInfo>(
      "NUIXImageStream.TNUIXDataInfo", "TNUIXDataInfo", &TDataInfo::StaticClass());
  return info;
}

// Content of a TNUIXDataInfo is read with TNUIXReader.
const DataReaderClassInfo* TNUIXDataInfo::DataReaderClass() { return &TNUIXReader::StaticClass(); }

void TNUIXDataInfo::Assign(const TDataInfo* a_source) {
  TDataInfo::Assign(a_source);
  // The file id and size are copied only from another TNUIXDataInfo; any other source copies just
  // the base part.
  if (const auto* source = dynamic_cast<const TNUIXDataInfo*>(a_source)) {
    FFileID = source->FFileID;
    FSize = source->FSize;
  }
}

void TNUIXDataInfo::LoadFromStream(TStream& stm_data) {
  const auto* version_stream = dynamic_cast<const TPLVersionStream*>(&stm_data);
  // A stream that is not a version stream always has the base record; a version stream has it only
  // past format 38. For example, format 38 reads just the 12 bytes below, while format 39 reads
  // the base record first.
  if (version_stream == nullptr ||
      FormatNumber(version_stream->Version()) > kLastFormatWithoutBaseRecord) {
    TDataInfo::LoadFromStream(stm_data);
  }
  // Twelve bytes: the 4-byte file id and the 8-byte size.
  RequireStreamRecord(stm_data, 12, "TNUIXDataInfo");
  FFileID = stm_data.ReadValue<int32_t>();
  FSize = stm_data.ReadValue<int64_t>();
}

void TNUIXDataInfo::SaveToStream(TStream& stm_data) {
  // The base record comes first, the order LoadFromStream expects for formats after
  // kLastFormatWithoutBaseRecord.
  TDataInfo::SaveToStream(stm_data);
  stm_data.WriteValue<int32_t>(FFileID);
  stm_data.WriteValue<int64_t>(FSize);
}

// ---- TNUIXReader ---------------------------------------------------------------------------

const DataReaderClassInfo& TNUIXReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TNUIXReader>(
      "NUIXImageStream.TNUIXReader", "TNUIXReader", &TDataReader::StaticClass());
  return info;
}

int32_t TNUIXReader::Read(void* buffer, int32_t count) {
  // The image stream is reached through parent, root reader, device reader and its data stream; a
  // missing link at any step reads nothing.
  auto* parent = dynamic_cast<TDataReader*>(FParent);
  auto* device = parent != nullptr ? dynamic_cast<TDeviceReader*>(parent->RootReader()) : nullptr;
  auto* safe = device != nullptr ? dynamic_cast<TNUIXImageStream*>(device->DataStream()) : nullptr;
  if (safe == nullptr || count <= 0) return 0;
  // ReadAt sets the stream's position under its lock, so readers sharing the one stream each keep
  // their own position in FPosition.
  const int32_t got = safe->ReadAt(FDataInfo, FPosition, buffer, count);
  if (got <= 0) return 0;
  FPosition += got;
  return got;
}

// ---- TNUIXFileImageSegment -----------------------------------------------------------------

TNUIXFileImageSegment::TNUIXFileImageSegment(TSegmentedFileImageStream* image_stream,
                                             int32_t segment_number, const std::string& file_name)
    : TFileImageSegment(image_stream, segment_number, file_name) {}

TNUIXFileImageSegment::~TNUIXFileImageSegment() {
  // After the library was unloaded (which closes every safe) the handle is gone with it.
  if (FHandle >= 0 && NuixFileSafeLoaded()) {
    NuixFileSafe().CloseFileSafe(FHandle);
    NuixSafeClosed();
  }
  FHandle = -1;
}

uint32_t TNUIXFileImageSegment::Open() {
  // An open segment reports success at once, which makes repeated calls to Open harmless.
  if (FHandle >= 0) return 0;
  std::error_code ec;
  // The error_code form of exists is used, so a path that cannot be checked counts as missing and
  // throws nothing; this case is not reported.
  if (!std::filesystem::exists(FFileName, ec)) return kStatusMissing;
  const NuixEntryPoints& nuix = NuixFileSafe();
  // Without the library, the handle is -1 and is treated as a failed open, which is reported.
  const int32_t handle =
      NuixFileSafeLoaded() ? nuix.OpenFileSafe(Utf8ToUtf16(FFileName).c_str()) : -1;
  if (handle < 0) {
    if (FImageStream != nullptr) {
      FImageStream->ReportError(std::string(kNuixOpenErrorText) + "\"" + FFileName + "\".",
                                kStatusMissing);
    }
    return kStatusMissing;
  }
  FHandle = handle;
  NuixSafeOpened();
  return 0;
}

bool TNUIXFileImageSegment::ReadProperties(int32_t file_id, TPropertyNode* parent_property) {
  if (parent_property == nullptr || FHandle < 0 || !NuixFileSafeLoaded()) return false;
  const NuixEntryPoints& nuix = NuixFileSafe();
  parent_property->AddNodeProperty("File ID", Variant(file_id), "", -1, -1, false, 0);
  const std::pair<const char*, NuixTextQuery*> texts[] = {
      {"Filename", nuix.GetFileName},  {"Full Path", nuix.GetFullPath},
      {"Owner", nuix.GetFileOwner},    {"Owner Domain", nuix.GetOwnerDomain},
      {"Owner SID", nuix.GetOwnerSID}, {"MD5 Hash", nuix.GetFileHash},
  };
  for (const auto& [name, query] : texts) {
    std::string text;
    // A query that fails or writes nothing leaves its property out, rather than adding an empty
    // one.
    if (QueryText(query, FHandle, file_id, kNuixPropertyTextCapacity, text)) {
      parent_property->AddNodeProperty(name, Variant(text), "", -1, -1, false, 0);
    }
  }
  const std::pair<const char*, NuixIdQuery64*> times[] = {
      {"Creation Time", nuix.GetCreationTime},
      {"Modification Time", nuix.GetModificationTime},
      {"Access Time", nuix.GetAccessTime},
  };
  for (const auto& [name, query] : times) {
    // The times are added as the raw values the library returns; AddFolderContents converts the
    // same values with UnixTimeToDateTime.
    parent_property->AddNodeProperty(name, Variant(query(FHandle, file_id)), "", -1, -1, false, 0);
  }
  return true;
}

// ---- TNUIXImageStream ----------------------------------------------------------------------

const DataStreamClassInfo& TNUIXImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TNUIXImageStream>(
      "NUIXImageStream.TNUIXImageStream", "TNUIXImageStream",
      &TSegmentedFileImageStream::StaticClass());
  return info;
}

void TNUIXImageStream::Init() {
  TSegmentedFileImageStream::Init();
  FIsLogical = true;
  // FSize starts at 1; Read replaces it with the size of each file it reads.
  FSize = 1;
  SetReadBufferMinimumSize(kNuixBufferSize);
}

TFileImageSegmentClass TNUIXImageStream::GetSegmentClass() {
  return [](TSegmentedFileImageStream* owner, int32_t number, const std::string& name) {
    return std::make_unique<TNUIXFileImageSegment>(owner, number, name);
  };
}

bool TNUIXImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                             bool read_volume_info, bool fast_mount,
                             Progress_CallBack_Proc progress) {
  // The base open always gets read_volume_info true, fast_mount false and no progress callback,
  // whatever the caller passed.
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, true, false, nullptr)) {
    return false;
  }
  uint32_t status = 0;
  if (!NuixFileSafeLoaded()) {
    // Without the library nothing can be read: the init status says so, for callers that
    // go by it rather than by the result.
    status = OpenFailed(kErrorModNotFound, "the file-safe library is not loaded");
  } else if (read_only) {
    // A safe is one segment, numbered 1, named by the base file name. When the stream is not
    // read-only, no segment is added and the status stays 0.
    AddSegment(GetSegmentClass()(this, 1, FBaseFileName));
    status = FSegmentList.First()->Open();
    FSegmentFileSizesTotal = 1;
    // When the first open finds the file missing, the segments are cleared. If none remain, the
    // status is kStatusMissing; otherwise the first segment is asked again, and an already open
    // segment answers 0 at once.
    if (status == kStatusMissing) Clear();
    status = FSegmentList.Count() > 0 ? FSegmentList.First()->Open() : kStatusMissing;
  }
  return FinishOpen(status, kNuixBadInitText);
}

// The safe is the first segment; it is null when there is none or when that segment is of another
// class.
TNUIXFileImageSegment* TNUIXImageStream::Safe() const {
  return dynamic_cast<TNUIXFileImageSegment*>(FSegmentList.First());
}

int32_t TNUIXImageStream::Refill(const TNUIXDataInfo& info) {
  // Refills start at the position rounded down to 512 bytes. For example, position 1300 gives 1300
  // − 276 = 1024.
  FBufferPosition = FPosition - FPosition % kRefillAlignment;
  FBytesInBuffer = 0;
  TNUIXFileImageSegment* safe = Safe();
  // At or past the file's size, or without an open safe and a loaded library, the buffer is left
  // empty and 0 is returned.
  if (FBufferPosition >= FSize || safe == nullptr || safe->Handle() < 0 || !NuixFileSafeLoaded()) {
    return 0;
  }
  int32_t got = 0;
  {
    // Library reads are serialised process-wide by this lock, apart from each stream's own
    // FReadLock.
    std::scoped_lock lock(NuixReadContentLock());
    got = NuixFileSafe().ReadContent(safe->Handle(), info.FileID(), FSize, FBufferPosition,
                                     ReadBufferPtr(), ReadBufferSize());
  }
  // The library never places more than the buffer holds; a count beyond it is not believed.
  FBytesInBuffer = std::clamp<int32_t>(got, 0, static_cast<int32_t>(ReadBufferSize()));
  return FBytesInBuffer;
}

int32_t TNUIXImageStream::Read(TDataInfo* data_info, void* buffer, int32_t count) {
  auto* info = dynamic_cast<TNUIXDataInfo*>(data_info);
  if (FPosition < 0 || info == nullptr || Safe() == nullptr || buffer == nullptr) return 0;
  // The buffer belongs to one file id and size; a read of another file drops what it holds.
  if (info->FileID() != FBufferFileID || info->DataSize() != FBufferFileSize) {
    FBytesInBuffer = 0;
    FBufferPosition = 0;
    FBufferFileID = info->FileID();
    FBufferFileSize = info->DataSize();
  }
  FSize = info->DataSize();
  // The library's size may be anything, a negative one too: nothing is read at or past it.
  if (FPosition >= FSize) return 0;
  // For example, with count 4096, size 5000 and position 3000, wanted is 2000.
  const int64_t wanted = std::min<int64_t>(count, FSize - FPosition);
  if (wanted <= 0) return 0;
  // The buffer is reused only when the position falls inside the bytes it holds.
  const bool holds = FBytesInBuffer > 0 && FPosition >= FBufferPosition &&
                     FPosition < FBufferPosition + FBytesInBuffer;
  if (!holds && Refill(*info) == 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < wanted) {
    const int64_t at = FPosition - FBufferPosition;
    // A library that placed fewer bytes than reach the position ends the read here.
    if (at < 0 || at >= FBytesInBuffer) break;
    const int64_t n = std::min<int64_t>(FBytesInBuffer - at, wanted - done);
    std::memcpy(out + done, ReadBufferPtr() + at, static_cast<size_t>(n));
    done += n;
    FPosition += n;
    // After a copy, FPosition sits at the buffer's end, so the refill starts at that aligned
    // position and the loop continues from offset zero.
    if (done < wanted && Refill(*info) == 0) break;
  }
  return static_cast<int32_t>(done);
}

int32_t TNUIXImageStream::ReadAt(TDataInfo* data_info, int64_t position, void* buffer,
                                 int32_t count) {
  // The lock keeps FPosition, FSize and the buffer consistent for the length of one read.
  std::scoped_lock lock(FReadLock);
  FPosition = position;
  return Read(data_info, buffer, count);
}

void TNUIXImageStream::ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                                             TPAC* progress) {
  if (out_list == nullptr || Safe() == nullptr) return;
  if (Safe()->Open() != 0) return;
  // Only entries added by this call get their parent info set below.
  const int32_t before = out_list->Count();
  std::vector<int32_t> expanded;
  const auto* parent_entry = dynamic_cast<const TNUIXDataEntry*>(a_parent);
  // A NUIX parent's record number is the library's folder id; any other parent, or none, lists
  // folder 0.
  const auto folder_id =
      parent_entry != nullptr ? static_cast<int32_t>(a_parent->RecordNumber()) : 0;
  AddFolderContents(a_parent, folder_id, out_list, 0, expanded);
  if (out_list->Count() == 0) return;
  TDataInfo* parent_info = a_parent != nullptr ? a_parent->DataInfo() : nullptr;
  for (int32_t i = before; i < out_list->Count(); ++i) {
    TDataEntry* entry = (*out_list)[i];
    if (entry != nullptr && entry->DataInfo() != nullptr) {
      entry->DataInfo()->SetParentInfo(parent_info);
    }
  }
  out_list->ApplyTZBiases(progress);
}

void TNUIXImageStream::AddFolderContents(TDataEntry* parent, int32_t folder_id,
                                         TListOfEntries* out_list, int32_t depth,
                                         std::vector<int32_t>& expanded) {
  // A library that reports a folder inside itself, or one folder in two places, would make
  // the tree endless: every folder id is expanded once, to a bounded depth.
  if (depth > kNuixMaxFolderDepth ||
      std::find(expanded.begin(), expanded.end(), folder_id) != expanded.end()) {
    return;
  }
  // The id is recorded before its children are visited, so a child that names an ancestor stops at
  // once.
  expanded.push_back(folder_id);
  const NuixEntryPoints& nuix = NuixFileSafe();
  const int32_t safe = Safe()->Handle();
  const int32_t folders = nuix.GetNumFolders(safe, folder_id);
  const int32_t files = nuix.GetNumFiles(safe, folder_id);

  // File counts outside one to kNuixMaxFolderItems add no files. A zero result from GetFilesInfo
  // is taken as success.
  if (files > 0 && files <= kNuixMaxFolderItems) {
    std::vector<int32_t> ids(static_cast<size_t>(files)), lengths(static_cast<size_t>(files));
    if (nuix.GetFilesInfo(safe, folder_id, ids.data(), lengths.data()) == 0) {
      for (const int32_t id : ids) {
        const int32_t length = nuix.GetFileNameLength(safe, id);
        if (length <= 0 || length > kNuixMaxNameLength) continue;
        std::string name;
        // The buffer holds the name length plus two characters; a length of 10 gives a
        // 12-character buffer.
        if (!QueryText(nuix.GetFileName, safe, id, length + 2, name)) continue;
        auto entry = NewEntry<TNUIXDataEntry>();
        entry->SetAttributes(0);
        entry->SetEntryNameUTF8(name);
        // The record number keeps the library's id; ReadLogicalFileSystem uses it as the folder id
        // when this entry is expanded.
        entry->SetRecordNumber(id);
        if (parent != nullptr) entry->SetParent(parent);
        const int64_t size = nuix.GetSizeOfFile(safe, id);
        // The one library size is used as the logical size, the physical size and the data info's
        // size, which Read takes as the file's end.
        entry->SetLogicalSize(size);
        entry->SetPhysicalSize(size);
        entry->SetCreated(UnixTimeToDateTime(nuix.GetCreationTime(safe, id)));
        entry->SetModified(UnixTimeToDateTime(nuix.GetModificationTime(safe, id)));
        entry->SetAccessed(UnixTimeToDateTime(nuix.GetAccessTime(safe, id)));
        entry->SetUTCStatus(true);
        auto info = std::make_unique<TNUIXDataInfo>();
        info->SetFileID(id);
        info->SetDataSize(size);
        // The entry takes the data info, and the list takes the entry.
        entry->SetDataInfo(info.release());
        out_list->Add(entry.release());
      }
    }
  }

  // Files are listed before folders, and each folder is followed at once by its own contents,
  // depth first.
  if (folders > 0 && folders <= kNuixMaxFolderItems) {
    std::vector<int32_t> ids(static_cast<size_t>(folders)), lengths(static_cast<size_t>(folders));
    if (nuix.GetFoldersInfo(safe, folder_id, ids.data(), lengths.data()) == 0) {
      for (size_t i = 0; i < ids.size(); ++i) {
        // Folder name lengths come with GetFoldersInfo, whereas file name lengths are asked per
        // id.
        if (lengths[i] <= 0 || lengths[i] > kNuixMaxNameLength) continue;
        std::string name;
        if (!QueryText(nuix.GetFolderName, safe, ids[i], lengths[i] + 2, name)) continue;
        auto entry = NewEntry<TNUIXDataEntry>();
        entry->SetAttributes(kDirectoryAttribute);
        TDataStatuses status = entry->Status();
        // Folders carry both the dstFolder status and the directory attribute.
        status.Include(dstFolder);
        entry->SetStatus(status);
        entry->SetEntryNameUTF8(name);
        entry->SetRecordNumber(ids[i]);
        if (parent != nullptr) entry->SetParent(parent);
        TDataEntry* folder = entry.get();
        out_list->Add(entry.release());
        AddFolderContents(folder, ids[i], out_list, depth + 1, expanded);
      }
    }
  }
}

bool TNUIXImageStream::ReadProperties(TDataEntry* entry, TPropertyNode* parent_property) {
  TNUIXFileImageSegment* safe = Safe();
  // The safe is opened when needed; an entry without a TNUIXDataInfo gets no properties.
  if (safe == nullptr || safe->Open() != 0 || entry == nullptr) return false;
  const auto* info = dynamic_cast<const TNUIXDataInfo*>(entry->DataInfo());
  if (info == nullptr) return false;
  return safe->ReadProperties(info->FileID(), parent_property);
}

std::unique_ptr<TSegmentedFileImageStream> CreateNuixReader() {
  // The format table names this function as the reader of itNUIX through ReaderMadeBy.
  return CreateDataStream<TNUIXImageStream>();
}

// ---- TNUIXFileDriver -----------------------------------------------------------------------

const FileDriverClassInfo& TNUIXFileDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TNUIXFileDriver>(
      "NUIXImageStream.TNUIXFileDriver", "TNUIXFileDriver", &TFileDriver::StaticClass());
  return info;
}

bool TNUIXFileDriver::ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                        TStream* in_stream, int64_t record_location,
                                        std::unique_ptr<TPropertyNode>& a_property_list) {
  if (an_entry_class != &TNUIXDataEntry::StaticClass() || in_stream == nullptr) return false;
  // A new property tree is made on the entry's stream, or an existing one is renamed, so both get
  // the same tree name.
  if (a_property_list == nullptr) {
    a_property_list = std::make_unique<TPropertyParent>(kNuixPropertyTreeName, in_stream);
  } else {
    a_property_list->SetPropName(kNuixPropertyTreeName);
  }
  TPropertyNode* root = a_property_list->RootProperty();
  if (root == nullptr) return false;
  // The image stream is found through entry reader, base reader, root reader, device reader and
  // its data stream, the same chain TNUIXReader::Read uses.
  auto* entry_reader = dynamic_cast<TEntryReader*>(in_stream);
  TDataReader* top = entry_reader != nullptr ? entry_reader->BaseReader() : nullptr;
  auto* device = top != nullptr ? dynamic_cast<TDeviceReader*>(top->RootReader()) : nullptr;
  auto* safe = device != nullptr ? dynamic_cast<TNUIXImageStream*>(device->DataStream()) : nullptr;
  if (safe == nullptr) return false;
  return safe->ReadProperties(an_entry, root);
}

}  // namespace ds

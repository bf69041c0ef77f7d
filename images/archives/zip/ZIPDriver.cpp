#include "images/archives/zip/ZIPDriver.h"

#include <vector>

#include "entries/data/DataEntry.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveTree.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/zipdefs.h"

namespace ds {
namespace {

const ClassRegistration kRegisterZIPDriver(TZIPDriver::StaticClass());
constexpr uint32_t kZipDriverNumber = 142;
const bool kZipNumbered =
    (FileDriverNumbers()[kZipDriverNumber] = &TZIPDriver::StaticClass(), true);

}  // namespace

const FileDriverClassInfo& TZIPDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TZIPDriver>(
      "ZIPDriver.TZIPDriver", "TZIPDriver", &TFileDriver::StaticClass());
  return info;
}

TDriverInformation TZIPDriver::Details() {
  TDriverInformation info = TFileDriver::Details();
  info.SetShortDisplayName("Zip");
  info.ImageNumber = 24;
  info.DriverType = {dtCOMMON, dtARCHIVE};
  info.PreviewType = ptFileList;
  info.FileDriverNumber = kZipDriverNumber;
  info.DataInfoType = {fddtContainer, fddtCompound};
  return info;
}

TFileExtensionArray TZIPDriver::GetValidExtensions() {
  return {"zip", "zipx", "jar", "afz", "ipa", "ipsw"};
}

TFDValidResult TZIPDriver::ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size) {
  if (buffer == nullptr || buffer_size < 4) {
    buffer_size = 4;
    return fdrBufferTooSmall;
  }
  const uint32_t sig = ByteReader(buffer, 4).LE32(0);
  return sig == kZipLocalSignature || sig == kZipDescriptorSignature || sig == kZipSpannedSignature
             ? fdrValid
             : fdrNotValid;
}

void TZIPDriver::InitDriver() {}

TFileDriverClass TZIPDriver::ValidType() {
  TStream* stream = DriverStream();
  if (stream == nullptr) return nullptr;
  uint8_t head[4] = {};
  stream->SetPosition(0);
  int32_t size = stream->Read(head, 4);
  return ValidTypeBuffer(head, size) == fdrValid ? &StaticClass() : nullptr;
}

bool TZIPDriver::ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream,
                              TListOfEntries* out_list, TPAC* progress) {
  if (a_data_stream == nullptr) return false;
  ZipDiskStart disk_start;
  if (!FDiskStartPosition.empty()) {
    disk_start = [this](uint32_t disk) -> std::optional<int64_t> {
      if (disk >= FDiskStartPosition.size() || FDiskStartPosition[disk] < 0) return std::nullopt;
      return FDiskStartPosition[disk];
    };
  }
  const ZipDirectory dir = ReadZipDirectory(*a_data_stream, disk_start);
  FCorrupted = !dir.Complete;
  TDataInfo* parent_info = a_data_entry != nullptr ? a_data_entry->DataInfo() : nullptr;
  std::vector<ArchiveItem> items;
  items.reserve(dir.Members.size());
  for (const ZipMember& m : dir.Members) {
    ArchiveItem item{
        .Name = m.Name,
        .Folder = m.IsFolder(),
        .LogicalSize = static_cast<int64_t>(std::min<uint64_t>(m.UncompressedSize, INT64_MAX)),
        .PhysicalSize = static_cast<int64_t>(std::min<uint64_t>(m.CompressedSize, INT64_MAX)),
        .RecordLocation = static_cast<int64_t>(std::min<uint64_t>(m.LocalHeaderOffset, INT64_MAX)),
        .Modified = m.Modified()};
    if (m.Encryption != zeNone) item.Status.Include(dstEncrypted);
    if (!item.Folder) {
      item.Data = MakeZipMemberInfo(*a_data_stream, m, parent_info, disk_start);
      if (!item.Data) item.Status.Include(dstCorrupt);
    }
    items.push_back(std::move(item));
  }
  BuildArchiveTree(a_data_entry, items, out_list);
  DoProgress(this, 100, progress);
  return !dir.Members.empty();
}

}  // namespace ds

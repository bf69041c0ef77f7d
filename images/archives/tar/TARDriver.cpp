#include "images/archives/tar/TARDriver.h"

#include <span>
#include <vector>

#include "entries/data/DataEntry.h"
#include "foundation/streams/DataInformation.h"
#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveTree.h"
#include "images/archives/tar/TarLister.h"

namespace ds {
namespace {

const ClassRegistration kRegisterTARDriver(TTARDriver::StaticClass());
constexpr uint32_t kTarDriverNumber = 117;
const bool kTarNumbered =
    (FileDriverNumbers()[kTarDriverNumber] = &TTARDriver::StaticClass(), true);

}  // namespace

const FileDriverClassInfo& TTARDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TTARDriver>(
      "TARDriver.TTARDriver", "TTARDriver", &TFileDriver::StaticClass());
  return info;
}

TDriverInformation TTARDriver::Details() {
  TDriverInformation info = TFileDriver::Details();
  info.SetShortDisplayName("TAR");
  info.ImageNumber = 24;
  info.DriverType = {dtARCHIVE};
  info.PreviewType = ptFileList;
  info.FileDriverNumber = kTarDriverNumber;
  info.DataInfoType = {fddtContainer, fddtCompound};
  return info;
}

TFDValidResult TTARDriver::ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size) {
  if (buffer == nullptr || buffer_size < 512) {
    buffer_size = 512;
    return fdrBufferTooSmall;
  }
  return TarChecksumValid(std::span<const uint8_t, 512>(buffer, 512)) ? fdrValid : fdrNotValid;
}

void TTARDriver::InitDriver() {}

TFileDriverClass TTARDriver::ValidType() {
  TStream* stream = DriverStream();
  if (stream == nullptr) return nullptr;
  uint8_t head[512] = {};
  stream->SetPosition(0);
  int32_t size = stream->Read(head, 512);
  return ValidTypeBuffer(head, size) == fdrValid ? &StaticClass() : nullptr;
}

bool TTARDriver::ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream,
                              TListOfEntries* out_list, TPAC* progress) {
  if (a_data_stream == nullptr) return false;
  const TarListing listing = ListTar(*a_data_stream);
  FCorrupted = !listing.Complete;
  TDataInfo* parent_info = a_data_entry != nullptr ? a_data_entry->DataInfo() : nullptr;
  std::vector<ArchiveItem> items;
  items.reserve(listing.Members.size());
  for (const TarMember& m : listing.Members) {
    // A hard link ("1") is listed as a folder, as the driver always did.
    const bool folder = m.IsDirectory() || m.IsHardLink();
    const int64_t logical =
        static_cast<int64_t>(std::min<uint64_t>(m.Sparse ? m.RealSize : m.Size, INT64_MAX));
    ArchiveItem item{.Name = m.Name,
                     .Folder = folder,
                     .LogicalSize = folder ? 0 : logical,
                     .PhysicalSize = folder ? 0 : (logical + 511) / 512 * 512,
                     .RecordLocation = m.HeaderOffset,
                     .Modified = m.MTime ? UnixTimeToDateTime(*m.MTime) : 0};
    if (item.Modified == 0) item.Modified = UnixTimeToDateTime(0);
    if (m.IsSymbolicLink()) item.Status.Include(dstSymbolicLink);
    if (!folder && !m.IsSymbolicLink()) {
      item.Data = MakeTarMemberInfo(m, parent_info);
      if (!item.Data) item.Status.Include(dstCorrupt);
    }
    items.push_back(std::move(item));
  }
  BuildArchiveTree(a_data_entry, items, out_list);
  DoProgress(this, 100, progress);
  return false;
}

}  // namespace ds

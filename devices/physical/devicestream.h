#pragma once
// devicestream: the base of every raw device read sector by sector (TDeviceStream); a sector
// the disk refuses reaches a reader as zeros and joins the bad-sector set. Opening, closing and
// the raw sector read are the subclass's (TPhysicalDevice). No lock: one reader at a time.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "foundation/containers/rbtreeGeneric.h"
#include "foundation/datastreams/DataStreams.h"
#include "foundation/system/ProgressEvent.h"
#include "platform/Devices.h"

namespace ds {

enum TDriveType : uint8_t {
  dtUnknown,
  dtNoDrive,
  dtRemovable,
  dtFixed,
  dtNetwork,
  dtDVDorCD,
  dtRAM,
  dtDVD,
  dtCD,
};

// Sectors per chunk and per page.
constexpr uint32_t kMaxReadSectors = 32;
// The page's alignment in memory, so that a device opened without buffering may read into it.
constexpr size_t kPageAlignment = 65536;

// TDeviceStream turns byte reads into whole-sector reads of the device. It keeps one page of
// sectors (FMaxReadSectors = 32 of them, aligned to 64 KiB), reads sectors in chunks of 32,
// re-reads a failed chunk sector by sector, and delivers every sector that still cannot be
// read as zeros while recording its number in the bad-sector set. Where the device allows
// (MaxCombinedSectors), the whole windows inside a long read go to the device as one read;
// when that read fails they are read again window by window, so the caller sees the same
// bytes and the same bad sectors either way. A sector the disk refuses
// thus reaches a reader as zeros, never as an error; OnProgressCallBack hears of each one.
//
// Opening, closing and the raw sector read are left to the subclass (TPhysicalDevice). The
// subclass keeps Size = FTotalSectors x FSectorSize while a device is open, and calls
// InvalidatePage whenever the device behind the stream changes.
class TDeviceStream : public TErrorDataStream {
 public:
  // Closed: no page, no handle, geometry -1, 32 sectors per chunk, an empty bad-sector set.
  TDeviceStream();
  // As above, with the device path stored; nothing is opened.
  explicit TDeviceStream(std::string device_v);
  // Marks the handle closed (the subclass has closed it), frees the page and the set.
  ~TDeviceStream() override;

  // The stream read: whole sectors through the page. Returns the bytes delivered (unreadable
  // sectors count, as zeros) and advances the position by that many. 0 at or beyond Size,
  // for a negative count, with sector size 0, or when no page can be had.
  int32_t Read(void* buffer, int32_t count) override;

  // Reads count whole sectors into buffer (count x sector size bytes): chunks of
  // FMaxReadSectors; after a failed chunk every sector from that chunk to the end is read
  // alone, and each one that fails is zero-filled and recorded. True when none failed.
  bool ReadSectors(int64_t start_sector, int32_t count, void* buffer);
  // ReadSectors clipped to the device: false only for a start outside 0..FTotalSectors - 1;
  // zero-filled sectors count as read.
  bool ReadSectorsInRange(int64_t start_sector, int32_t count, void* buffer);
  // Records a bad sector once. Returns the callback's continue flag for a new one (true when
  // no callback is set); true, without a callback, for a sector already known.
  bool AddBadBlock(int64_t sector);
  // Frees the page and allocates one of size bytes, rounded up to whole sectors; false (and
  // no page) for size 0, sector size 0 or a failed allocation.
  bool AllocatePage(uint32_t size);

  // The page size in bytes.
  uint32_t BufferSize() override { return static_cast<uint32_t>(FPageSize); }
  void SetBufferSize(uint32_t value) override { AllocatePage(value); }
  // The logical sector size.
  uint32_t BlockSize() override { return FSectorSize; }
  void SetBlockSize(uint32_t value) override { SetSectorSize(value); }
  // Sets the logical sector size, and the physical one while that is still 0.
  void SetSectorSize(uint32_t value);
  int32_t BadBlockCount() override { return FBadBlockList ? FBadBlockList->Count() : 0; }

  // Reads number whole sectors from sector into buf; false when the device did not deliver
  // every byte.
  virtual bool ReadRawSectors(int64_t sector, int32_t number, void* buf) = 0;
  // The most sectors one ReadRawSectors may take when a read covers several whole windows;
  // 0 (the default): every window is read on its own. A device answers more than 0 only
  // where one large read gives the same bytes as the windows read one by one.
  virtual int32_t MaxCombinedSectors() const { return 0; }
  // Opens a device; mode is not used by the devices of this system.
  virtual bool OpenDevice(const std::string& device_str, int32_t mode) = 0;
  virtual bool CloseDevice() = 0;

  const TProgressEvent& OnProgressCallBack() const { return FProgressCallBack; }
  void SetOnProgressCallBack(TProgressEvent value) { FProgressCallBack = std::move(value); }
  const std::string& DeviceName() const { return FDeviceName; }
  const std::string& DeviceDesc() const { return FDeviceDesc; }
  TDriveType DriveType() const { return FDriveType; }
  void SetDriveType(TDriveType value) { FDriveType = value; }
  int64_t TotalSectors() const { return FTotalSectors; }
  void SetTotalSectors(int64_t value) { FTotalSectors = value; }
  uint32_t LogicalSectorSize() const { return FSectorSize; }
  void SetLogicalSectorSize(uint32_t value) { SetSectorSize(value); }
  uint32_t PhysicalSectorSize() const { return FPhysicalSectorSize; }
  void SetPhysicalSectorSize(uint32_t value) { FPhysicalSectorSize = value; }
  int64_t Cylinders() const { return FCylinders; }
  int64_t TracksPerCylinder() const { return FTracksPerCylinder; }
  int64_t SectorsPerTrack() const { return FSectorsPerTrack; }
  int64_t DeviceSize() const { return FDeviceSize; }
  void SetDeviceSize(int64_t value) { FDeviceSize = value; }
  int64_t DeviceFreeSize() const { return FDeviceFreeSize; }
  void SetDeviceFreeSize(int64_t value) { FDeviceFreeSize = value; }
  // The bad sectors in ascending order.
  const TRBTree<int64_t>& BadBlockList() const { return *FBadBlockList; }
  uint32_t MaxReadSectors() const { return FMaxReadSectors; }
  // The open device, or null.
  RawDeviceHandle* DeviceHandle() const { return FDeviceHandle.get(); }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Forgets what the page holds, so the next read goes to the device. Called whenever the
  // device behind the stream is opened or closed.
  void InvalidatePage() { FPageStartSector = -1; }

  struct PageFree {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  TProgressEvent FProgressCallBack;
  std::unique_ptr<RawDeviceHandle> FDeviceHandle;  // null while closed
  std::string FDeviceName;
  std::string FDeviceDesc;
  TDriveType FDriveType = dtUnknown;
  int64_t FTotalSectors = 0;
  uint32_t FSectorSize = 0;          // bytes; the stream's block size
  uint32_t FPhysicalSectorSize = 0;  // bytes; 0 when unknown
  int64_t FCylinders = -1;
  int64_t FTracksPerCylinder = -1;
  int64_t FSectorsPerTrack = -1;
  int64_t FDeviceSize = 0;
  int64_t FDeviceFreeSize = 0;
  int64_t FPageStartSector = -1;             // first sector the page holds; -1: it holds nothing
  std::unique_ptr<uint8_t, PageFree> FPage;  // kPageAlignment-aligned
  int32_t FPageSize = 0;                     // bytes
  int32_t FSectorsInPage = 0;    // sectors the page holds (its capacity while it holds none)
  uint32_t FPageSectorSize = 0;  // the sector size the page was cut for
  std::unique_ptr<TRBTree<int64_t>> FBadBlockList;
  uint32_t FMaxReadSectors = kMaxReadSectors;
};

}  // namespace ds

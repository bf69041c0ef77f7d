#pragma once
// DrvMan_Raid: the drive entry of a RAID set (TDriveDataEntRaid) and the reader of its ".PLR"
// description file (TRAIDImageStream). An entry is built by one thread; its streams are used
// by one thread at a time, and the entry (its image members) must outlive them.
//   auto entry = TDriveDataEntRaid::CreatewData("Array", 2, 64, 2, -1, true, false);
//   entry->Segments().push_back(std::make_unique<TRaidSegmentImage>("/c/d1.dd", -1));
//   std::unique_ptr<TDataStream> set = entry->RequestDriveStream(nullptr);
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "images/core/FileImageStream.h"
#include "images/raid/RaidSegments.h"
#include "images/raid/RaidStream.h"
#include "platform/Status.h"

namespace ds {

// Storage-bus values of the layouts.
inline constexpr uint32_t kBusJBOD = 128;
inline constexpr uint32_t kBusRaid0 = 129;
inline constexpr uint32_t kBusRaid5 = 130;
inline constexpr uint32_t kBusRaid6 = 134;
// The largest stripe unit a set may have, in bytes.
inline constexpr int32_t kMaxRaidStripeSize = 1 << 28;
// How deep descriptions may name descriptions as members (the outer one counting 1), and the
// status of one that goes deeper (a circular dependency: a description naming itself).
inline constexpr int32_t kMaxRaidNesting = 4;
inline constexpr uint32_t kErrorRaidNesting = 1059;
// The largest description file read, in bytes.
inline constexpr size_t kMaxRaidDescriptionSize = size_t{1} << 20;

// Whether sets read from a description file may open physical drives (false by default).
// Safe from any thread.
void SetRaidDescriptionDrivesAllowed(bool value);
bool RaidDescriptionDrivesAllowed();

// An entry names the set, its layout (storage bus 128 JBOD, 129 RAID 0, 130 RAID 5, 134
// RAID 6), stripe size, layout parameters and members (RaidSegments.h), and hands out the set
// (RaidStream.h) as its drive stream. Entries persist in the options section "Raid_Arrays"
// (keys "Raid<N>nm", "sb", "sz", "ss", "s1", "s2", "ah", "rsc", members under "Raid<N>rs<i>")
// and in streams:
//
//   the drive-entry record, i32 stripe size, i32 special 1, i32 special 2, u8 flag,
//   i32 member count (0 to 255), the member records, the name (string field)
class TDriveDataEntRaid : public TDriveDataEntRaidStub {
 public:
  // Create: access mode amHWRaid, storage bus 0, block size 512, no members.
  TDriveDataEntRaid();
  ~TDriveDataEntRaid() override;

  // raid_type_index 0..3 gives the storage bus 128, 129, 130, 134 (any other: 0); the stripe
  // is stripe_in_k KiB (a value that does not fit 32 bits gives 0, an unreadable set).
  static std::unique_ptr<TDriveDataEntRaid> CreatewData(const std::string& raid_name,
                                                        int32_t raid_type_index,
                                                        int32_t stripe_in_k, int32_t special1,
                                                        int32_t special2, bool async_helix,
                                                        bool is_software);
  // The entry "Raid" + key_prefix of section "Raid_Arrays"; null without options or when a
  // member kind is unknown or the count is outside 0..255.
  static std::unique_ptr<TDriveDataEntBase> CreateFromOptions(TOptions* options,
                                                              int32_t key_prefix);
  static bool CreateNewEntries(TDriveManager* drv_mgr, std::vector<TDriveDataEntBase*>& list) {
    return false;
  }
  void SaveToOptions(TOptions* options, int32_t key_prefix) override;

  std::string ddeDeviceName() const override { return FRaidUserName; }
  // "RAID 5 (" / "RAID 6 (" / "RAID 0 (" / "JBOD (" + (count - 1) + " segs)"; other buses:
  // count + " segs".
  std::string ddeDeviceDescription() const override;
  void SetddeDeviceDescription(std::string_view value) override {}
  TDeviceType ddeDeviceType() const override { return devRAID; }
  void SetddeDeviceType(TDeviceType value) override {}
  std::string ddeDeviceVolumeName() const override { return FRaidUserName; }
  bool Editable() const override { return true; }
  bool EditDrvEntry() override { return false; }

  // The set (RaidCreateFactory), owned by the caller; null for an unknown layout. Raises
  // ERaidError when a member does not open or may not be opened.
  std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) override;
  // The stream of member seg_idx.
  std::unique_ptr<TDataStream> CreateRaidPartStream(int32_t seg_idx);

  // The base part, then the layout, name and copies of the members (replacing its own).
  void Assign(const TDataInfo* a_source) override;
  void SaveToStream(TStream& stm_data) override;
  // Raises EStreamError for a record cut short and ERaidError for a member count outside
  // 0..255 or an unknown member kind; the access-mode rule runs after the members.
  void LoadFromStream(TStream& stm_data) override;

  // 0 when the layout, stripe, member count and member sizes make a readable set; else 11
  // with a message naming the field.
  Status Validate() const;

  int32_t dderStripeSize() const { return fStripeSize; }
  void SetdderStripeSize(int32_t value) { fStripeSize = value; }
  int32_t dder0SpecialStart() const { return fSpecial1; }
  int32_t dder5XSumStartSeg() const { return fSpecial1; }
  void SetSpecial1(int32_t value) { fSpecial1 = value; }
  int32_t dder5XSumHelix() const { return fSpecial2; }
  void SetSpecial2(int32_t value) { fSpecial2 = value; }
  bool dder5AsyncHelix() const { return fAsyncHelix; }
  void Setdder5AsyncHelix(bool value) { fAsyncHelix = value; }
  std::vector<std::unique_ptr<TRaidSegment>>& dderRaidSegments() { return fRaidSegments; }
  const std::vector<std::unique_ptr<TRaidSegment>>& dderRaidSegments() const {
    return fRaidSegments;
  }
  void SetRaidUserName(std::string value) { FRaidUserName = std::move(value); }
  // What the members may open (default: everything, as for sets the user defined).
  const RaidMemberAccess& MemberAccess() const { return FMemberAccess; }
  void SetMemberAccess(RaidMemberAccess value) { FMemberAccess = std::move(value); }

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void ApplyAccessModeRule();

  int32_t fStripeSize = 0;
  int32_t fSpecial1 = 0;
  int32_t fSpecial2 = 0;
  bool fAsyncHelix = false;
  std::vector<std::unique_ptr<TRaidSegment>> fRaidSegments;
  std::string FRaidUserName;
  RaidMemberAccess FMemberAccess;
};

// The set of a RAID entry by its storage bus, members added and completed; null for another
// bus. Raises what the members raise.
std::unique_ptr<TRaidStream> RaidCreateFactory(TDriveDataEntRaid& entry);

// Reads a ".PLR" description: the set it describes, as one image.
//
// A ".PLR" file is "PLrs" followed by an entry's record (TDriveDataEntRaid) as written to a plain
// stream. Its members were chosen by whoever wrote the file, so a set read from one opens physical
// drives only when SetRaidDescriptionDrivesAllowed(true) was called (off by default), and takes
// relative image names from the file's folder.
class TRAIDImageStream : public TFileImageStream {
 public:
  ~TRAIDImageStream() override;
  // The base open, then the description read, checked and its set built. False with init
  // status 11 (a malformed or unreadable description), 2 (a member that does not open or may
  // not be opened), 1059 (descriptions nested deeper than kMaxRaidNesting) or the code of the
  // file that does not open; the reason in LastMessage, reported (not traced) with " Code: "
  // and the code after it, and without its full stop the OpenFailureReason.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int64_t GetSize() override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }

  // The message of a refused open: its reason with the full stop; empty after an open that
  // succeeded.
  std::string LastMessage() const;
  const TDriveDataEntRaid* Entry() const { return FEntry.get(); }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The set's bytes at the position; advances by what was delivered.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  // Reads the description and builds its set: 0, or the status of the failure.
  uint32_t OpenSet(const std::string& name);

  std::unique_ptr<TDriveDataEntRaid> FEntry;  // kept: image members live in it
  std::unique_ptr<TRaidStream> fRAID;         // freed before FEntry
};

// A new, unopened reader of ".PLR" descriptions; the image-type table's entry of type 17.
std::unique_ptr<TSegmentedFileImageStream> CreateRaidDescriptionReader();

// Loads the entry a description holds (bytes from the magic on). nullopt-like: null with
// status 11 and a message when the magic, a field or the checks fail.
std::unique_ptr<TDriveDataEntRaid> DecodeRaidDescription(std::span<const uint8_t> bytes,
                                                         Status& status);
// "PLrs" and the entry's plain record.
std::vector<uint8_t> EncodeRaidDescription(TDriveDataEntRaid& entry);

// Registers the RAID drive kind with the device-data factory at start-up. Called by the library's
// start-up (RegisterXModules), before InitModules.
void RegisterRaidModule();

}  // namespace ds

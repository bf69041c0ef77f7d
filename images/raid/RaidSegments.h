#pragma once
// RaidSegments: the descriptions of a RAID set's members (TRaidSegment and its kinds). A
// description makes its member's stream, within what RaidMemberAccess allows, and persists in
// streams and in options. One thread at a time.
//   TRaidSegmentImage member("/cases/7/disk1.dd", -1);   // -1: measure the image
//   std::unique_ptr<TDataStream> stream = member.CreateStream(access);
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/datastreams/DataStreams.h"
#include "images/raid/RaidStream.h"

namespace ds {

class CustomIniFile;
struct DeviceLayer;
class MemberImage;

// The options section of RAID sets and their members.
inline constexpr std::string_view kRaidArraysSection = "Raid_Arrays";

// Asks the user for text: (caption, prompt, default text); nullopt when cancelled.
using RaidUserPrompt = std::function<std::optional<std::string>(
    const std::string& caption, const std::string& prompt, const std::string& default_text)>;
// Installs the prompt that repairs physical member paths an older writer cut short ("\\.\PHYSI"
// or empty) while members load from a stream. Without one (tests, services) nothing is asked
// and the path stays as loaded, so the member does not open. Safe from any thread.
void SetRaidUserPrompt(RaidUserPrompt prompt);
inline constexpr std::string_view kRepairCaption = "Handling save issue";
inline constexpr std::string_view kRepairPrompt =
    "Please enter physical drive number (in order for each drive in raid)";

enum TRaidSegmentKind : uint8_t {
  rskPhysical = 1,
  rskImage = 2,
  rskSWPhysical = 11,
  rskSWImage = 22,
  rskRaid5Missing = 100,
  rskJBODMissing = 101,
};

// What the members of a set may open.
struct RaidMemberAccess {
  bool allow_devices = true;     // physical kinds may open their drive
  std::string base_folder;       // relative image names are taken from here ("" : as given)
  DeviceLayer* layer = nullptr;  // not owned; null: the Linux device layer
};

// Kinds (typeNo): 1 a physical drive, 11 a region of one (software RAID), 2 an image, 22 a
// region of one, 100 a missing RAID 5 member (rebuilt by the set), 101 a missing JBOD member
// (zeros).
//
// Members named by outside bytes (a RAID description file) name devices and paths chosen by
// whoever wrote the file. RaidMemberAccess says what a member may open: physical drives only
// with allow_devices, and relative image names inside base_folder.
//
// Stream record (little-endian): u32 kind, i64 size; physical and image kinds then a u32 byte
// count and UTF-16LE text; SW kinds then i64 start. A string count of 0 or less reads as
// empty (only the count is consumed); one cut off or beyond the bytes left raises Exception
// "Stream Data Invalid"; an odd count is consumed whole.
class TRaidSegment {
 public:
  TRaidSegment() = default;
  explicit TRaidSegment(int64_t size) : FSize(size) {}
  virtual ~TRaidSegment();
  TRaidSegment(const TRaidSegment&) = delete;
  TRaidSegment& operator=(const TRaidSegment&) = delete;

  virtual uint8_t typeNo() const { return 0; }
  virtual std::string getCaption() const = 0;
  virtual int32_t getImageIndex() const = 0;
  // The member's stream, owned by the caller. Raises ERaidError when the member does not open
  // or may not be opened under access.
  virtual std::unique_ptr<TDataStream> CreateStream(const RaidMemberAccess& access) = 0;
  // A new member of the same kind with this one's values.
  virtual std::unique_ptr<TRaidSegment> Clone() const = 0;
  virtual void Assign(const TRaidSegment& source) { FSize = source.FSize; }

  // The record above. Loading raises EStreamError when a fixed field runs past the end and
  // Exception "Stream Data Invalid" when a name does.
  virtual void SaveToStream(TStream& stm_data) const;
  virtual void LoadFromStream(TStream& stm_data);
  // Keys key_prefix + "TYPE", "sz" and the kind's own in section "Raid_Arrays".
  virtual void SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const;
  virtual void LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix);

  // The member whose record starts at the stream's position. Raises ERaidError for an unknown
  // kind (the record cannot be skipped) and EStreamError for a record cut short.
  static std::unique_ptr<TRaidSegment> LoadFromStreamFactory(TStream& stm_data);
  // The member under key_prefix; null for an unknown kind (kind 0 included).
  static std::unique_ptr<TRaidSegment> LoadFromOptionsFactory(CustomIniFile& ini,
                                                              const std::string& key_prefix);
  // A new member of a kind (kinds 0 and 1 both give a physical member); null when unknown.
  static std::unique_ptr<TRaidSegment> CreateOfKind(uint32_t kind);

  std::string rsCaption() const { return getCaption(); }
  int32_t rsImageIndex() const { return getImageIndex(); }
  // The size as a byte-size text.
  std::string GetSize() const;

  int64_t FSize = 0;  // bytes; -1 asks the plain kinds to measure
};

class TRaidSegmentPhyHD : public TRaidSegment {
 public:
  TRaidSegmentPhyHD() = default;
  // size -1 measures the drive (0 when it does not open).
  TRaidSegmentPhyHD(std::string name, int64_t size, DeviceLayer* layer = nullptr);

  uint8_t typeNo() const override { return rskPhysical; }
  std::string getCaption() const override { return FPhysicalName; }
  int32_t getImageIndex() const override { return 0; }
  // The drive opened read-only. Refused without access.allow_devices.
  std::unique_ptr<TDataStream> CreateStream(const RaidMemberAccess& access) override;
  std::unique_ptr<TRaidSegment> Clone() const override;
  void Assign(const TRaidSegment& source) override;
  void SaveToStream(TStream& stm_data) const override;
  void LoadFromStream(TStream& stm_data) override;
  void SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const override;
  void LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix) override;

  std::string FPhysicalName;  // Windows form: "\\.\PHYSICALDRIVE" + n
};

class TSWRaidSegmentPhyHD : public TRaidSegmentPhyHD {
 public:
  TSWRaidSegmentPhyHD() = default;
  TSWRaidSegmentPhyHD(std::string name, int64_t start, int64_t size, DeviceLayer* layer = nullptr);

  uint8_t typeNo() const override { return rskSWPhysical; }
  std::string getCaption() const override;
  // The drive's bytes from FStart on, FSize of them.
  std::unique_ptr<TDataStream> CreateStream(const RaidMemberAccess& access) override;
  std::unique_ptr<TRaidSegment> Clone() const override;
  void Assign(const TRaidSegment& source) override;
  void SaveToStream(TStream& stm_data) const override;
  void LoadFromStream(TStream& stm_data) override;
  void SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const override;
  void LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix) override;

  int64_t FStart = 0;
};

class TRaidSegmentImage : public TRaidSegment {
 public:
  TRaidSegmentImage();
  // size -1 measures the image (0 when it does not open).
  TRaidSegmentImage(std::string file_name, int64_t size);
  ~TRaidSegmentImage() override;

  uint8_t typeNo() const override { return rskImage; }
  std::string getCaption() const override { return FFileName; }
  int32_t getImageIndex() const override { return 1; }
  // The image's drive stream; the image entry (MemberImages.h) is made on first use and kept
  // by the member, which must outlive the stream.
  std::unique_ptr<TDataStream> CreateStream(const RaidMemberAccess& access) override;
  std::unique_ptr<TRaidSegment> Clone() const override;
  void Assign(const TRaidSegment& source) override;
  void SaveToStream(TStream& stm_data) const override;
  void LoadFromStream(TStream& stm_data) override;
  void SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const override;
  void LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix) override;

  // The path the member opens under access: backslashes become '/', a relative name lies in
  // access.base_folder.
  std::string ResolvedPath(const RaidMemberAccess& access) const;

  std::string FFileName;
  std::unique_ptr<MemberImage> FImageInfo;  // made on first CreateStream
};

class TSWRaidSegmentImage : public TRaidSegmentImage {
 public:
  TSWRaidSegmentImage() = default;
  TSWRaidSegmentImage(std::string file_name, int64_t start, int64_t size);

  uint8_t typeNo() const override { return rskSWImage; }
  std::string getCaption() const override;
  std::unique_ptr<TDataStream> CreateStream(const RaidMemberAccess& access) override;
  std::unique_ptr<TRaidSegment> Clone() const override;
  void Assign(const TRaidSegment& source) override;
  void SaveToStream(TStream& stm_data) const override;
  void LoadFromStream(TStream& stm_data) override;
  void SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const override;
  void LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix) override;

  int64_t FStart = 0;
};

class TRaidSegment5MissingDrive : public TRaidSegment {
 public:
  using TRaidSegment::TRaidSegment;
  uint8_t typeNo() const override { return rskRaid5Missing; }
  std::string getCaption() const override { return "Missing RAID 5 member"; }
  int32_t getImageIndex() const override { return 2; }
  // An empty TRaid5MissingSegStream; the set completes it.
  std::unique_ptr<TDataStream> CreateStream(const RaidMemberAccess& access) override;
  std::unique_ptr<TRaidSegment> Clone() const override;
};

class TRaidSegmentJBODMissingDrive : public TRaidSegment {
 public:
  using TRaidSegment::TRaidSegment;
  uint8_t typeNo() const override { return rskJBODMissing; }
  std::string getCaption() const override { return "Missing JBOD member"; }
  int32_t getImageIndex() const override { return 3; }
  // FSize zero bytes.
  std::unique_ptr<TDataStream> CreateStream(const RaidMemberAccess& access) override;
  std::unique_ptr<TRaidSegment> Clone() const override;
};

}  // namespace ds

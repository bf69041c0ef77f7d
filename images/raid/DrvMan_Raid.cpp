#include "images/raid/DrvMan_Raid.h"

#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "foundation/datastreams/DataReader.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/persistence/IniFiles.h"
#include "foundation/startup/Modules.h"
#include "images/core/ImageReaderRegistry.h"
#include "images/core/SegmentFiles.h"
#include "platform/Files.h"
#include "platform/WinError.h"

namespace ds {
namespace {

std::atomic<bool> g_description_drives_allowed{false};

constexpr std::string_view kDescriptionMagic = "PLrs";

// How deep descriptions are being opened on this thread: a description whose member is a
// description (itself, or one that names it back) would otherwise open without end.
thread_local int32_t t_open_depth = 0;

class DepthScope {
 public:
  DepthScope() { ++t_open_depth; }
  ~DepthScope() { --t_open_depth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

std::string RaidKey(int32_t key_prefix) { return "Raid" + std::to_string(key_prefix); }

bool IsSoftwareMember(const TRaidSegment* segment) {
  return segment != nullptr &&
         (segment->typeNo() == rskSWPhysical || segment->typeNo() == rskSWImage);
}

void InitRaidModule() { DeviceDataFactory().RegisterClass(&TDriveDataEntRaid::StaticClass()); }

}  // namespace

void RegisterRaidModule() { RegisterModule(kImagesModuleOrder + 30, InitRaidModule, nullptr); }

std::unique_ptr<TSegmentedFileImageStream> CreateRaidDescriptionReader() {
  return CreateDataStream<TRAIDImageStream>();
}

void SetRaidDescriptionDrivesAllowed(bool value) { g_description_drives_allowed.store(value); }
bool RaidDescriptionDrivesAllowed() { return g_description_drives_allowed.load(); }

// ---- TDriveDataEntRaid -----------------------------------------------------------------

TDriveDataEntRaid::TDriveDataEntRaid() {
  FAccessMode = amHWRaid;
  FStorageBus = 0;
  FBlockSize = 512;
}

TDriveDataEntRaid::~TDriveDataEntRaid() = default;

std::unique_ptr<TDriveDataEntRaid> TDriveDataEntRaid::CreatewData(
    const std::string& raid_name, int32_t raid_type_index, int32_t stripe_in_k, int32_t special1,
    int32_t special2, bool async_helix, bool is_software) {
  auto entry = std::make_unique<TDriveDataEntRaid>();
  if (is_software) entry->FAccessMode = amSWRaid;
  entry->FDeviceSize = 0;
  entry->FRaidUserName = raid_name;
  static constexpr uint32_t kBuses[] = {kBusJBOD, kBusRaid0, kBusRaid5, kBusRaid6};
  if (raid_type_index >= 0 && raid_type_index < 4) entry->FStorageBus = kBuses[raid_type_index];
  const int64_t stripe = int64_t{stripe_in_k} * 1024;
  entry->fStripeSize = stripe > 0 && stripe <= std::numeric_limits<int32_t>::max()
                           ? static_cast<int32_t>(stripe)
                           : 0;
  entry->fSpecial1 = special1;
  entry->fSpecial2 = special2;
  entry->fAsyncHelix = async_helix;
  return entry;
}

std::string TDriveDataEntRaid::ddeDeviceDescription() const {
  const auto count = static_cast<int64_t>(fRaidSegments.size());
  switch (FStorageBus) {
    case kBusRaid5:
      return fmt::format("RAID 5 ({} segs)", count - 1);
    case kBusRaid6:
      return fmt::format("RAID 6 ({} segs)", count - 1);
    case kBusRaid0:
      return fmt::format("RAID 0 ({} segs)", count - 1);
    case kBusJBOD:
      return fmt::format("JBOD ({} segs)", count - 1);
    default:
      return fmt::format("{} segs", count);
  }
}

void TDriveDataEntRaid::ApplyAccessModeRule() {
  FAccessMode = amHWRaid;
  if (!fRaidSegments.empty() && (IsSoftwareMember(fRaidSegments.front().get()) ||
                                 IsSoftwareMember(fRaidSegments.back().get()))) {
    FAccessMode = amSWRaid;
  }
}

Status TDriveDataEntRaid::Validate() const {
  const auto count = static_cast<int64_t>(fRaidSegments.size());
  int64_t least = 1;
  switch (FStorageBus) {
    case kBusJBOD:
      break;
    case kBusRaid0:
      if (fSpecial1 < 0 || fSpecial1 > kMaxRaidStripeSize) {
        return {kErrorBadFormat, fmt::format("first stripe extra {} is outside 0 to {}", fSpecial1,
                                             kMaxRaidStripeSize)};
      }
      break;
    case kBusRaid5:
      least = 2;
      break;
    case kBusRaid6:
      least = 4;
      break;
    default:
      return {kErrorBadFormat, fmt::format("layout {} is not 128, 129, 130 or 134", FStorageBus)};
  }
  if (FStorageBus != kBusJBOD && (fStripeSize <= 0 || fStripeSize > kMaxRaidStripeSize)) {
    return {kErrorBadFormat,
            fmt::format("stripe size {} is outside 1 to {}", fStripeSize, kMaxRaidStripeSize)};
  }
  if (count < least || count > kMaxRaidMembers) {
    return {kErrorBadFormat,
            fmt::format("member count {} is outside {} to {}", count, least, kMaxRaidMembers)};
  }
  int32_t missing = 0;
  for (size_t i = 0; i < fRaidSegments.size(); ++i) {
    const TRaidSegment& segment = *fRaidSegments[i];
    if (segment.FSize < -1 || segment.FSize > kMaxRaidMemberSize) {
      return {kErrorBadFormat, fmt::format("member {} size {} is outside -1 to {}", i,
                                           segment.FSize, kMaxRaidMemberSize)};
    }
    int64_t start = 0;
    if (const auto* sw = dynamic_cast<const TSWRaidSegmentPhyHD*>(&segment)) start = sw->FStart;
    if (const auto* sw = dynamic_cast<const TSWRaidSegmentImage*>(&segment)) start = sw->FStart;
    if (start < 0 || start > kMaxRaidMemberSize) {
      return {kErrorBadFormat,
              fmt::format("member {} start {} is outside 0 to {}", i, start, kMaxRaidMemberSize)};
    }
    if (segment.typeNo() == rskRaid5Missing) {
      ++missing;
      if (FStorageBus != kBusRaid5 && FStorageBus != kBusRaid6) {
        return {kErrorBadFormat, fmt::format("member {} is a missing RAID 5 member in a set of "
                                             "layout {}",
                                             i, FStorageBus)};
      }
    }
  }
  if (missing > 1) {
    return {kErrorBadFormat, fmt::format("{} members are missing; one can be rebuilt", missing)};
  }
  return {};
}

std::unique_ptr<TDataStream> TDriveDataEntRaid::CreateRaidPartStream(int32_t seg_idx) {
  return fRaidSegments.at(static_cast<size_t>(seg_idx))->CreateStream(FMemberAccess);
}

std::unique_ptr<TDataStream> TDriveDataEntRaid::RequestDriveStream(TImageOptions* in_options) {
  return RaidCreateFactory(*this);
}

std::unique_ptr<TRaidStream> RaidCreateFactory(TDriveDataEntRaid& entry) {
  std::unique_ptr<TRaidStream> set;
  switch (entry.ddeStorageBus()) {
    case kBusJBOD:
      set = CreateDataStream<TJBOD_SpanStream>();
      break;
    case kBusRaid0: {
      auto raid0 = CreateDataStream<TRaid0Stream>();
      raid0->SetFirstStripSize(entry.dder0SpecialStart());
      set = std::move(raid0);
      break;
    }
    case kBusRaid5:
    case kBusRaid6: {
      std::unique_ptr<TRaid5Stream> raid5;
      if (entry.ddeStorageBus() == kBusRaid5) {
        raid5 = CreateDataStream<TRaid5Stream>();
      } else {
        raid5 = CreateDataStream<TRaid6Stream>();
      }
      raid5->SetXSumStartSeg(static_cast<uint8_t>(entry.dder5XSumStartSeg() & 0xFF));
      raid5->SetXSumHelix(static_cast<int8_t>(static_cast<uint8_t>(entry.dder5XSumHelix() & 0xFF)));
      raid5->SetSynchronous(entry.dder5AsyncHelix());
      set = std::move(raid5);
      break;
    }
    default:
      return nullptr;
  }
  set->SetStripSize(entry.dderStripeSize());
  const auto count = static_cast<int32_t>(entry.dderRaidSegments().size());
  for (int32_t i = 0; i < count; ++i) set->AddStreamToRaid(entry.CreateRaidPartStream(i));
  set->CompleteCreate();
  return set;
}

void TDriveDataEntRaid::Assign(const TDataInfo* a_source) {
  TDriveDataEntBase::Assign(a_source);
  const auto* source = dynamic_cast<const TDriveDataEntRaid*>(a_source);
  if (source == nullptr || source == this) return;
  fStripeSize = source->fStripeSize;
  fSpecial1 = source->fSpecial1;
  fSpecial2 = source->fSpecial2;
  fAsyncHelix = source->fAsyncHelix;
  FRaidUserName = source->FRaidUserName;
  fRaidSegments.clear();
  for (const auto& segment : source->fRaidSegments) fRaidSegments.push_back(segment->Clone());
}

void TDriveDataEntRaid::SaveToStream(TStream& stm_data) {
  TDriveDataEntBase::SaveToStream(stm_data);
  stm_data.WriteValue<int32_t>(fStripeSize);
  stm_data.WriteValue<int32_t>(fSpecial1);
  stm_data.WriteValue<int32_t>(fSpecial2);
  stm_data.WriteValue<uint8_t>(fAsyncHelix ? 1 : 0);
  stm_data.WriteValue<int32_t>(static_cast<int32_t>(fRaidSegments.size()));
  for (const auto& segment : fRaidSegments) segment->SaveToStream(stm_data);
  WriteSaveStreamString(stm_data, FRaidUserName);
}

void TDriveDataEntRaid::LoadFromStream(TStream& stm_data) {
  TDriveDataEntBase::LoadFromStream(stm_data);
  const auto stripe = stm_data.ReadValue<int32_t>();
  const auto special1 = stm_data.ReadValue<int32_t>();
  const auto special2 = stm_data.ReadValue<int32_t>();
  const bool flag = stm_data.ReadValue<uint8_t>() != 0;
  const auto count = stm_data.ReadValue<int32_t>();
  if (count < 0 || count > kMaxRaidMembers) {
    throw ERaidError(
        fmt::format("RAID member count {} is outside 0 to {}", count, kMaxRaidMembers));
  }
  std::vector<std::unique_ptr<TRaidSegment>> segments;
  segments.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    segments.push_back(TRaidSegment::LoadFromStreamFactory(stm_data));
  RequireStreamRecord(stm_data, 4, "RAID set name");
  std::string name = ReadStoredSaveStreamString(stm_data);
  fStripeSize = stripe;
  fSpecial1 = special1;
  fSpecial2 = special2;
  fAsyncHelix = flag;
  fRaidSegments = std::move(segments);
  FRaidUserName = std::move(name);
  FBlockSize = 512;
  ApplyAccessModeRule();
}

std::unique_ptr<TDriveDataEntBase> TDriveDataEntRaid::CreateFromOptions(TOptions* options,
                                                                        int32_t key_prefix) {
  if (options == nullptr) return nullptr;
  auto entry = std::make_unique<TDriveDataEntRaid>();
  const std::string p = RaidKey(key_prefix);
  options->Open();
  try {
    CustomIniFile* ini = options->IniFile();
    if (ini == nullptr) {
      options->Close();
      return nullptr;
    }
    const std::string_view s = kRaidArraysSection;
    entry->FRaidUserName = ini->ReadString(s, p + "nm", "");
    entry->FStorageBus = static_cast<uint32_t>(ini->ReadInteger(s, p + "sb", 0));
    const std::string size_text = ini->ReadString(s, p + "sz", "0");
    try {
      entry->FDeviceSize = std::stoll(size_text);
    } catch (...) {
      entry->FDeviceSize = 0;
    }
    entry->fStripeSize = ini->ReadInteger(s, p + "ss", 0);
    entry->fSpecial1 = ini->ReadInteger(s, p + "s1", 0);
    entry->fSpecial2 = ini->ReadInteger(s, p + "s2", 0);
    entry->fAsyncHelix = ini->ReadBool(s, p + "ah", false);
    const int32_t count = ini->ReadInteger(s, p + "rsc", 0);
    bool ok = count >= 0 && count <= kMaxRaidMembers;
    for (int32_t i = 0; ok && i < count; ++i) {
      auto segment = TRaidSegment::LoadFromOptionsFactory(*ini, p + "rs" + std::to_string(i));
      ok = segment != nullptr;
      if (ok) entry->fRaidSegments.push_back(std::move(segment));
    }
    options->Close();
    if (!ok) return nullptr;
  } catch (...) {
    options->Close();
    throw;
  }
  entry->ApplyAccessModeRule();
  return entry;
}

void TDriveDataEntRaid::SaveToOptions(TOptions* options, int32_t key_prefix) {
  if (options == nullptr) return;
  const std::string p = RaidKey(key_prefix);
  options->Open();
  try {
    if (CustomIniFile* ini = options->IniFile()) {
      const std::string_view s = kRaidArraysSection;
      ini->WriteString(s, p + "nm", FRaidUserName);
      ini->WriteInteger(s, p + "sb", static_cast<int32_t>(FStorageBus));
      ini->WriteString(s, p + "sz", std::to_string(FDeviceSize));
      ini->WriteInteger(s, p + "ss", fStripeSize);
      ini->WriteInteger(s, p + "s1", fSpecial1);
      ini->WriteInteger(s, p + "s2", fSpecial2);
      ini->WriteBool(s, p + "ah", fAsyncHelix);
      ini->WriteInteger(s, p + "rsc", static_cast<int32_t>(fRaidSegments.size()));
      for (size_t i = 0; i < fRaidSegments.size(); ++i) {
        fRaidSegments[i]->SaveToOptions(*ini, p + "rs" + std::to_string(i));
      }
    }
  } catch (...) {
    options->Close();
    throw;
  }
  options->Close();
}

const DriveEntryClassInfo& TDriveDataEntRaid::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntRaid>(
      "DrvMan_Raid.TDriveDataEntRaid", "TDriveDataEntRaid", &TDriveDataEntRaidStub::StaticClass());
  return info;
}

// ---- Description files -----------------------------------------------------------------

std::unique_ptr<TDriveDataEntRaid> DecodeRaidDescription(std::span<const uint8_t> bytes,
                                                         Status& status) {
  if (bytes.size() < kDescriptionMagic.size() ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), kDescriptionMagic.size()) !=
          kDescriptionMagic) {
    status = {kErrorBadFormat, "the RAID description does not start with \"PLrs\""};
    return nullptr;
  }
  if (bytes.size() > kMaxRaidDescriptionSize) {
    status = {kErrorBadFormat,
              fmt::format("the RAID description is larger than {} bytes", kMaxRaidDescriptionSize)};
    return nullptr;
  }
  TMemoryStream stream(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));
  auto entry = std::make_unique<TDriveDataEntRaid>();
  try {
    entry->LoadFromStream(stream);
  } catch (const std::exception& e) {
    status = {kErrorBadFormat, fmt::format("the RAID description cannot be read: {}", e.what())};
    return nullptr;
  }
  status = entry->Validate();
  if (!status.ok()) return nullptr;
  return entry;
}

std::vector<uint8_t> EncodeRaidDescription(TDriveDataEntRaid& entry) {
  TMemoryStream stream;
  stream.WriteBuffer(kDescriptionMagic.data(), static_cast<int32_t>(kDescriptionMagic.size()));
  entry.SaveToStream(stream);
  return stream.Bytes();
}

TRAIDImageStream::~TRAIDImageStream() { fRAID.reset(); }

std::string TRAIDImageStream::LastMessage() const {
  return FOpenFailureReason.empty() ? std::string() : FOpenFailureReason + ".";
}

bool TRAIDImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                             bool read_volume_info, bool fast_mount,
                             Progress_CallBack_Proc progress) {
  fRAID.reset();
  FEntry.reset();
  if (!TFileImageStream::Open2(name, p_device_info, read_only, read_volume_info, fast_mount,
                               std::move(progress))) {
    return false;
  }
  const uint32_t status = OpenSet(name);
  if (status != 0) {
    fRAID.reset();
    FEntry.reset();
    FSize = 0;
  }
  // This reader's line is the failure's own message with " Code: " and the code after it; it
  // goes to the error report only, as it always did, and carries the reason.
  return FinishOpen(status, {}, status == 0 ? std::string() : LastMessage() + " Code: ");
}

uint32_t TRAIDImageStream::OpenSet(const std::string& name) {
  DepthScope depth;
  if (t_open_depth > kMaxRaidNesting) {
    return OpenFailed(
        kErrorRaidNesting,
        fmt::format("The RAID description \"{}\" nests more than {} descriptions deep.", name,
                    kMaxRaidNesting));
  }
  int error = 0;
  const std::optional<std::string> text = ReadRegularFile(name, kMaxRaidDescriptionSize, &error);
  if (!text) {
    return OpenFailed(error == EFBIG ? kErrorBadFormat : WinErrorFromErrno(error),
                      fmt::format("The RAID description \"{}\" could not be read.", name));
  }
  Status status;
  FEntry = DecodeRaidDescription(
      std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()), status);
  if (!FEntry) return OpenFailed(status.code(), fmt::format("\"{}\": {}.", name, status.message()));
  const std::string folder = FolderOfPath(name);
  FEntry->SetMemberAccess(RaidMemberAccess{.allow_devices = RaidDescriptionDrivesAllowed(),
                                           .base_folder = folder.empty() ? "." : folder});
  try {
    fRAID = RaidCreateFactory(*FEntry);
  } catch (const std::exception& e) {
    return OpenFailed(kErrorFileNotFound, fmt::format("\"{}\": {}.", name, e.what()));
  }
  if (!fRAID || !fRAID->Valid()) {
    return OpenFailed(kErrorBadFormat,
                      fmt::format("\"{}\": the members do not make a readable set.", name));
  }
  FSize = fRAID->Size();
  FPosition = 0;
  return 0;
}

int64_t TRAIDImageStream::GetSize() { return fRAID ? fRAID->Size() : 0; }

int32_t TRAIDImageStream::ReadImage(void* buffer, int32_t count) {
  if (!fRAID || count <= 0 || FPosition < 0) return 0;
  const auto got = static_cast<int32_t>(fRAID->ReadUpToAt(FPosition, buffer, count));
  FPosition += got;
  return got;
}

const DataStreamClassInfo& TRAIDImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TRAIDImageStream>(
      "DrvMan_Raid.TRAIDImageStream", "TRAIDImageStream", &TFileImageStream::StaticClass());
  return info;
}

}  // namespace ds

#include "images/raid/RaidSegments.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "devices/physical/physicaldevice.h"
#include "entries/datainfo/OffsetStream.h"
#include "foundation/persistence/IniFiles.h"
#include "foundation/streams/StreamStrings.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Text.h"
#include "images/core/MemberImages.h"
#include "images/raid/RaidStream.h"

namespace ds {
namespace {

std::mutex g_prompt_lock;  // guards g_prompt
RaidUserPrompt g_prompt;

constexpr std::string_view kPhysicalDrivePrefix = "\\\\.\\PHYSICALDRIVE";

// The path of drive number answer, or nullopt when the answer is not a decimal number.
std::optional<std::string> DrivePathFromAnswer(std::string answer) {
  const auto first = answer.find_first_not_of(" \t");
  const auto last = answer.find_last_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  answer = answer.substr(first, last - first + 1);
  if (answer.size() > 9 ||
      !std::ranges::all_of(answer, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(kPhysicalDrivePrefix) + std::to_string(std::stoi(answer));
}

// Asks until the answer is a drive number or the user cancels; the path stays on cancel.
void RepairPhysicalName(std::string& name) {
  RaidUserPrompt prompt;
  {
    std::scoped_lock lock(g_prompt_lock);
    prompt = g_prompt;
  }
  if (!prompt) return;
  while (std::optional<std::string> answer =
             prompt(std::string(kRepairCaption), std::string(kRepairPrompt), "0")) {
    if (std::optional<std::string> path = DrivePathFromAnswer(*answer)) {
      name = *path;
      return;
    }
  }
}

DeviceLayer& LayerOf(DeviceLayer* layer) {
  return layer != nullptr ? *layer : DefaultDeviceLayer();
}

void WriteMemberString(TStream& stm_data, const std::string& text) {
  const std::string bytes = Utf8ToUtf16LE(text);
  stm_data.WriteValue<uint32_t>(static_cast<uint32_t>(bytes.size()));
  if (!bytes.empty()) stm_data.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A member name, read as strictly as every other string of a stored record: a count of 0 or
// less gives "" after the count alone; a count cut off, or one past the bytes left, raises
// Exception "Stream Data Invalid", as the fields after it would otherwise come from its text.
// Any other count is consumed whole (an odd last byte is dropped from the text).
std::string ReadMemberString(TStream& stm_data) {
  return ReadStoredStringFromStream(stm_data, /*as_utf8=*/false);
}

std::string Key(const std::string& prefix, std::string_view suffix) {
  return prefix + std::string(suffix);
}

int64_t ReadInt64Option(CustomIniFile& ini, const std::string& key, int64_t default_value) {
  const std::string text = ini.ReadString(kRaidArraysSection, key, "");
  try {
    size_t used = 0;
    const int64_t value = std::stoll(text, &used);
    return used == text.size() ? value : default_value;
  } catch (...) {
    return default_value;
  }
}

void WriteInt64Option(CustomIniFile& ini, const std::string& key, int64_t value) {
  ini.WriteString(kRaidArraysSection, key, std::to_string(value));
}

std::unique_ptr<TDataStream> Window(std::unique_ptr<TDataStream> stream, int64_t start,
                                    int64_t size) {
  auto window = CreateDataStream<TOffsetStream1>(stream.release(), true);
  window->SetOffset(std::max<int64_t>(start, 0));
  window->SetSize(std::max<int64_t>(size, 0));
  return window;
}

}  // namespace

void SetRaidUserPrompt(RaidUserPrompt prompt) {
  std::scoped_lock lock(g_prompt_lock);
  g_prompt = std::move(prompt);
}

// ---- TRaidSegment ----------------------------------------------------------------------

TRaidSegment::~TRaidSegment() = default;

std::string TRaidSegment::GetSize() const { return FormatByteSize(FSize); }

void TRaidSegment::SaveToStream(TStream& stm_data) const {
  stm_data.WriteValue<uint32_t>(typeNo());
  stm_data.WriteValue<int64_t>(FSize);
}

void TRaidSegment::LoadFromStream(TStream& stm_data) {
  (void)stm_data.ReadValue<uint32_t>();
  FSize = stm_data.ReadValue<int64_t>();
}

void TRaidSegment::SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const {
  ini.WriteInteger(kRaidArraysSection, Key(key_prefix, "TYPE"), typeNo());
  WriteInt64Option(ini, Key(key_prefix, "sz"), FSize);
}

void TRaidSegment::LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix) {
  FSize = ReadInt64Option(ini, Key(key_prefix, "sz"), 0);
}

std::unique_ptr<TRaidSegment> TRaidSegment::CreateOfKind(uint32_t kind) {
  switch (kind) {
    case 0:
    case rskPhysical:
      return std::make_unique<TRaidSegmentPhyHD>();
    case rskImage:
      return std::make_unique<TRaidSegmentImage>();
    case rskSWPhysical:
      return std::make_unique<TSWRaidSegmentPhyHD>();
    case rskSWImage:
      return std::make_unique<TSWRaidSegmentImage>();
    case rskRaid5Missing:
      return std::make_unique<TRaidSegment5MissingDrive>();
    case rskJBODMissing:
      return std::make_unique<TRaidSegmentJBODMissingDrive>();
    default:
      return nullptr;
  }
}

std::unique_ptr<TRaidSegment> TRaidSegment::LoadFromStreamFactory(TStream& stm_data) {
  const int64_t start = stm_data.Position();
  const auto kind = stm_data.ReadValue<uint32_t>();
  std::unique_ptr<TRaidSegment> segment = CreateOfKind(kind);
  if (!segment) throw ERaidError(fmt::format("RAID member kind {} is not known", kind));
  stm_data.SetPosition(start);
  segment->LoadFromStream(stm_data);
  return segment;
}

std::unique_ptr<TRaidSegment> TRaidSegment::LoadFromOptionsFactory(CustomIniFile& ini,
                                                                   const std::string& key_prefix) {
  const int32_t kind = ini.ReadInteger(kRaidArraysSection, Key(key_prefix, "TYPE"), 0);
  if (kind <= 0) return nullptr;  // the options never hold kind 0
  std::unique_ptr<TRaidSegment> segment = CreateOfKind(static_cast<uint32_t>(kind));
  if (segment) segment->LoadFromOptions(ini, key_prefix);
  return segment;
}

// ---- Physical members ------------------------------------------------------------------

TRaidSegmentPhyHD::TRaidSegmentPhyHD(std::string name, int64_t size, DeviceLayer* layer)
    : TRaidSegment(size), FPhysicalName(std::move(name)) {
  if (FSize != -1) return;
  auto device = CreateDataStream<TPhysicalDevice>(LayerOf(layer));
  if (device->OpenDevice(FPhysicalName, 0)) {
    device->SetInfo();
    FSize = device->Size();
  } else {
    FSize = 0;
  }
}

std::unique_ptr<TDataStream> TRaidSegmentPhyHD::CreateStream(const RaidMemberAccess& access) {
  if (!access.allow_devices) {
    throw ERaidError(fmt::format(
        "The RAID description names the drive \"{}\"; drives named by a description file are "
        "not opened unless the option allows it",
        FPhysicalName));
  }
  auto device = CreateDataStream<TPhysicalDevice>(LayerOf(access.layer));
  if (!device->OpenDevice(FPhysicalName, 0)) {
    throw ERaidError(
        fmt::format("The RAID member drive \"{}\" could not be opened", FPhysicalName));
  }
  device->SetInfo();
  return device;
}

std::unique_ptr<TRaidSegment> TRaidSegmentPhyHD::Clone() const {
  auto copy = std::make_unique<TRaidSegmentPhyHD>();
  copy->Assign(*this);
  return copy;
}

void TRaidSegmentPhyHD::Assign(const TRaidSegment& source) {
  TRaidSegment::Assign(source);
  if (const auto* other = dynamic_cast<const TRaidSegmentPhyHD*>(&source)) {
    FPhysicalName = other->FPhysicalName;
  }
}

void TRaidSegmentPhyHD::SaveToStream(TStream& stm_data) const {
  TRaidSegment::SaveToStream(stm_data);
  WriteMemberString(stm_data, FPhysicalName);
}

void TRaidSegmentPhyHD::LoadFromStream(TStream& stm_data) {
  TRaidSegment::LoadFromStream(stm_data);
  FPhysicalName = ReadMemberString(stm_data);
  if (FPhysicalName.empty() || FPhysicalName == "\\\\.\\PHYSI") RepairPhysicalName(FPhysicalName);
}

void TRaidSegmentPhyHD::SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const {
  ini.WriteString(kRaidArraysSection, Key(key_prefix, "pn"), FPhysicalName);
  TRaidSegment::SaveToOptions(ini, key_prefix);
}

void TRaidSegmentPhyHD::LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix) {
  FPhysicalName = ini.ReadString(kRaidArraysSection, Key(key_prefix, "pn"), "");
  TRaidSegment::LoadFromOptions(ini, key_prefix);
}

TSWRaidSegmentPhyHD::TSWRaidSegmentPhyHD(std::string name, int64_t start, int64_t size,
                                         DeviceLayer* layer)
    : TRaidSegmentPhyHD(std::move(name), -1, layer), FStart(start) {
  FSize = size;
}

std::string TSWRaidSegmentPhyHD::getCaption() const {
  return "Software RAID member " + FPhysicalName + " @ " + FormatByteSize(FStart);
}

std::unique_ptr<TDataStream> TSWRaidSegmentPhyHD::CreateStream(const RaidMemberAccess& access) {
  return Window(TRaidSegmentPhyHD::CreateStream(access), FStart, FSize);
}

std::unique_ptr<TRaidSegment> TSWRaidSegmentPhyHD::Clone() const {
  auto copy = std::make_unique<TSWRaidSegmentPhyHD>();
  copy->Assign(*this);
  return copy;
}

void TSWRaidSegmentPhyHD::Assign(const TRaidSegment& source) {
  TRaidSegmentPhyHD::Assign(source);
  if (const auto* other = dynamic_cast<const TSWRaidSegmentPhyHD*>(&source)) {
    FStart = other->FStart;
  }
}

void TSWRaidSegmentPhyHD::SaveToStream(TStream& stm_data) const {
  TRaidSegmentPhyHD::SaveToStream(stm_data);
  stm_data.WriteValue<int64_t>(FStart);
}

void TSWRaidSegmentPhyHD::LoadFromStream(TStream& stm_data) {
  TRaidSegmentPhyHD::LoadFromStream(stm_data);
  FStart = stm_data.ReadValue<int64_t>();
}

void TSWRaidSegmentPhyHD::SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const {
  TRaidSegmentPhyHD::SaveToOptions(ini, key_prefix);
  WriteInt64Option(ini, Key(key_prefix, "ssp"), FStart);
}

void TSWRaidSegmentPhyHD::LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix) {
  TRaidSegmentPhyHD::LoadFromOptions(ini, key_prefix);
  FStart = ReadInt64Option(ini, Key(key_prefix, "ssp"), 0);
}

// ---- Image members ---------------------------------------------------------------------

TRaidSegmentImage::TRaidSegmentImage() = default;

TRaidSegmentImage::TRaidSegmentImage(std::string file_name, int64_t size)
    : TRaidSegment(size), FFileName(std::move(file_name)) {
  if (FSize != -1) return;
  FSize = 0;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(FFileName, ec)) return;
  if (std::unique_ptr<MemberImage> entry = NewMemberImage()) {
    entry->OpenOnce(FFileName, nullptr);
    FSize = entry->ImageSize();
  }
}

TRaidSegmentImage::~TRaidSegmentImage() = default;

std::string TRaidSegmentImage::ResolvedPath(const RaidMemberAccess& access) const {
  std::string path = FFileName;
  std::ranges::replace(path, '\\', '/');
  if (!path.empty() && path.front() != '/' && !access.base_folder.empty()) {
    path = access.base_folder + "/" + path;
  }
  return path;
}

std::unique_ptr<TDataStream> TRaidSegmentImage::CreateStream(const RaidMemberAccess& access) {
  const std::string path = ResolvedPath(access);
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    throw ERaidError(fmt::format("The RAID member image \"{}\" does not exist", path));
  }
  if (!FImageInfo || FImageInfo->ImageName() != path) {
    FImageInfo = NewMemberImage();
    if (FImageInfo) FImageInfo->OpenOnce(path, nullptr);
  }
  std::unique_ptr<TDataStream> stream =
      FImageInfo ? FImageInfo->RequestDriveStream(nullptr) : nullptr;
  if (!stream) {
    throw ERaidError(fmt::format("The RAID member image \"{}\" could not be opened", path));
  }
  return stream;
}

std::unique_ptr<TRaidSegment> TRaidSegmentImage::Clone() const {
  auto copy = std::make_unique<TRaidSegmentImage>();
  copy->Assign(*this);
  return copy;
}

void TRaidSegmentImage::Assign(const TRaidSegment& source) {
  TRaidSegment::Assign(source);
  if (const auto* other = dynamic_cast<const TRaidSegmentImage*>(&source)) {
    FFileName = other->FFileName;
  }
}

void TRaidSegmentImage::SaveToStream(TStream& stm_data) const {
  TRaidSegment::SaveToStream(stm_data);
  WriteMemberString(stm_data, FFileName);
}

void TRaidSegmentImage::LoadFromStream(TStream& stm_data) {
  TRaidSegment::LoadFromStream(stm_data);
  FFileName = ReadMemberString(stm_data);
}

void TRaidSegmentImage::SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const {
  ini.WriteString(kRaidArraysSection, Key(key_prefix, "fn"), FFileName);
  TRaidSegment::SaveToOptions(ini, key_prefix);
}

void TRaidSegmentImage::LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix) {
  FFileName = ini.ReadString(kRaidArraysSection, Key(key_prefix, "fn"), "");
  TRaidSegment::LoadFromOptions(ini, key_prefix);
}

TSWRaidSegmentImage::TSWRaidSegmentImage(std::string file_name, int64_t start, int64_t size)
    : TRaidSegmentImage(std::move(file_name), -1), FStart(start) {
  FSize = size;
}

std::string TSWRaidSegmentImage::getCaption() const {
  return "Software RAID member " + FFileName + " @ " + FormatByteSize(FStart);
}

std::unique_ptr<TDataStream> TSWRaidSegmentImage::CreateStream(const RaidMemberAccess& access) {
  return Window(TRaidSegmentImage::CreateStream(access), FStart, FSize);
}

std::unique_ptr<TRaidSegment> TSWRaidSegmentImage::Clone() const {
  auto copy = std::make_unique<TSWRaidSegmentImage>();
  copy->Assign(*this);
  return copy;
}

void TSWRaidSegmentImage::Assign(const TRaidSegment& source) {
  TRaidSegmentImage::Assign(source);
  if (const auto* other = dynamic_cast<const TSWRaidSegmentImage*>(&source)) {
    FStart = other->FStart;
  }
}

void TSWRaidSegmentImage::SaveToStream(TStream& stm_data) const {
  TRaidSegmentImage::SaveToStream(stm_data);
  stm_data.WriteValue<int64_t>(FStart);
}

void TSWRaidSegmentImage::LoadFromStream(TStream& stm_data) {
  TRaidSegmentImage::LoadFromStream(stm_data);
  FStart = stm_data.ReadValue<int64_t>();
}

void TSWRaidSegmentImage::SaveToOptions(CustomIniFile& ini, const std::string& key_prefix) const {
  TRaidSegmentImage::SaveToOptions(ini, key_prefix);
  WriteInt64Option(ini, Key(key_prefix, "ssi"), FStart);
}

void TSWRaidSegmentImage::LoadFromOptions(CustomIniFile& ini, const std::string& key_prefix) {
  TRaidSegmentImage::LoadFromOptions(ini, key_prefix);
  FStart = ReadInt64Option(ini, Key(key_prefix, "ssi"), 0);
}

// ---- Placeholders ----------------------------------------------------------------------

std::unique_ptr<TDataStream> TRaidSegment5MissingDrive::CreateStream(
    const RaidMemberAccess& access) {
  return CreateDataStream<TRaid5MissingSegStream>();
}

std::unique_ptr<TRaidSegment> TRaidSegment5MissingDrive::Clone() const {
  auto copy = std::make_unique<TRaidSegment5MissingDrive>();
  copy->Assign(*this);
  return copy;
}

std::unique_ptr<TDataStream> TRaidSegmentJBODMissingDrive::CreateStream(
    const RaidMemberAccess& access) {
  auto zeros = CreateDataStream<TZeroDataStream>();
  zeros->SetSize(std::clamp<int64_t>(FSize, 0, kMaxRaidMemberSize));
  return zeros;
}

std::unique_ptr<TRaidSegment> TRaidSegmentJBODMissingDrive::Clone() const {
  auto copy = std::make_unique<TRaidSegmentJBODMissingDrive>();
  copy->Assign(*this);
  return copy;
}

}  // namespace ds

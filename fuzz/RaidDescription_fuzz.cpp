// Fuzz target of RAID description files (".PLR"): arbitrary bytes decoded as a description must
// give an entry that passes its own checks and encodes back to the same entry, or a refusal
// with a message; the same bytes opened as a description beside a small raw member must open
// or fail cleanly, never open a drive, and read within the buffer and the set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/raid/DrvMan_Raid.h"

namespace {

std::vector<uint8_t> Seed(int32_t type, int32_t stripe_k, int32_t special1, int32_t special2,
                          bool sync, const std::vector<int>& kinds) {
  auto entry =
      ds::TDriveDataEntRaid::CreatewData("set", type, stripe_k, special1, special2, sync, false);
  for (int kind : kinds) {
    auto& members = entry->dderRaidSegments();
    switch (kind) {
      case ds::rskPhysical:
        members.push_back(std::make_unique<ds::TRaidSegmentPhyHD>("\\\\.\\PHYSICALDRIVE0", 0));
        break;
      case ds::rskSWImage:
        members.push_back(std::make_unique<ds::TSWRaidSegmentImage>("m.dd", 512, 4096));
        break;
      case ds::rskRaid5Missing:
        members.push_back(std::make_unique<ds::TRaidSegment5MissingDrive>(0));
        break;
      case ds::rskJBODMissing:
        members.push_back(std::make_unique<ds::TRaidSegmentJBODMissingDrive>(1000));
        break;
      default:
        members.push_back(std::make_unique<ds::TRaidSegmentImage>("m.dd", 0));
    }
  }
  return ds::EncodeRaidDescription(*entry);
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  using ds::rskImage;
  return {
      Seed(0, 0, 0, 0, false, {rskImage, ds::rskJBODMissing, rskImage}),
      Seed(1, 1, 512, 0, false, {rskImage, rskImage}),
      Seed(2, 4, 2, -1, true, {rskImage, ds::rskRaid5Missing, rskImage}),
      Seed(3, 1, 0, 0, true, {rskImage, rskImage, ds::rskSWImage, ds::rskRaid5Missing}),
      Seed(1, 64, 0, 0, false, {ds::rskPhysical, rskImage}),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;
  static const bool kMember = [] {
    folder.Write("m.dd", std::vector<uint8_t>(512 * 16, 'x'));
    return true;
  }();
  (void)kMember;

  const std::vector<uint8_t> bytes(data, data + size);
  ds::Status status;
  auto entry = ds::DecodeRaidDescription(bytes, status);
  if (entry) {
    if (!entry->Validate().ok()) std::abort();
    const std::vector<uint8_t> encoded = ds::EncodeRaidDescription(*entry);
    ds::Status again;
    auto round = ds::DecodeRaidDescription(encoded, again);
    if (!round || ds::EncodeRaidDescription(*round) != encoded) std::abort();
  } else if (status.ok() || status.message().empty()) {
    std::abort();
  }

  const std::string set_path = folder.Write("set.PLR", data, size);
  auto set = ds::CreateDataStream<ds::TRAIDImageStream>();
  const bool opened = set->Open2(set_path, nullptr, true, false, false, nullptr);
  if (opened != (set->GetInitStatus() == 0)) std::abort();
  if (opened && set->Size() > 0) {
    std::vector<uint8_t> buffer(4096);
    ds::fuzzing::CheckReadWithin(*set, static_cast<int64_t>(size) * 509 % set->Size(), buffer);
  }
  return 0;
}

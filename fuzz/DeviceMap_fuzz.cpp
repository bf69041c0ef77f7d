// Fuzz target of the device map parser, which reads the map file an operator or a test gives:
// arbitrary text must parse into a map that keeps every bound the format promises, or be
// refused with a status and an empty map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DeviceMap.h"

namespace {

using namespace ds;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsSectorSize(const std::optional<uint32_t>& v) {
  return !v || (*v >= kMinMapSectorSize && *v <= kMaxMapSectorSize && (*v & (*v - 1)) == 0);
}

bool ShortText(const std::optional<std::string>& text) {
  return !text || text->size() <= kMaxDeviceMapText;
}

void Parse(std::string_view text, std::string_view base_folder) {
  DeviceMap map;
  map.entries.resize(3);  // whatever the map held before is replaced
  const Status status = ParseDeviceMap(text, base_folder, &map);
  if (!status.ok()) {
    Check(map.entries.empty() && map.mode == DeviceMapMode::Merge);
    Check(!status.message().empty());
    return;
  }
  Check(map.entries.size() <= kMaxDeviceMapEntries);
  for (size_t i = 0; i < map.entries.size(); ++i) {
    const DeviceMapEntry& e = map.entries[i];
    Check(e.name.kind != DeviceNameKind::LinuxPath && !e.target.empty());
    Check(e.line >= 1 && map.Find(e.name) == &e);
    Check(e.target.find('\0') == std::string::npos && e.target.find('\n') == std::string::npos);
    Check(IsSectorSize(e.options.sector_size));
    Check(!e.options.physical_sector_size || *e.options.physical_sector_size == 0 ||
          IsSectorSize(e.options.physical_sector_size));
    for (const auto* field : {&e.options.vendor, &e.options.product, &e.options.revision,
                              &e.options.serial, &e.options.label, &e.options.file_system}) {
      Check(ShortText(*field));
    }
  }
}

}  // namespace

// A map with every kind of name and option.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const std::string_view map =
      "# test map\nmode = exclusive\nPHYSICALDRIVE0 = /dev/nvme0n1\n"
      "\\\\.\\C: = /dev/nvme0n1p2 ; type=fixed ; sector=4096 ; psector=0\r\n"
      "E: = images/stick.img ; type=removable ; label=STICK ; fs=FAT32 ; volserial=1A2B-3C4D\n"
      "HarddiskVolumeShadowCopy1 = /dev/dm-3 ; bus=7 ; vendor=V ; product=P ; rev=1 ; serial=S\n"
      "CDROM0 = cd.iso ; type=cdrom\nTAPE1 = /dev/st0 # a tape\n";
  return {std::vector<uint8_t>(map.begin(), map.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Parse(text, "/srv/maps");
  Parse(text, "");
  return 0;
}

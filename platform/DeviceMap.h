#pragma once
// The device map: a local file that names each drive's target (DEVICE_MAP.md), parsed as
// hostile input: sizes are capped and every error names its line.
//   mode = exclusive          # or merge (the default)
//   PHYSICALDRIVE0 = /dev/nvme0n1
//   E: = images/stick.img ; type=removable ; label=STICK ; fs=FAT32 ; volserial=1A2B-3C4D
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Devices.h"
#include "platform/Status.h"

namespace ds {

constexpr size_t kMaxDeviceMapBytes = 1 << 20;
constexpr size_t kMaxDeviceMapLineLength = 4096;
constexpr size_t kMaxDeviceMapEntries = 1024;
constexpr size_t kMaxDeviceMapText = 255;  // bytes of a vendor, label ... value
constexpr uint32_t kMinMapSectorSize = 512;
constexpr uint32_t kMaxMapSectorSize = 65536;

enum class DeviceMapMode : uint8_t { Merge, Exclusive };

struct DeviceMapEntry {
  DeviceName name;
  std::string target{};  // absolute, or relative to the folder given to the parser
  DeviceMapOptions options{};
  int32_t line = 0;
};

struct DeviceMap {
  DeviceMapMode mode = DeviceMapMode::Merge;
  std::vector<DeviceMapEntry> entries;  // in file order; names are unique

  const DeviceMapEntry* Find(const DeviceName& name) const;
};

// One entry per line: a drive name (PHYSICALDRIVE<n>, <letter>:, HarddiskVolumeShadowCopy<n>,
// CDROM<n> or TAPE<n>, with or without the "\\.\" prefix, any case), '=', the target (a block
// device or a regular file; a relative path is taken from the map's folder), then options
// separated by ';'. Keys: type (fixed, removable, ram, unknown, cdrom, remote), sector,
// psector, bus, vendor, product, rev, serial, label, fs, volserial.
// In merge mode the entries take their names and discovery fills the other names; in
// exclusive mode only the mapped drives exist.
//
// Parses map text. Relative targets are joined to base_folder. On an error `out` is left
// empty and the status names the line and the fault.
Status ParseDeviceMap(std::string_view text, std::string_view base_folder, DeviceMap* out);

// Reads and parses a map file (a regular file of at most kMaxDeviceMapBytes); relative
// targets are taken from the file's folder.
Status LoadDeviceMap(const std::string& path, DeviceMap* out);

}  // namespace ds

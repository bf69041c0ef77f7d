#pragma once
// Writes partition tables (MBR and GPT) and FAT boot sectors into files standing in for
// disks, so tests need neither partitioning tools nor mkfs. Sectors are 512 bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ds {

struct MbrPartition {
  uint8_t type = 0x83;
  uint32_t start_lba = 0;
  uint32_t sectors = 0;
  bool bootable = false;
};
// Sector 0: disk signature and at most four primary entries.
void WriteMbr(const std::string& path, uint32_t disk_signature,
              const std::vector<MbrPartition>& partitions);

using GuidBytes = std::array<uint8_t, 16>;
// "0fc63daf-8483-4772-8e79-3d69d8477de4" in the on-disk GUID layout (first three groups
// little-endian).
GuidBytes ParseGuid(std::string_view text);

struct GptPartition {
  GuidBytes type{};
  GuidBytes unique{};
  uint64_t first_lba = 0;
  uint64_t last_lba = 0;  // inclusive
};
// Protective MBR, primary header and entries at LBA 1 and 2, backup entries and header at
// the end of a disk of disk_sectors sectors, with valid CRCs.
void WriteGpt(const std::string& path, uint64_t disk_sectors, const GuidBytes& disk_guid,
              const std::vector<GptPartition>& partitions, uint32_t entry_count = 128);

struct FatVolume {
  std::string label = "NO NAME";  // at most 11 characters
  uint32_t serial = 0;
  bool fat32 = false;
  uint32_t total_sectors = 8192;  // FAT16 needs 4085 clusters or more (one sector each)
};
// A FAT boot sector at byte `offset` that libblkid types as vfat with this label and serial.
void WriteFatBootSector(const std::string& path, uint64_t offset, const FatVolume& volume);

uint32_t Crc32(const uint8_t* data, size_t length);

}  // namespace ds

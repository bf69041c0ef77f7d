/*
 * Fills 512-byte sectors field by field with little-endian writers and places them with
 * WriteFileAt, which opens an existing file, so the image must be created and sized first.
 * WriteGpt composes a protective MBR, two headers and two copies of the entry array with CRCs from
 * Crc32; WriteFatBootSector adds a root-directory label entry.
 */
#include "tests/support/DiskImages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/streams/ByteReader.h"
#include "tests/support/FakeSysfs.h"

namespace ds {

namespace {

constexpr size_t kSector = 512;
constexpr size_t kGptEntrySize = 128;
constexpr size_t kGptHeaderSize = 92;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("bad GUID digit");
}

// Fills one 16-byte partition-table entry: boot flag, CHS placeholders, type at byte 4, then start
// and length as 32-bit LBA values at bytes 8 and 12.
void PutMbrEntry(uint8_t* e, const MbrPartition& p) {
  e[0] = p.bootable ? 0x80 : 0x00;
  e[1] = 0xFE;  // CHS fields say "use the LBA fields"
  e[2] = 0xFF;
  e[3] = 0xFF;
  e[4] = p.type;
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  PutLE32(e + 8, p.start_lba);
  PutLE32(e + 12, p.sectors);
}

std::vector<uint8_t> GptHeader(uint64_t my_lba, uint64_t alternate_lba, uint64_t entries_lba,
                               uint64_t first_usable, uint64_t last_usable,
                               const GuidBytes& disk_guid, uint32_t entry_count,
                               uint32_t entries_crc) {
  std::vector<uint8_t> h(kSector, 0);
  std::memcpy(h.data(), "EFI PART", 8);
  PutLE32(&h[8], 0x00010000);
  PutLE32(&h[12], kGptHeaderSize);
  PutLE64(&h[24], my_lba);
  PutLE64(&h[32], alternate_lba);
  PutLE64(&h[40], first_usable);
  PutLE64(&h[48], last_usable);
  std::memcpy(&h[56], disk_guid.data(), 16);
  PutLE64(&h[72], entries_lba);
  PutLE32(&h[80], entry_count);
  PutLE32(&h[84], kGptEntrySize);
  PutLE32(&h[88], entries_crc);
  // The header CRC covers the first 92 bytes with its own field still zero, so it must be computed
  // after every other field is set.
  PutLE32(&h[16], Crc32(h.data(), kGptHeaderSize));
  return h;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // Bitwise CRC-32 with inverted start and result; the subtraction turns the low bit into an
    // all-ones or all-zero mask.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

void WriteMbr(const std::string& path, uint32_t disk_signature,
              const std::vector<MbrPartition>& partitions) {
  // Entries sit at 446 in 16-byte slots, so a fifth would run into the boot signature at 510.
  if (partitions.size() > 4) throw std::invalid_argument("an MBR holds four entries");
  std::vector<uint8_t> s(kSector, 0);
  PutLE32(&s[440], disk_signature);
  for (size_t i = 0; i < partitions.size(); ++i) PutMbrEntry(&s[446 + 16 * i], partitions[i]);
  s[510] = 0x55;
  s[511] = 0xAA;
  WriteFileAt(path, 0, s);
}

GuidBytes ParseGuid(std::string_view text) {
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    // A lone final digit throws here, a digit paired with a hyphen throws in HexValue, and
    // anything but 16 bytes throws below.
    if (i + 1 >= text.size()) throw std::invalid_argument("bad GUID");
    raw.push_back(static_cast<uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
    i += 2;
  }
  if (raw.size() != 16) throw std::invalid_argument("bad GUID length");
  GuidBytes g{};
  // Reverses the first four bytes and each of the next two pairs; the last eight keep their order.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g[i] = raw[order[i]];
  return g;
}

void WriteGpt(const std::string& path, uint64_t disk_sectors, const GuidBytes& disk_guid,
              const std::vector<GptPartition>& partitions, uint32_t entry_count) {
  if (partitions.size() > entry_count) throw std::invalid_argument("too many partitions");
  // Entry array rounded up to whole sectors: 128 entries make 32 sectors, so 2048 disk sectors
  // give first usable LBA 34, last usable 2014 and backup array at 2015.
  const uint64_t entry_sectors = (uint64_t{entry_count} * kGptEntrySize + kSector - 1) / kSector;
  const uint64_t last = disk_sectors - 1;
  std::vector<uint8_t> entries(entry_sectors * kSector, 0);
  for (size_t i = 0; i < partitions.size(); ++i) {
    uint8_t* e = &entries[i * kGptEntrySize];
    std::memcpy(e, partitions[i].type.data(), 16);
    std::memcpy(e + 16, partitions[i].unique.data(), 16);
    PutLE64(e + 32, partitions[i].first_lba);
    PutLE64(e + 40, partitions[i].last_lba);
  }
  // The CRC spans exactly entry_count entries, not the sector padding after them.
  const uint32_t entries_crc = Crc32(entries.data(), size_t{entry_count} * kGptEntrySize);
  const uint64_t first_usable = 2 + entry_sectors;
  const uint64_t last_usable = last - 1 - entry_sectors;

  std::vector<uint8_t> mbr(kSector, 0);
  // The protective entry's length field is 32 bits, so larger disks are capped at its maximum.
  const uint64_t covered = std::min<uint64_t>(disk_sectors - 1, 0xFFFFFFFF);
  PutMbrEntry(&mbr[446], {.type = 0xEE, .start_lba = 1, .sectors = static_cast<uint32_t>(covered)});
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  WriteFileAt(path, 0, mbr);
  WriteFileAt(
      path, kSector,
      GptHeader(1, last, 2, first_usable, last_usable, disk_guid, entry_count, entries_crc));
  WriteFileAt(path, 2 * kSector, entries);
  const uint64_t backup_entries = last - entry_sectors;
  WriteFileAt(path, backup_entries * kSector, entries);
  // The backup header points back to LBA 1 and to the backup array, and carries the same entry CRC
  // as the primary.
  WriteFileAt(path, last * kSector,
              GptHeader(last, 1, backup_entries, first_usable, last_usable, disk_guid, entry_count,
                        entries_crc));
}

void WriteFatBootSector(const std::string& path, uint64_t offset, const FatVolume& v) {
  std::vector<uint8_t> s(kSector, 0);
  s[0] = 0xEB;
  s[1] = 0x3C;
  s[2] = 0x90;
  std::memcpy(&s[3], "MSWIN4.1", 8);
  PutLE16(&s[11], kSector);
  s[13] = 1;  // sectors per cluster
  s[16] = 2;  // FATs
  s[21] = 0xF8;
  PutLE16(&s[24], 63);
  PutLE16(&s[26], 255);
  // The label is cut or space-padded to exactly 11 bytes for both the boot sector and the
  // directory entry.
  std::string label = v.label.substr(0, 11);
  label.resize(11, ' ');
  uint64_t root_directory_sector;
  if (v.fat32) {
    PutLE16(&s[14], 32);  // reserved sectors
    PutLE32(&s[32], v.total_sectors);
    // With the default 8192 sectors the FAT32 branch gives 65 FAT sectors and a root directory at
    // sector 162; the FAT16 branch gives 33 and 67.
    const uint32_t fat_sectors = (v.total_sectors * 4) / kSector + 1;
    PutLE32(&s[36], fat_sectors);
    root_directory_sector = 32 + 2 * uint64_t{fat_sectors};  // cluster 2, the first one
    PutLE32(&s[44], 2);                                      // root directory cluster
    PutLE16(&s[48], 1);                                      // FS information sector
    PutLE16(&s[50], 6);                                      // backup boot sector
    s[64] = 0x80;
    s[66] = 0x29;
    PutLE32(&s[67], v.serial);
    std::memcpy(&s[71], label.data(), 11);
    std::memcpy(&s[82], "FAT32   ", 8);
  } else {
    PutLE16(&s[14], 1);
    PutLE16(&s[17], 512);  // root directory entries
    // Sector counts below 65536 fit the 16-bit field; larger ones go in the 32-bit field and leave
    // it zero.
    if (v.total_sectors < 65536) {
      PutLE16(&s[19], static_cast<uint16_t>(v.total_sectors));
    } else {
      PutLE32(&s[32], v.total_sectors);
    }
    const uint16_t fat_sectors = static_cast<uint16_t>((v.total_sectors * 2) / kSector + 1);
    PutLE16(&s[22], fat_sectors);
    root_directory_sector = 1 + 2 * uint64_t{fat_sectors};
    s[36] = 0x80;
    s[38] = 0x29;
    PutLE32(&s[39], v.serial);
    std::memcpy(&s[43], label.data(), 11);
    std::memcpy(&s[54], "FAT16   ", 8);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  WriteFileAt(path, offset, s);
  // The label a volume shows is the volume-label entry of the root directory; the boot
  // sector's copy is only a copy.
  std::vector<uint8_t> entry(32, 0);
  std::memcpy(entry.data(), label.data(), 11);
  entry[11] = 0x08;  // volume label attribute
  WriteFileAt(path, offset + root_directory_sector * kSector, entry);
}

}  // namespace ds

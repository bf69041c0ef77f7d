#pragma once
// DMGFixtures: Apple disk images (UDIF) built for the tests from the format's description, with
// no code shared with the reader: a data fork of runs (raw, zero, ignored, ADC, zlib, bzip2, or
// any type with bytes given as stored), an XML property list whose "blkx" array holds Base64
// "mish" tables, and a "koly" trailer; optionally cut into segments ".002.DMGpart", ... each
// with its own trailer.
#include <cstdint>
#include <string>
#include <vector>

namespace ds::testing {

// One run: its decoded bytes (a whole number of 512-byte sectors). Zero and ignored runs take
// only the size of data. A run of another type (not one of the six) stores data as given and
// claims sectors sectors.
struct DMGRunSpec {
  uint32_t type = 1;
  std::vector<uint8_t> data;
  uint64_t sectors = 0;  // for other types only
  // When not 0, the stored length the table gives instead of that of the bytes stored.
  uint64_t claimed_length = 0;
  // When not empty, the bytes stored for a compressed run, written by the test itself (data
  // is still what the run decodes to).
  std::vector<uint8_t> stored{};
};

// One "mish" table: its runs, one after the other from the table's first sector.
struct DMGTableSpec {
  std::vector<DMGRunSpec> runs;
  // The run count written is the real count plus this (a table that announces more runs
  // than it holds).
  int32_t extra_count = 0;
};

struct DMGImage {
  std::vector<std::vector<uint8_t>> files;  // the .dmg, then the .002.DMGpart, ...
  std::vector<uint8_t> disk;                // what the disk reads as
};

// Builds the image of the tables, the data fork cut into segments parts of about equal size.
DMGImage BuildDMG(const std::vector<DMGTableSpec>& tables, int32_t segments = 1);

// Apple Data Compression of data: literal runs, copies of the last byte and copies from up to
// 1024 and 65536 bytes back. Tests only.
std::vector<uint8_t> ADCCompress(const std::vector<uint8_t>& data);
// Standard Base64 with '=' padding, in lines of 52 characters as the property lists have them.
std::string Base64Lines(const std::vector<uint8_t>& data);

}  // namespace ds::testing

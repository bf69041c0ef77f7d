// Image readers whose read can fail midway: one block of an image made by an independent tool is
// made unreadable (its map entry sent past the end of the file, or its file cut short after the
// open), and a read that crosses into it delivers the bytes before it, as the tool reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "images/entries/DrvMan_Image.h"
#include "images/ewf/EWFormat.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::GetBE;
using testing::GetLE;
using testing::PutBE;
using testing::PutLE;

using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

constexpr int64_t kMiB = 1048576;

// The block of the disk at bad (bytes) made unreadable in each format's own map.
void BreakVHD(std::vector<uint8_t>& f, int64_t bad) {
  const size_t header = GetBE(f, 16, 8);
  const size_t table = GetBE(f, header + 16, 8);
  const int64_t block_size = static_cast<int64_t>(GetBE(f, header + 32, 4));
  PutBE(f, table + 4 * static_cast<size_t>(bad / block_size), 0x00FFFFF0, 4);
}
void BreakVDI(std::vector<uint8_t>& f, int64_t bad) {
  const size_t map = GetLE(f, 0x154, 4);
  const int64_t block_size = static_cast<int64_t>(GetLE(f, 0x178, 4));
  PutLE(f, map + 4 * static_cast<size_t>(bad / block_size), 0x7FFFFFF0, 4);
}
void BreakVHDX(std::vector<uint8_t>& f, int64_t bad) {
  // The region table at 192 KiB: the entry whose GUID is the block map's.
  const uint8_t bat_guid[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
  const size_t regions = 196608;
  const size_t count = GetLE(f, regions + 8, 4);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = regions + 16 + 32 * i;
    if (std::memcmp(f.data() + entry, bat_guid, 16) != 0) continue;
    const size_t bat = GetLE(f, entry + 16, 8);
    // Blocks of 1 MiB: no bitmap entry comes before the 4096th block.
    PutLE(f, bat + 8 * static_cast<size_t>(bad / kMiB), (uint64_t{0xFFFFF} << 20) | 6, 8);
  }
}
void BreakVMDK(std::vector<uint8_t>& f, int64_t bad) {
  const int64_t grain = static_cast<int64_t>(GetLE(f, 20, 8)) * 512;
  const size_t per_table = GetLE(f, 44, 4);
  const auto g = static_cast<size_t>(bad / grain);
  // The grain's entry in the tables of both directories.
  for (const size_t directory_at : {48, 56}) {
    const size_t directory = GetLE(f, directory_at, 8) * 512;
    const size_t table = GetLE(f, directory + 4 * (g / per_table), 4) * 512;
    PutLE(f, table + 4 * (g % per_table), 0x7FFFFFF0, 4);
  }
}

// Every "table" and "table2" section's entry of the chunk at bad sent past the end of the file.
void BreakE01(std::vector<uint8_t>& f, int64_t bad, int64_t chunk_size) {
  size_t at = 13;
  bool sectors = false;  // a "sectors" section came before: its tables' entries carry a checksum
  while (at + 76 <= f.size()) {
    const std::string type(reinterpret_cast<const char*>(f.data() + at));
    const size_t next = GetLE(f, at + 16, 8);
    sectors = sectors || type == "sectors";
    if (type == "table" || type == "table2") {
      const size_t data = at + 76;
      const auto chunk = static_cast<size_t>(bad / chunk_size);
      const auto count = static_cast<size_t>(GetLE(f, data, 4));
      if (chunk < count) {
        const size_t entry = data + 24 + 4 * chunk;
        PutLE(f, entry, (GetLE(f, entry, 4) & 0x80000000u) | 0x7FFFFFF0u, 4);
        // The checksum after the entries is mended: the table stands, and its chunk fails.
        if (sectors) {
          PutLE(f, data + 24 + 4 * count, EWAdler32(std::span(f).subspan(data + 24, 4 * count)), 4);
        }
      }
    }
    if (type == "done" || next <= at) break;
    at = next;
  }
}

struct Case {
  const char* what;
  const char* format;  // qemu-img's name
  const char* options;
  const char* extension;
  std::function<void(std::vector<uint8_t>&, int64_t)> damage;
};

class ReadFaults : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (folder.path() / name).string(); }
  TempFolder folder;
};

TEST_F(ReadFaults, AReadCrossingIntoABadBlockDeliversTheBytesBeforeIt) {
  if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  const std::vector<uint8_t> raw = PatternBytes(8 * kMiB, 3);
  WriteBytes(Path("disk.raw"), raw);
  // The block at 4 MiB is broken; the read runs from 3 MiB for 3 MiB.
  constexpr int64_t kBad = 4 * kMiB, kFrom = 3 * kMiB, kCount = 3 * kMiB;
  const Case cases[] = {
      {"VHD dynamic", "vpc", "subformat=dynamic,force_size=on", "vhd", &BreakVHD},
      {"VDI", "vdi", "", "vdi", &BreakVDI},
      {"VHDX", "vhdx", "block_size=1M", "vhdx", &BreakVHDX},
      {"VMDK sparse", "vmdk", "", "vmdk", &BreakVMDK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Path(std::string("disk.") + c.extension);
    ASSERT_TRUE(RunTool(std::string("qemu-img convert -f raw -O ") + c.format +
                        (std::string(c.options).empty() ? "" : std::string(" -o ") + c.options) +
                        " " + ShellQuote(Path("disk.raw")) + " " + ShellQuote(image)));
    std::vector<uint8_t> bytes = ReadBytes(image);
    c.damage(bytes, kBad);
    WriteBytes(image, bytes);
    TDriveDataEntImage entry;
    entry.SetImageName(image);
    auto stream = entry.RequestDriveStream(nullptr);
    ASSERT_NE(stream, nullptr) << entry.LastOpenStatus().message;
    std::vector<uint8_t> buffer(kCount, 0xAA);
    stream->SetPosition(kFrom);
    const int32_t got = stream->Read(buffer.data(), static_cast<int32_t>(kCount));
    EXPECT_EQ(got, kBad - kFrom);
    EXPECT_EQ(stream->Position(), kFrom + std::max(got, 0));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + (kBad - kFrom), raw.begin() + kFrom));
    // The good block after the bad one still reads.
    stream->SetPosition(kBad + 2 * kMiB);
    ASSERT_EQ(stream->Read(buffer.data(), static_cast<int32_t>(kMiB)), kMiB);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + kMiB, raw.begin() + kBad + 2 * kMiB));
  }
}

TEST_F(ReadFaults, AnExpertWitnessChunkThatCannotBeReadEndsTheReadBeforeIt) {
  if (!HaveTool("ewfacquire")) GTEST_SKIP() << "ewfacquire (ewf-tools) is not installed";
  const std::vector<uint8_t> raw = PatternBytes(8 * kMiB, 5);
  WriteBytes(Path("disk.raw"), raw);
  struct Variant {
    const char* format;
    const char* compression;
    const char* extension;
  };
  for (const Variant v : {Variant{"encase6", "none", ".E01"}, Variant{"encase6", "deflate", ".E01"},
                          Variant{"smart", "deflate", ".s01"}}) {
    SCOPED_TRACE(std::string(v.format) + " " + v.compression);
    const std::string stem = Path(std::string(v.format) + "-" + v.compression);
    ASSERT_TRUE(RunTool("ewfacquire -u -q -b 64 -f " + std::string(v.format) + " -c " +
                        v.compression + " -t " + ShellQuote(stem) + " " +
                        ShellQuote(Path("disk.raw"))));
    const std::string image = stem + v.extension;
    std::vector<uint8_t> bytes = ReadBytes(image);
    BreakE01(bytes, 4 * kMiB, 64 * 512);
    WriteBytes(image, bytes);
    TDriveDataEntImage entry;
    entry.SetImageName(image);
    auto stream = entry.RequestDriveStream(nullptr);
    ASSERT_NE(stream, nullptr) << entry.LastOpenStatus().message;
    std::vector<uint8_t> buffer(3 * kMiB, 0xAA);
    stream->SetPosition(3 * kMiB);
    const int32_t got = stream->Read(buffer.data(), static_cast<int32_t>(3 * kMiB));
    EXPECT_EQ(got, kMiB);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + kMiB, raw.begin() + 3 * kMiB));
  }
}

TEST_F(ReadFaults, ASplitRawPieceCutShortAfterTheOpenEndsTheReadWhereItEnds) {
  if (!HaveTool("split")) GTEST_SKIP() << "split (coreutils) is not installed";
  const std::vector<uint8_t> raw = PatternBytes(3 * kMiB, 4);
  WriteBytes(Path("whole.dd"), raw);
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) +
                      " && split -d -a 3 --numeric-suffixes=1 -b 1048576 whole.dd disk."));
  TDriveDataEntImage entry;
  entry.SetImageName(Path("disk.001"));
  auto stream = entry.RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->Size(), 3 * kMiB);
  std::filesystem::resize_file(Path("disk.002"), kMiB / 2);
  std::vector<uint8_t> buffer(2 * kMiB, 0xAA);
  stream->SetPosition(kMiB / 2);
  const int32_t got = stream->Read(buffer.data(), static_cast<int32_t>(2 * kMiB));
  ASSERT_EQ(got, kMiB);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, raw.begin() + kMiB / 2));
}

}  // namespace
}  // namespace ds

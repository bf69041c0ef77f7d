#include "images/vhdx/VHDXImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::LoadLE;
using testing::ReadAll;
using testing::StoreLE;

using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

constexpr size_t kMiB = 1048576;

std::unique_ptr<TVHDXImageStream> OpenVHDX(const std::string& name) {
  auto vhdx = CreateDataStream<TVHDXImageStream>();
  vhdx->Open2(name, nullptr, true, false, false, nullptr);
  return vhdx;
}

// A raw disk: pattern data in the listed MiB, zeros elsewhere.
std::vector<uint8_t> SparseRaw(size_t size, std::vector<size_t> mibs, uint32_t seed) {
  std::vector<uint8_t> raw(size, 0);
  const std::vector<uint8_t> pattern = PatternBytes(size, seed);
  for (size_t m : mibs) {
    std::copy_n(pattern.begin() + static_cast<long>(m * kMiB), kMiB,
                raw.begin() + static_cast<long>(m * kMiB));
  }
  return raw;
}

// The offset of the metadata item whose first GUID byte is first_byte (the item GUIDs differ
// in their first byte), found through the region table.
size_t MetadataItem(const std::vector<uint8_t>& file, uint8_t first_byte) {
  const size_t table = 196608;
  const uint32_t count = LoadLE<uint32_t>(file, table + 8);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = table + 16 + 32 * i;
    if (file[at] != 0x06) continue;  // the metadata region {8B7CA206-...}
    const size_t region = LoadLE<uint64_t>(file, at + 16);
    const uint32_t items = file[region + 10] | (file[region + 11] << 8);
    for (uint32_t k = 0; k < items; ++k) {
      const size_t item = region + 32 + 32 * k;
      if (file[item] == first_byte) return region + LoadLE<uint32_t>(file, item + 16);
    }
  }
  return 0;
}

class VHDXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  }
  std::string Path(const std::string& name) const { return (folder_.path() / name).string(); }
  std::string MakeVHDX(const std::string& name, const std::vector<uint8_t>& raw,
                       const std::string& options) {
    WriteBytes(Path(name + ".raw"), raw);
    EXPECT_TRUE(RunTool("qemu-img convert -f raw -O vhdx -o " + options + " " +
                        ShellQuote(Path(name + ".raw")) + " " + ShellQuote(Path(name))));
    return Path(name);
  }
  std::vector<uint8_t> QemuRaw(const std::string& image) {
    const std::string out = image + ".qemu.raw";
    EXPECT_TRUE(RunTool("qemu-img convert -O raw " + ShellQuote(image) + " " + ShellQuote(out)));
    return ReadBytes(out);
  }
  TempFolder folder_;
};

TEST_F(VHDXTest, FixedAndDynamicDisksReadAsQemuReadsThem) {
  struct Case {
    const char* name;
    const char* options;
    size_t size;
  };
  const Case cases[] = {
      {"dynamic, 1 MiB blocks", "subformat=dynamic,block_size=1M", 9 * kMiB + 4096},
      {"dynamic, 32 MiB blocks", "subformat=dynamic", 40 * kMiB},
      {"fixed", "subformat=fixed,block_size=2M", 6 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> raw = SparseRaw(c.size, {0, 3, 5}, 11);
    // The name's extension does not matter: the content decides.
    const std::string image = MakeVHDX("disk.img", raw, c.options);
    const std::vector<uint8_t> expected = QemuRaw(image);
    ASSERT_EQ(expected, raw);
    auto vhdx = OpenVHDX(image);
    ASSERT_EQ(vhdx->GetInitStatus(), 0u);
    EXPECT_EQ(vhdx->Size(), static_cast<int64_t>(c.size));
    // Reads of several blocks at once: the same bytes.
    for (int32_t piece : {65536, 12345, 3 * 1048576 + 1}) {
      EXPECT_TRUE(ReadAll(*vhdx, piece) == expected);
    }
  }
}

TEST_F(VHDXTest, DisksWrittenInPlaceReadAsQemuReadsThem) {
  if (!HaveTool("qemu-io")) GTEST_SKIP() << "qemu-io is not installed";
  // Each session that writes rewrites the headers with new sequence numbers and updates the
  // BAT through the log: the current header alternates between the two places.
  const std::string image = Path("io.vhdx");
  ASSERT_TRUE(RunTool("qemu-img create -q -f vhdx -o block_size=1M " + ShellQuote(image) + " 9M"));
  const char* sessions[] = {"-c 'write -P 0x11 0 3M' -c 'write -z 0 1M'",
                            "-c 'write -P 0x22 5M 512' -c 'write -P 0x33 8M 1M'",
                            "-c 'write -P 0x44 2M 2M'"};
  for (const char* session : sessions) {
    SCOPED_TRACE(session);
    ASSERT_TRUE(RunTool("qemu-io -f vhdx " + std::string(session) + " " + ShellQuote(image)));
    const std::vector<uint8_t> expected = QemuRaw(image);
    ASSERT_EQ(expected.size(), 9 * kMiB);
    auto vhdx = OpenVHDX(image);
    ASSERT_EQ(vhdx->GetInitStatus(), 0u);
    EXPECT_TRUE(ReadAll(*vhdx, 65536) == expected);
  }
}

TEST_F(VHDXTest, TheRegistryMakesTheReaderOfDetectedVHDXFiles) {
  auto reader = CreateImageReader(itVHDX);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(&reader->ClassType(), &TVHDXImageStream::StaticClass());
}

TEST(VHDXGeometry, ChunkRatioCountsTheSectorBitmapEntries) {
  // A metadata region of three items: 32 MiB blocks, the virtual size, 512-byte sectors.
  const uint8_t parameters_guid[] = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                     0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
  const uint8_t size_guid[] = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                               0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
  const uint8_t logical_guid[] = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                  0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};
  struct Case {
    uint64_t virtual_size;
    bool has_parent;
    uint64_t entries;
  };
  const uint64_t block = 32 * kMiB;
  for (const Case c : {Case{128 * block, false, 128}, Case{129 * block, false, 130},
                       Case{129 * block - 1, false, 130}, Case{1 * block, true, 129},
                       Case{129 * block, true, 258}}) {
    SCOPED_TRACE(c.virtual_size);
    std::vector<uint8_t> meta(65536, 0);
    std::copy_n("metadata", 8, meta.begin());
    meta[10] = 3;
    const uint8_t* guids[] = {parameters_guid, size_guid, logical_guid};
    for (size_t i = 0; i < 3; ++i) {
      std::copy_n(guids[i], 16, meta.begin() + static_cast<long>(32 + 32 * i));
      StoreLE<uint32_t>(meta, 32 + 32 * i + 16, static_cast<uint32_t>(4096 + 64 * i));
      StoreLE<uint32_t>(meta, 32 + 32 * i + 20, 8);
    }
    StoreLE<uint32_t>(meta, 4096, static_cast<uint32_t>(block));
    StoreLE<uint32_t>(meta, 4100, c.has_parent ? 2 : 0);
    StoreLE<uint32_t>(meta, 4096 + 64, static_cast<uint32_t>(c.virtual_size));
    StoreLE<uint32_t>(meta, 4096 + 68, static_cast<uint32_t>(c.virtual_size >> 32));
    StoreLE<uint32_t>(meta, 4096 + 128, 512);
    const auto g = DecodeVHDXMetadata(VHDXGeometry{}, meta);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->chunk_ratio, 128u);
    EXPECT_EQ(g->bat_entries, c.entries);
    // Cut inside an item: refused.
    meta.resize(4096 + 64 + 4);
    EXPECT_FALSE(DecodeVHDXMetadata(VHDXGeometry{}, meta).has_value());
  }
}

TEST_F(VHDXTest, BrokenGeometryIsRefused) {
  const std::string image =
      MakeVHDX("d.vhdx", SparseRaw(4 * kMiB, {1}, 3), "subformat=dynamic,block_size=1M");
  const std::vector<uint8_t> good = ReadBytes(image);
  const size_t parameters = MetadataItem(good, 0x37);  // {CAA16737-...}
  const size_t size = MetadataItem(good, 0x24);        // {2FA54224-...}
  const size_t logical = MetadataItem(good, 0x1D);     // {8141BF1D-...}
  ASSERT_NE(parameters, 0u);
  ASSERT_NE(size, 0u);
  ASSERT_NE(logical, 0u);
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;  // little-endian
  };
  const Case cases[] = {
      {"block size 0", parameters, 0},
      {"block size not a power of two", parameters, 3 * 1048576},
      {"block size 512 KiB", parameters, 524288},
      {"sector size 0", logical, 0},
      {"sector size 1024", logical, 1024},
      {"virtual size 0", size, 0},
      {"virtual size beyond the BAT", size + 4, 0x100},
      {"no region table", 196608, 0},
      {"region count beyond the limit", 196608 + 8, 5000},
      {"no identifier", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    StoreLE<uint32_t>(bytes, c.at, c.value);
    // A region table field: in both copies, checksums made again.
    if (c.at >= 196608 && c.at < 262144) {
      StoreLE<uint32_t>(bytes, c.at + 65536, c.value);
      for (const size_t table : {size_t{196608}, size_t{262144}}) {
        StoreLE<uint32_t>(bytes, table + 4,
                          VHDXChecksum(std::span<const uint8_t>(bytes).subspan(table, 65536), 4));
      }
    }
    WriteBytes(Path("bad.vhdx"), bytes);
    auto vhdx = OpenVHDX(Path("bad.vhdx"));
    EXPECT_EQ(vhdx->GetInitStatus(), 11u);
    EXPECT_EQ(vhdx->Size(), 0);
  }
  // A bad first header falls back to the second.
  std::vector<uint8_t> bytes = good;
  StoreLE<uint32_t>(bytes, 65536, 0);
  WriteBytes(Path("h2.vhdx"), bytes);
  auto vhdx = OpenVHDX(Path("h2.vhdx"));
  EXPECT_EQ(vhdx->GetInitStatus(), 0u);
  EXPECT_TRUE(ReadAll(*vhdx, 65536) == SparseRaw(4 * kMiB, {1}, 3));
}

TEST_F(VHDXTest, ABlockPlacedBeyondEveryFileOffsetReadsNothing) {
  const std::vector<uint8_t> raw = SparseRaw(4 * kMiB, {1}, 3);
  const std::string image = MakeVHDX("far.vhdx", raw, "subformat=dynamic,block_size=1M");
  std::vector<uint8_t> bytes = ReadBytes(image);
  // The BAT region {2DC27766-...}: block 1 present at the largest MiB offset the entry holds,
  // which times 1 MiB wraps past the largest file position.
  size_t bat = 0;
  for (uint32_t i = 0; i < LoadLE<uint32_t>(bytes, 196608 + 8); ++i) {
    const size_t at = 196608 + 16 + 32 * i;
    if (bytes[at] == 0x66) bat = LoadLE<uint64_t>(bytes, at + 16);
  }
  ASSERT_NE(bat, 0u);
  ASSERT_EQ(LoadLE<uint64_t>(bytes, bat + 8) & 7, 6u);
  StoreLE<uint32_t>(bytes, bat + 8, 0xFFF00006);
  StoreLE<uint32_t>(bytes, bat + 12, 0xFFFFFFFF);
  WriteBytes(Path("far2.vhdx"), bytes);
  auto vhdx = OpenVHDX(Path("far2.vhdx"));
  ASSERT_EQ(vhdx->GetInitStatus(), 0u);
  std::vector<uint8_t> got(2 * kMiB);
  vhdx->SetPosition(0);
  EXPECT_EQ(vhdx->Read(got.data(), static_cast<int32_t>(got.size())), static_cast<int32_t>(kMiB));
}

// The file offset of the region whose GUID starts with first_byte (0x66 the BAT, 0x06 the
// metadata), through the region table; 0 when there is none.
size_t RegionOffset(const std::vector<uint8_t>& file, uint8_t first_byte) {
  for (uint32_t i = 0; i < LoadLE<uint32_t>(file, 196608 + 8); ++i) {
    const size_t at = 196608 + 16 + 32 * i;
    if (file[at] == first_byte) return LoadLE<uint64_t>(file, at + 16);
  }
  return 0;
}

TEST_F(VHDXTest, BlocksThatCannotBeReadFailTheReadWithTheReason) {
  // Four present blocks of 1 MiB; block 1's BAT entry is changed. The reader delivers block 0
  // and stops before block 1 with the reason, never other bytes; qemu-img fails or refuses
  // the same disks, but reads a block over the headers as data. The zero state and state 5
  // (an early draft's "unmapped", as qemu-img takes it) read as zeros.
  const std::vector<uint8_t> raw = PatternBytes(4 * kMiB, 21);
  const std::string image = MakeVHDX("b.vhdx", raw, "subformat=dynamic,block_size=1M");
  const std::vector<uint8_t> good = ReadBytes(image);
  const size_t bat = RegionOffset(good, 0x66);
  const size_t metadata = RegionOffset(good, 0x06);
  ASSERT_NE(bat, 0u);
  ASSERT_NE(metadata, 0u);
  ASSERT_EQ(LoadLE<uint64_t>(good, bat + 8) & 7, 6u);
  const uint64_t placed = LoadLE<uint64_t>(good, bat + 8) & ~uint64_t{7};
  const uint64_t log = LoadLE<uint64_t>(good, 65536 + 72);
  ASSERT_NE(LoadLE<uint32_t>(good, 65536 + 68), 0u);
  struct Case {
    const char* name;
    uint64_t entry;
    const char* reason;  // empty: the block reads as zeros
    bool qemu_fails;
  };
  const Case cases[] = {
      {"reserved state 4", placed | 4, "has the reserved BAT state 4", true},
      {"partially present without a parent", placed | 7, "partially present (BAT state 7)", true},
      {"over the headers", 6, "overlaps the headers", false},
      {"over the log", log | 6, "overlaps the log", true},
      {"over the BAT", bat | 6, "overlaps the BAT region", true},
      {"over the metadata", metadata | 6, "overlaps the metadata region", true},
      {"at the file's end", good.size() | 6, "lies beyond the end of the file", true},
      {"half beyond the file's end", ((good.size() - kMiB / 2) & ~(kMiB - 1)) | 6,
       "lies beyond the end of the file", true},
      {"zero state", placed | 2, "", false},
      {"state 5", placed | 5, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (std::string(c.name) == "half beyond the file's end") bytes.resize(good.size() - kMiB / 2);
    StoreLE<uint64_t>(bytes, bat + 8, c.entry);
    WriteBytes(Path("m.vhdx"), bytes);
    auto vhdx = CreateDataStream<TVHDXImageStream>();
    std::vector<std::string> errors;
    vhdx->SetTestMode(true);
    vhdx->SetOnError(
        [&](const std::string& text, const std::string&, int32_t) { errors.push_back(text); });
    ASSERT_TRUE(vhdx->Open2(Path("m.vhdx"), nullptr, true, false, false, nullptr));
    const std::vector<uint8_t> got = ReadAll(*vhdx, 65536);
    if (*c.reason == 0) {
      std::vector<uint8_t> expected = raw;
      std::fill_n(expected.begin() + kMiB, kMiB, 0);
      EXPECT_TRUE(got == expected);
      EXPECT_TRUE(QemuRaw(Path("m.vhdx")) == expected);
      continue;
    }
    EXPECT_TRUE(got == std::vector<uint8_t>(raw.begin(), raw.begin() + kMiB));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find(c.reason), std::string::npos) << errors.back();
    if (c.qemu_fails) {
      EXPECT_FALSE(RunTool("qemu-img convert -f vhdx -O raw " + ShellQuote(Path("m.vhdx")) + " " +
                           ShellQuote(Path("m.raw"))));
    }
  }
}

TEST_F(VHDXTest, RegionsOverOtherPartsOfTheFileAreRefused) {
  const std::string image =
      MakeVHDX("r.vhdx", SparseRaw(4 * kMiB, {1}, 3), "subformat=dynamic,block_size=1M");
  const std::vector<uint8_t> good = ReadBytes(image);
  size_t bat_entry = 0;
  for (uint32_t i = 0; i < LoadLE<uint32_t>(good, 196608 + 8); ++i) {
    if (good[196608 + 16 + 32 * i] == 0x66) bat_entry = 196608 + 16 + 32 * i;
  }
  ASSERT_NE(bat_entry, 0u);
  const uint64_t log = LoadLE<uint64_t>(good, 65536 + 72);
  struct Case {
    const char* name;
    uint64_t bat_offset;
    const char* reason;
  };
  const Case cases[] = {
      {"the BAT over the headers", 65536,
       "the BAT region of 1048576 bytes at offset 65536 "
       "overlaps the headers"},
      {"the BAT over the log", log, "overlaps the log"},
      {"the BAT over the metadata", RegionOffset(good, 0x06) - 4096, "overlaps the BAT region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    StoreLE<uint64_t>(bytes, bat_entry + 16, c.bat_offset);
    StoreLE<uint32_t>(bytes, 196608 + 4,
                      VHDXChecksum(std::span<const uint8_t>(bytes).subspan(196608, 65536), 4));
    WriteBytes(Path("bad.vhdx"), bytes);
    auto vhdx = OpenVHDX(Path("bad.vhdx"));
    EXPECT_EQ(vhdx->GetInitStatus(), 11u);
    EXPECT_NE(vhdx->OpenFailureReason().find(c.reason), std::string::npos)
        << vhdx->OpenFailureReason();
  }
}

TEST_F(VHDXTest, DamagedHeadersAndRegionTablesGiveWayToTheirCopies) {
  // A field changed without its checksum: the copy is read (qemu-img refuses a damaged
  // region table); with both copies damaged the disk is refused.
  const std::vector<uint8_t> raw = SparseRaw(4 * kMiB, {0, 1, 2, 3}, 5);
  const std::string image = MakeVHDX("c.vhdx", raw, "subformat=dynamic,block_size=1M");
  const std::vector<uint8_t> good = ReadBytes(image);
  ASSERT_EQ(OpenVHDX(image)->GetInitStatus(), 0u);
  size_t bat_entry = 0;
  for (uint32_t i = 0; i < LoadLE<uint32_t>(good, 196608 + 8); ++i) {
    if (good[196608 + 16 + 32 * i] == 0x66) bat_entry = 16 + 32 * i;
  }
  ASSERT_NE(bat_entry, 0u);
  // The BAT moved onto block data, in the first region table, then in both.
  const uint64_t block_data = LoadLE<uint64_t>(good, RegionOffset(good, 0x66)) & ~uint64_t{0xFFFFF};
  std::vector<uint8_t> bytes = good;
  StoreLE<uint64_t>(bytes, 196608 + bat_entry + 16, block_data);
  WriteBytes(Path("t1.vhdx"), bytes);
  auto first = OpenVHDX(Path("t1.vhdx"));
  ASSERT_EQ(first->GetInitStatus(), 0u);
  EXPECT_TRUE(ReadAll(*first, 65536) == raw);
  StoreLE<uint64_t>(bytes, 262144 + bat_entry + 16, block_data);
  WriteBytes(Path("t2.vhdx"), bytes);
  EXPECT_EQ(OpenVHDX(Path("t2.vhdx"))->GetInitStatus(), 11u);
  // The header with the higher sequence number made to name a log over block data: the
  // other header is current.
  const size_t newer =
      LoadLE<uint64_t>(good, 65536 + 8) > LoadLE<uint64_t>(good, 131072 + 8) ? 65536 : 131072;
  bytes = good;
  StoreLE<uint64_t>(bytes, newer + 72, block_data);
  WriteBytes(Path("h.vhdx"), bytes);
  auto header = OpenVHDX(Path("h.vhdx"));
  ASSERT_EQ(header->GetInitStatus(), 0u);
  EXPECT_TRUE(ReadAll(*header, 65536) == raw);
}

TEST_F(VHDXTest, OfTwoIntactHeadersTheHigherSequenceNumberIsCurrent) {
  // Both headers hold their checksums; the older one names a log over block 0's data, which
  // would fail the read of block 0 if that header were taken. Either header may be the newer.
  const std::vector<uint8_t> raw = SparseRaw(4 * kMiB, {0, 1, 2, 3}, 9);
  const std::string image = MakeVHDX("q.vhdx", raw, "subformat=dynamic,block_size=1M");
  const std::vector<uint8_t> good = ReadBytes(image);
  const uint64_t block_data = LoadLE<uint64_t>(good, RegionOffset(good, 0x66)) & ~uint64_t{0xFFFFF};
  const auto seal = [](std::vector<uint8_t>& bytes, size_t header) {
    StoreLE<uint32_t>(bytes, header + 4,
                      VHDXChecksum(std::span<const uint8_t>(bytes).subspan(header, 4096), 4));
  };
  for (const size_t newer : {size_t{65536}, size_t{131072}}) {
    const size_t older = newer == 65536 ? 131072 : 65536;
    SCOPED_TRACE(newer);
    std::vector<uint8_t> bytes = good;
    StoreLE<uint64_t>(bytes, newer + 8, 1001);
    StoreLE<uint64_t>(bytes, older + 8, 1000);
    StoreLE<uint64_t>(bytes, older + 72, block_data);
    seal(bytes, newer);
    seal(bytes, older);
    WriteBytes(Path("seq.vhdx"), bytes);
    auto vhdx = OpenVHDX(Path("seq.vhdx"));
    ASSERT_EQ(vhdx->GetInitStatus(), 0u);
    EXPECT_TRUE(ReadAll(*vhdx, 65536) == raw);
    // The same disk with the older header made current reads block 0 as nothing.
    StoreLE<uint64_t>(bytes, older + 8, 1002);
    seal(bytes, older);
    WriteBytes(Path("seq.vhdx"), bytes);
    auto stale = OpenVHDX(Path("seq.vhdx"));
    ASSERT_EQ(stale->GetInitStatus(), 0u);
    EXPECT_TRUE(ReadAll(*stale, 65536).empty());
  }
}

TEST_F(VHDXTest, DifferencingDisksOpenWithAbsentBlocksAsZeros) {
  const std::vector<uint8_t> raw = SparseRaw(4 * kMiB, {1}, 3);
  const std::string image = MakeVHDX("p.vhdx", raw, "subformat=dynamic,block_size=1M");
  std::vector<uint8_t> bytes = ReadBytes(image);
  const size_t parameters = MetadataItem(bytes, 0x37);
  StoreLE<uint32_t>(bytes, parameters + 4, 2);
  WriteBytes(Path("child.vhdx"), bytes);
  auto vhdx = OpenVHDX(Path("child.vhdx"));
  ASSERT_EQ(vhdx->GetInitStatus(), 0u);
  EXPECT_TRUE(vhdx->Geometry().has_parent);
  // With a parent the BAT needs a whole chunk: qemu's 1 MiB-block BAT region holds it.
  EXPECT_EQ(vhdx->Geometry().bat_entries, vhdx->Geometry().chunk_ratio + 1);
  EXPECT_TRUE(ReadAll(*vhdx, 65536) == raw);
}

TEST(VHDXOpen, AFailedOpenIsReportedWithItsStatus) {
  TempFolder folder;
  const std::string name = (folder.path() / "junk.vhdx").string();
  WriteBytes(name, PatternBytes(4096, 5));
  auto stream = CreateDataStream<TVHDXImageStream>();
  std::vector<std::string> errors;
  stream->SetTestMode(true);
  stream->SetOnError(
      [&](const std::string& text, const std::string&, int32_t) { errors.push_back(text); });
  EXPECT_FALSE(stream->Open2(name, nullptr, true, false, false, nullptr));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "TVHDXImageStream.Create: EXITing with failure, Bad init status = 11");
  // A file that cannot be opened: status 6.
  errors.clear();
  EXPECT_FALSE(
      stream->Open2((folder.path() / "none.vhdx").string(), nullptr, true, false, false, nullptr));
  EXPECT_EQ(stream->GetInitStatus(), 6u);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "TVHDXImageStream.Init(): Invalid file format.6",
                        "TVHDXImageStream.Create: EXITing with failure, Bad init status = 6"}));
  // The reason names the file and the system's code.
  EXPECT_EQ(stream->OpenFailureReason(), "file \"" + (folder.path() / "none.vhdx").string() +
                                             "\" cannot be opened (system error 2)");
}

}  // namespace
}  // namespace ds

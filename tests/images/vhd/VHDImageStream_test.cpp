#include "images/vhd/VHDImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/streams/Streams.h"
#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::LoadBE;
using testing::ReadAll;
using testing::StoreBE;

using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

constexpr size_t kMiB = 1048576;

std::unique_ptr<TVHDImageStream> OpenVHD(const std::string& name) {
  auto vhd = CreateDataStream<TVHDImageStream>();
  vhd->Open2(name, nullptr, true, false, false, nullptr);
  return vhd;
}

// The ones' complement of the byte sum of count bytes at at, the checksum field at field
// counted as 0, stored in that field.
void FixChecksum(std::vector<uint8_t>& b, size_t at, size_t count, size_t field) {
  StoreBE<uint32_t>(b, field, 0);
  uint32_t sum = 0;
  for (size_t i = at; i < at + count; ++i) sum += b[i];
  StoreBE<uint32_t>(b, field, ~sum);
}

// A raw disk of size bytes: pattern data in the blocks of 2 MiB listed, zeros elsewhere.
std::vector<uint8_t> SparseRaw(size_t size, std::vector<size_t> blocks, uint32_t seed) {
  std::vector<uint8_t> raw(size, 0);
  const std::vector<uint8_t> pattern = PatternBytes(size, seed);
  for (size_t b : blocks) {
    std::copy_n(pattern.begin() + static_cast<std::ptrdiff_t>(b * 2 * kMiB), 2 * kMiB,
                raw.begin() + static_cast<std::ptrdiff_t>(b * 2 * kMiB));
  }
  return raw;
}

class VHDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  }
  std::string Path(const std::string& name) const { return (folder_.path() / name).string(); }
  // qemu-img makes a VHD of the raw bytes.
  std::string MakeVHD(const std::string& name, const std::vector<uint8_t>& raw,
                      const std::string& subformat, bool force_size = true) {
    WriteBytes(Path(name + ".raw"), raw);
    EXPECT_TRUE(RunTool("qemu-img convert -f raw -O vpc -o subformat=" + subformat +
                        (force_size ? ",force_size=on " : " ") + ShellQuote(Path(name + ".raw")) +
                        " " + ShellQuote(Path(name))));
    return Path(name);
  }
  // qemu-img's own reading of an image (named, as a fixed disk would probe as raw).
  std::vector<uint8_t> QemuRaw(const std::string& image) {
    const std::string out = image + ".qemu.raw";
    EXPECT_TRUE(
        RunTool("qemu-img convert -f vpc -O raw " + ShellQuote(image) + " " + ShellQuote(out)));
    return ReadBytes(out);
  }
  // Turns the dynamic disk child into a differencing disk of parent: disk type 4 in both
  // footers, the parent's id, and a "W2ku" locator holding locator_text (inserted before the
  // footer). Returns the patched bytes.
  std::vector<uint8_t> MakeDifferencing(const std::string& child, const std::string& parent,
                                        const std::string& locator_text) {
    std::vector<uint8_t> bytes = ReadBytes(child);
    const std::vector<uint8_t> parent_bytes = ReadBytes(parent);
    std::vector<uint8_t> footer(bytes.end() - 512, bytes.end());
    bytes.resize(bytes.size() - 512);
    const size_t locator_at = bytes.size();
    std::vector<uint8_t> text(512, 0);
    for (size_t i = 0; i < locator_text.size() && 2 * i + 1 < text.size(); ++i) {
      text[2 * i] = static_cast<uint8_t>(locator_text[i]);
    }
    bytes.insert(bytes.end(), text.begin(), text.end());
    const size_t header = LoadBE<uint64_t>(footer, 16);
    StoreBE<uint32_t>(footer, 60, kVHDDifferencing);
    FixChecksum(footer, 0, 512, 64);
    bytes.insert(bytes.end(), footer.begin(), footer.end());
    std::copy(footer.begin(), footer.end(), bytes.begin());
    std::copy_n(parent_bytes.end() - 512 + 68, 16, bytes.begin() + static_cast<long>(header) + 40);
    const size_t locator = header + 576;
    StoreBE<uint32_t>(bytes, locator, 0x57326B75);
    StoreBE<uint32_t>(bytes, locator + 4, 1);
    StoreBE<uint32_t>(bytes, locator + 8, static_cast<uint32_t>(2 * locator_text.size()));
    StoreBE<uint64_t>(bytes, locator + 16, locator_at);
    FixChecksum(bytes, header, 1024, header + 36);
    return bytes;
  }

  TempFolder folder_;
};

TEST_F(VHDTest, TheDiskIsTheFootersSizeAsQemuReadsIt) {
  // qemu-img without force_size rounds a disk up to its geometry and records that size; with
  // it the size is the raw file's (rounded up to whole sectors). Either way the footer's
  // current size is the disk: no footer sector at the end of a fixed disk, no padding to the
  // block size at the end of a dynamic one.
  struct Case {
    size_t size;
    std::vector<size_t> blocks;  // 2 MiB blocks holding data
  };
  const Case cases[] = {
      {10 * kMiB, {0, 2, 4}},
      {5 * kMiB + 3 * 512, {0, 2}},  // ends inside a block and off the geometry
      {3 * kMiB + 1001, {1}},        // not a whole number of sectors
  };
  for (const Case& c : cases) {
    for (const char* subformat : {"fixed", "dynamic"}) {
      for (const bool force_size : {true, false}) {
        SCOPED_TRACE(std::to_string(c.size) + " " + subformat + (force_size ? " force" : ""));
        std::vector<uint8_t> raw =
            SparseRaw((c.size + 2 * kMiB - 1) / (2 * kMiB) * 2 * kMiB, c.blocks, 7);
        raw.resize(c.size);
        const std::string image = MakeVHD(
            std::string(subformat) + (force_size ? "-f" : "") + ".vhd", raw, subformat, force_size);
        const std::vector<uint8_t> expected = QemuRaw(image);
        ASSERT_GE(expected.size(), raw.size());
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), expected.begin()));
        auto vhd = OpenVHD(image);
        ASSERT_EQ(vhd->GetInitStatus(), 0u);
        EXPECT_EQ(vhd->DiskType(), std::string(subformat) == "fixed" ? kVHDFixed : kVHDDynamic);
        EXPECT_EQ(vhd->Size(), static_cast<int64_t>(expected.size()));
        EXPECT_TRUE(ReadAll(*vhd, 40000) == expected);
        // Reads of several blocks at once: the same bytes.
        EXPECT_TRUE(ReadAll(*vhd, 3 * kMiB + 1) == expected);
        // A read across the end stops there; one at the end delivers nothing.
        std::vector<uint8_t> tail(4096);
        vhd->SetPosition(vhd->Size() - 100);
        EXPECT_EQ(vhd->Read(tail.data(), 4096), 100);
        EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 100, expected.end() - 100));
        EXPECT_EQ(vhd->Read(tail.data(), 4096), 0);
      }
    }
  }
}

TEST_F(VHDTest, TheRegistryMakesTheReaderOfDetectedVHDFiles) {
  auto reader = CreateImageReader(itVHD);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(&reader->ClassType(), &TVHDImageStream::StaticClass());
}

TEST_F(VHDTest, DifferencingDiskMergesItsBitmapsWithTheParent) {
  const size_t size = 8 * kMiB;
  const std::vector<uint8_t> parent_raw = PatternBytes(size, 1);
  const std::vector<uint8_t> child_raw = SparseRaw(size, {1, 3}, 2);
  MakeVHD("parent.vhd", parent_raw, "dynamic");
  const std::string child = MakeVHD("child.vhd", child_raw, "dynamic");
  // The Windows path of the parent: only its name counts, looked up beside the child.
  std::vector<uint8_t> bytes =
      MakeDifferencing(child, Path("parent.vhd"), "C:\\elsewhere\\disks\\parent.vhd");
  const size_t header = LoadBE<uint64_t>(bytes, 16);
  const size_t table = LoadBE<uint64_t>(bytes, header + 16);
  const uint32_t entry = LoadBE<uint32_t>(bytes, table + 4);
  ASSERT_NE(entry, kVHDUnallocated);
  const size_t bitmap = size_t{entry} * 512;
  // The disk as read when the sectors of block 1 listed come from the parent.
  const auto merged = [&](const std::vector<size_t>& parent_sectors) {
    std::vector<uint8_t> expected = parent_raw;
    for (size_t block : {1, 3}) {
      for (size_t s = 0; s < 4096; ++s) {
        if (block == 1 && std::count(parent_sectors.begin(), parent_sectors.end(), s) != 0) {
          continue;
        }
        const size_t at = block * 2 * kMiB + s * 512;
        std::copy_n(child_raw.begin() + static_cast<long>(at), 512,
                    expected.begin() + static_cast<long>(at));
      }
    }
    return expected;
  };
  const auto read_ours = [&](const std::string& name, const std::vector<uint8_t>& expected) {
    auto vhd = OpenVHD(name);
    ASSERT_EQ(vhd->GetInitStatus(), 0u);
    EXPECT_EQ(vhd->DiskType(), kVHDDifferencing);
    EXPECT_EQ(vhd->ChainDepth(), 2);
    for (int32_t piece : {65536, 700}) {
      SCOPED_TRACE(piece);
      std::vector<uint8_t> got = ReadAll(*vhd, piece);
      ASSERT_GE(got.size(), size);
      got.resize(size);
      EXPECT_TRUE(got == expected);
    }
  };

  // The chain as libvhdi reads it, when it is installed.
  const auto read_libvhdi = [&](const std::string& name, const std::vector<uint8_t>& expected) {
    if (!RunTool("/usr/bin/python3 -c 'import pyvhdi'")) return;
    const std::string script =
        "import pyvhdi,sys\n"
        "p=pyvhdi.file();p.open(sys.argv[1])\n"
        "c=pyvhdi.file();c.open(sys.argv[2]);c.set_parent(p)\n"
        "open(sys.argv[3],'wb').write(c.read_buffer(c.get_media_size()))\n";
    WriteBytes(Path("read.py"), std::vector<uint8_t>(script.begin(), script.end()));
    ASSERT_TRUE(RunTool("/usr/bin/python3 " + ShellQuote(Path("read.py")) + " " +
                        ShellQuote(Path("parent.vhd")) + " " + ShellQuote(name) + " " +
                        ShellQuote(name + ".libvhdi.raw")));
    std::vector<uint8_t> got = ReadBytes(name + ".libvhdi.raw");
    ASSERT_GE(got.size(), size);
    got.resize(size);
    EXPECT_TRUE(got == expected) << name;
  };

  // Whole bitmap bytes cleared: sectors 0 to 7 and 96 to 103 come from the parent.
  bytes[bitmap] = 0;
  bytes[bitmap + 12] = 0;
  WriteBytes(Path("diff.vhd"), bytes);
  const std::vector<uint8_t> by_bytes =
      merged({0, 1, 2, 3, 4, 5, 6, 7, 96, 97, 98, 99, 100, 101, 102, 103});
  read_libvhdi(Path("diff.vhd"), by_bytes);
  read_ours(Path("diff.vhd"), by_bytes);

  // Bits within a byte: sector 8j + k is bit k of byte j counted from the most significant
  // bit. Clearing the high half of byte 12 gives sectors 96 to 99 to the parent, as libvhdi
  // reads it (it is not exact for every pattern within a byte, but is for this one).
  bytes[bitmap + 12] = 0x0F;
  WriteBytes(Path("half.vhd"), bytes);
  const std::vector<uint8_t> by_half = merged({0, 1, 2, 3, 4, 5, 6, 7, 96, 97, 98, 99});
  read_libvhdi(Path("half.vhd"), by_half);
  read_ours(Path("half.vhd"), by_half);
  // A single bit: the one of value 1 << 4 in byte 12 is sector 99.
  bytes[bitmap + 12] = static_cast<uint8_t>(~(1u << 4));
  WriteBytes(Path("bits.vhd"), bytes);
  read_ours(Path("bits.vhd"), merged({0, 1, 2, 3, 4, 5, 6, 7, 99}));
}

TEST_F(VHDTest, ParentsAreRefusedWhenMissingWrongOrCyclic) {
  const size_t size = 4 * kMiB;
  MakeVHD("parent.vhd", PatternBytes(size, 1), "dynamic");
  MakeVHD("other.vhd", PatternBytes(size, 3), "dynamic");
  const std::string child = MakeVHD("child.vhd", SparseRaw(size, {1}, 2), "dynamic");
  struct Case {
    const char* name;
    const char* locator;
    const char* id_from;  // the disk whose id the child records
    uint32_t status;
  };
  const Case cases[] = {
      {"parent missing", "C:\\x\\gone.vhd", "parent.vhd", 11},
      {"names itself", "loop.vhd", "parent.vhd", 11},
      {"id of another disk", "parent.vhd", "other.vhd", kVHDParentMismatch},
      {"path outside the folder", "/etc/passwd", "parent.vhd", 11},
      {"a folder up", "..\\..\\parent2.vhd", "parent.vhd", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("loop.vhd"), MakeDifferencing(child, Path(c.id_from), c.locator));
    auto vhd = OpenVHD(Path("loop.vhd"));
    EXPECT_EQ(vhd->GetInitStatus(), c.status);
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(vhd->Read(buffer.data(), 512), 0);
  }
  // A parent whose name does not end in ".vhd" opens all the same: its footer decides.
  WriteBytes(Path("parent.avhd"), ReadBytes(Path("parent.vhd")));
  WriteBytes(Path("snap.vhd"), MakeDifferencing(child, Path("parent.vhd"), "parent.avhd"));
  auto snap = OpenVHD(Path("snap.vhd"));
  EXPECT_EQ(snap->GetInitStatus(), 0u);
  EXPECT_EQ(snap->ChainDepth(), 2);
}

TEST_F(VHDTest, BrokenDynamicDisksAreRefused) {
  const std::string image = MakeVHD("d.vhd", SparseRaw(4 * kMiB, {0}, 5), "dynamic");
  const std::vector<uint8_t> good = ReadBytes(image);
  const size_t header = LoadBE<uint64_t>(good, 16);
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;  // written big-endian at at, in the header copy at 0 and the end alike
  };
  const Case cases[] = {
      {"block size 0", header + 32, 0},
      {"block size not a power of two", header + 32, 1000},
      {"block map longer than the file", header + 28, 0x40000000},
      {"block map beyond the file", header + 16, 0x7FFFFFFF},
      {"no header cookie", header, 0},
      {"footer disk type 5", 60, 5},
      {"size beyond what the block map covers", 48, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    StoreBE<uint32_t>(bytes, c.at, c.value);
    if (c.at < 512) StoreBE<uint32_t>(bytes, bytes.size() - 512 + c.at, c.value);
    WriteBytes(Path("bad.vhd"), bytes);
    auto vhd = OpenVHD(Path("bad.vhd"));
    EXPECT_EQ(vhd->GetInitStatus(), 11u);
    EXPECT_EQ(vhd->Size(), 0);
  }
  // Cut short: the footer copy at 0 still opens it when the map is whole.
  std::vector<uint8_t> cut(good.begin(), good.begin() + 1536);
  WriteBytes(Path("cut.vhd"), cut);
  EXPECT_EQ(OpenVHD(Path("cut.vhd"))->GetInitStatus(), 11u);
  WriteBytes(Path("tiny.vhd"), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(OpenVHD(Path("tiny.vhd"))->GetInitStatus(), 11u);
}

// A block is its bitmap and data, whole, between the headers and the footer, sharing bytes
// with nothing else. A map entry that breaks this fails the reads of its block (and of every
// block it shares bytes with), with the reason; the other blocks read as qemu-img wrote them.
TEST_F(VHDTest, BlocksThatDoNotFitOrShareBytesAreNotRead) {
  const std::vector<uint8_t> raw = SparseRaw(6 * kMiB, {0, 1, 2}, 8);
  const std::string image = MakeVHD("b.vhd", raw, "dynamic");
  const std::vector<uint8_t> good = ReadBytes(image);
  const size_t header = LoadBE<uint64_t>(good, 16);
  const size_t map = LoadBE<uint64_t>(good, header + 16);
  const auto entry = [&](int block) { return LoadBE<uint32_t>(good, map + 4 * block); };
  // qemu-img writes the blocks in order after the map, each a bitmap sector and 2 MiB.
  ASSERT_EQ(entry(1), entry(0) + 4097);
  ASSERT_EQ(entry(2), entry(1) + 4097);
  const auto over_footer = static_cast<uint32_t>(entry(2) + 1);
  struct Case {
    const char* name;
    int block;       // the entry changed; -1: the file is cut short instead
    uint32_t value;  // its new sector
    std::vector<int> failing;
    const char* reason;
  };
  const Case cases[] = {
      {"a block over the footer",
       2,
       over_footer,
       {2},
       "ends past the 6295040 bytes before the footer"},
      {"a block over the one before it",
       1,
       entry(0) + 1,
       {0, 1},
       "shares bytes with another block"},
      {"the same block twice", 2, entry(0), {0, 2}, "shares bytes with another block"},
      {"a block over the dynamic header",
       0,
       2,
       {0},
       "shares bytes with the footer copy, the dynamic header or the block map"},
      {"a file cut short", -1, 0, {2}, "ends past the file's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.block >= 0) {
      StoreBE<uint32_t>(bytes, map + 4 * static_cast<size_t>(c.block), c.value);
    } else {
      bytes.resize(bytes.size() - 1000);
    }
    WriteBytes(Path("bad.vhd"), bytes);
    auto vhd = OpenVHD(Path("bad.vhd"));
    ASSERT_EQ(vhd->GetInitStatus(), 0u);
    std::vector<std::string> errors;
    vhd->SetTestMode(true);
    vhd->SetOnError(
        [&](const std::string& text, const std::string&, int32_t) { errors.push_back(text); });
    for (int block = 0; block < 3; ++block) {
      SCOPED_TRACE(block);
      errors.clear();
      const int64_t at = block * 2 * static_cast<int64_t>(kMiB);
      const std::vector<uint8_t> got = testing::ReadRange(*vhd, at, 2 * kMiB);
      if (std::find(c.failing.begin(), c.failing.end(), block) == c.failing.end()) {
        EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin() + at) && got.size() == 2 * kMiB);
        EXPECT_TRUE(errors.empty());
        continue;
      }
      EXPECT_TRUE(got.empty());
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find(fmt::format("block {} of", block)), std::string::npos) << errors[0];
    }
  }
  // A map that does not start on a sector holds entries that are not the ones written.
  std::vector<uint8_t> bytes = good;
  StoreBE<uint64_t>(bytes, header + 16, map + 1);
  WriteBytes(Path("bad.vhd"), bytes);
  auto vhd = OpenVHD(Path("bad.vhd"));
  EXPECT_EQ(vhd->GetInitStatus(), 11u);
  EXPECT_EQ(vhd->OpenFailureReason(),
            fmt::format("block map offset {} is not a multiple of 512", map + 1));
}

// A footer at the end whose checksum fails gives way to the copy at 0 when the copy's holds:
// a damaged disk type or size there would have the file read as another disk.
TEST_F(VHDTest, AFooterWhoseChecksumFailsGivesWayToTheCopy) {
  const std::vector<uint8_t> raw = SparseRaw(4 * kMiB, {1}, 6);
  const std::vector<uint8_t> good = ReadBytes(MakeVHD("c.vhd", raw, "dynamic"));
  const size_t end = good.size() - 512;
  struct Case {
    const char* name;
    size_t at;
    uint64_t value;
    int width;
  };
  for (const Case& c :
       {Case{"disk type fixed", 60, kVHDFixed, 4}, Case{"size halved", 48, 2 * kMiB, 8}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    testing::PutBE(bytes, end + c.at, c.value, c.width);
    WriteBytes(Path("sum.vhd"), bytes);
    auto vhd = OpenVHD(Path("sum.vhd"));
    ASSERT_EQ(vhd->GetInitStatus(), 0u);
    EXPECT_EQ(vhd->DiskType(), kVHDDynamic);
    EXPECT_TRUE(ReadAll(*vhd) == raw);
    // With its checksum made to hold, the footer at the end is the one taken.
    FixChecksum(bytes, end, 512, end + 64);
    WriteBytes(Path("sum.vhd"), bytes);
    vhd = OpenVHD(Path("sum.vhd"));
    if (c.at == 60) {
      // A fixed disk of 4 MiB in a file that holds half as much.
      EXPECT_NE(vhd->OpenFailureReason().find("fixed disk"), std::string::npos);
    } else {
      EXPECT_EQ(vhd->Size(), static_cast<int64_t>(2 * kMiB));
    }
  }
}

TEST_F(VHDTest, FixedDiskHoldingLessThanItsSizeIsRefused) {
  const std::vector<uint8_t> raw = PatternBytes(kMiB, 3);
  std::vector<uint8_t> bytes = ReadBytes(MakeVHD("f.vhd", raw, "fixed"));
  // The footer says one sector more than the data before it.
  StoreBE<uint64_t>(bytes, bytes.size() - 512 + 48, raw.size() + 512);
  WriteBytes(Path("short.vhd"), bytes);
  auto vhd = OpenVHD(Path("short.vhd"));
  EXPECT_EQ(vhd->GetInitStatus(), 11u);
  EXPECT_EQ(vhd->Size(), 0);
}

// A fixed disk cut into its first file and the parts .V01, .V02 ... at the offsets given; the
// part names are written as listed (the case of the extension differs between them).
void SplitFile(const std::vector<uint8_t>& whole, const std::vector<size_t>& cuts,
               const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t from = i == 0 ? 0 : cuts[i - 1];
    const size_t to = i < cuts.size() ? cuts[i] : whole.size();
    WriteBytes(names[i], std::vector<uint8_t>(whole.begin() + static_cast<long>(from),
                                              whole.begin() + static_cast<long>(to)));
  }
}

TEST_F(VHDTest, SplitFixedDiskReadsAsItsPartsInOrder) {
  const std::vector<uint8_t> raw = PatternBytes(3 * kMiB + 4096, 11);
  const std::string image = MakeVHD("whole.vhd", raw, "fixed");
  const std::vector<uint8_t> whole = ReadBytes(image);
  ASSERT_TRUE(QemuRaw(image) == raw);
  // Cuts off sector boundaries, the footer whole in the last part.
  const std::vector<size_t> cuts = {1000001, 2500000};
  const std::vector<std::string> names = {Path("disk.vhd"), Path("disk.V01"), Path("disk.v02")};
  SplitFile(whole, cuts, names);
  auto vhd = OpenVHD(Path("disk.vhd"));
  ASSERT_EQ(vhd->GetInitStatus(), 0u);
  EXPECT_EQ(vhd->DiskType(), kVHDFixed);
  // The disk is the data before the footer that ends the last part.
  EXPECT_EQ(vhd->Size(), static_cast<int64_t>(raw.size()));
  for (int32_t piece : {65536, 999, 3 * 1048576}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(ReadAll(*vhd, piece) == raw);
  }
  // A read across both part boundaries at once.
  std::vector<uint8_t> across(2 * kMiB);
  vhd->SetPosition(900000);
  ASSERT_EQ(vhd->Read(across.data(), static_cast<int32_t>(across.size())),
            static_cast<int32_t>(across.size()));
  EXPECT_TRUE(std::equal(across.begin(), across.end(), whole.begin() + 900000));

  // Parts lost or cut short are refused, never read shifted.
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"first part missing", [&] { std::filesystem::remove(names[1]); }},
      {"last part missing", [&] { std::filesystem::remove(names[2]); }},
      {"middle part short",
       [&] { std::filesystem::resize_file(names[1], cuts[1] - cuts[0] - 512); }},
      {"middle part longer",
       [&] { std::filesystem::resize_file(names[1], cuts[1] - cuts[0] + 1); }},
      {"part is a folder",
       [&] {
         std::filesystem::remove(names[1]);
         std::filesystem::create_directory(names[1]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(names[1]);
    SplitFile(whole, cuts, names);
    c.damage();
    auto broken = OpenVHD(Path("disk.vhd"));
    EXPECT_NE(broken->GetInitStatus(), 0u);
    EXPECT_EQ(broken->Size(), 0);
  }
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

// A dynamic disk built by hand: footer copy, header, a map of entries, the allocated blocks
// (bitmap, then data) and the footer.
std::vector<uint8_t> HandMadeDynamic(uint32_t block_size, const std::vector<bool>& allocated,
                                     const std::vector<uint8_t>& data) {
  const uint32_t bitmap_bytes = VHDBitmapBytes(block_size);
  std::vector<uint8_t> b(512 + 1024 + 512, 0);
  std::vector<uint8_t> footer(512, 0);
  std::copy_n("conectix", 8, footer.begin());
  StoreBE<uint64_t>(footer, 16, 512);
  StoreBE<uint64_t>(footer, 48, uint64_t{block_size} * allocated.size());
  StoreBE<uint32_t>(footer, 60, kVHDDynamic);
  std::copy_n("cxsparse", 8, b.begin() + 512);
  StoreBE<uint64_t>(b, 512 + 16, 1536);
  StoreBE<uint32_t>(b, 512 + 28, static_cast<uint32_t>(allocated.size()));
  StoreBE<uint32_t>(b, 512 + 32, block_size);
  for (size_t i = 0; i < allocated.size(); ++i) {
    if (!allocated[i]) {
      StoreBE<uint32_t>(b, 1536 + 4 * i, kVHDUnallocated);
      continue;
    }
    StoreBE<uint32_t>(b, 1536 + 4 * i, static_cast<uint32_t>(b.size() / 512));
    b.insert(b.end(), bitmap_bytes, 0xFF);
    b.insert(b.end(), data.begin() + static_cast<long>(i * block_size),
             data.begin() + static_cast<long>((i + 1) * block_size));
  }
  std::copy(footer.begin(), footer.end(), b.begin());
  b.insert(b.end(), footer.begin(), footer.end());
  return b;
}

TEST(VHDBlocks, BitmapsOfEveryBlockSizeAreSkippedWhole) {
  struct Case {
    uint32_t block_size, bitmap_bytes;
  };
  for (const Case c : {Case{512, 512}, Case{524288, 512}, Case{2 * 1048576, 512},
                       Case{8 * 1048576, 2048}, Case{32 * 1048576, 8192}}) {
    SCOPED_TRACE(c.block_size);
    EXPECT_EQ(VHDBitmapBytes(c.block_size), c.bitmap_bytes);
  }
  TempFolder folder;
  for (const uint32_t block_size : {4096u, 8u * 1048576u}) {
    SCOPED_TRACE(block_size);
    const std::vector<uint8_t> data = PatternBytes(size_t{3} * block_size, 9);
    const std::string path = (folder.path() / "hand.vhd").string();
    WriteBytes(path, HandMadeDynamic(block_size, {true, false, true}, data));
    auto vhd = OpenVHD(path);
    ASSERT_EQ(vhd->GetInitStatus(), 0u);
    ASSERT_EQ(vhd->Size(), int64_t{3} * block_size);
    std::vector<uint8_t> expected = data;
    std::fill_n(expected.begin() + block_size, block_size, 0);
    EXPECT_TRUE(ReadAll(*vhd, 3000) == expected);
  }
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

TEST(VHDFooter, WrittenFooterMakesRawDataAFixedDiskOthersRead) {
  if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  // A size the geometry covers exactly, as qemu-img takes the size of a "vpc " disk from it.
  const VHDGeometry g = VHDGeometryOf(20480);
  const size_t size = size_t{g.cylinders} * g.heads * g.sectors_per_track * 512;
  const std::vector<uint8_t> raw = PatternBytes(size, 4);
  TMemoryStream footer;
  TVHDImageStream::WriteFileFooter(footer, static_cast<int64_t>(size));
  EXPECT_EQ(footer.Position(), 0);
  ASSERT_EQ(footer.Size(), 512);
  const auto decoded = DecodeVHDFooter(footer.Bytes());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->disk_type, kVHDFixed);
  EXPECT_EQ(decoded->current_size, size);
  EXPECT_EQ(decoded->unique_id[6] >> 4, 4);

  TempFolder folder;
  const std::string raw_path = (folder.path() / "disk.raw").string();
  const std::string vhd_path = (folder.path() / "disk.vhd").string();
  WriteBytes(raw_path, raw);
  std::vector<uint8_t> vhd_bytes = raw;
  vhd_bytes.insert(vhd_bytes.end(), footer.Bytes().begin(), footer.Bytes().end());
  WriteBytes(vhd_path, vhd_bytes);
  EXPECT_TRUE(RunTool("qemu-img compare -f vpc -F raw " + ShellQuote(vhd_path) + " " +
                      ShellQuote(raw_path)));
  if (HaveTool("vhdiinfo")) EXPECT_TRUE(RunTool("vhdiinfo " + ShellQuote(vhd_path)));
  auto vhd = OpenVHD(vhd_path);
  ASSERT_EQ(vhd->GetInitStatus(), 0u);
  EXPECT_EQ(vhd->Size(), static_cast<int64_t>(size));
  EXPECT_TRUE(ReadAll(*vhd) == raw);
}

TEST(VHDFooter, GeometryFollowsTheSizeBands) {
  struct Case {
    uint64_t sectors;
    uint16_t cylinders;
    uint8_t heads, spt;
  };
  for (const Case c : {Case{20480, 301, 4, 17}, Case{8388608, 8322, 16, 63},
                       Case{uint64_t{1} << 40, 65535, 16, 255}}) {
    SCOPED_TRACE(c.sectors);
    const VHDGeometry g = VHDGeometryOf(c.sectors);
    EXPECT_EQ(g.cylinders, c.cylinders);
    EXPECT_EQ(g.heads, c.heads);
    EXPECT_EQ(g.sectors_per_track, c.spt);
  }
}

TEST(VHDOpen, AFailedOpenIsReportedWithItsStatus) {
  TempFolder folder;
  const std::string name = (folder.path() / "junk.vhd").string();
  WriteBytes(name, PatternBytes(4096, 5));
  auto stream = CreateDataStream<TVHDImageStream>();
  std::vector<std::string> errors;
  stream->SetTestMode(true);
  stream->SetOnError(
      [&](const std::string& text, const std::string&, int32_t) { errors.push_back(text); });
  EXPECT_FALSE(stream->Open2(name, nullptr, true, false, false, nullptr));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "TVHDImageStream.Create: EXITing with failure, Bad init status = 11");
  // A file that cannot be opened: status 6.
  errors.clear();
  EXPECT_FALSE(
      stream->Open2((folder.path() / "none.vhd").string(), nullptr, true, false, false, nullptr));
  EXPECT_EQ(stream->GetInitStatus(), 6u);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "TVHDImageStream.Init(): Invalid file format.6",
                        "TVHDImageStream.Create: EXITing with failure, Bad init status = 6"}));
}

}  // namespace
}  // namespace ds

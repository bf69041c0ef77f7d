#include "images/vmdk/VDMImageStream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::LoadLE;
using testing::PatchFileLE;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::ReadPieces;
using testing::ReadRange;
using testing::RunTool;
using testing::ShellQuote;
using testing::StoreLE;
using testing::TempFolder;
using testing::WriteBytes;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1048576;

std::unique_ptr<TVDMImageStream> OpenVmdk(const fs::path& path,
                                          const std::vector<std::string>& search = {}) {
  auto vmdk = CreateDataStream<TVDMImageStream>();
  for (const std::string& s : search) vmdk->AddSearchPath(s);
  vmdk->Open2(path.string(), nullptr, true, true, false, nullptr);
  return vmdk;
}

std::vector<uint8_t> ReadFileRange(const fs::path& path, int64_t at, size_t size) {
  std::vector<uint8_t> bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.seekg(at);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// A disk image with data, holes and zero runs, so sparse formats leave grains unallocated.
std::vector<uint8_t> MixedDisk(size_t size) {
  std::vector<uint8_t> bytes = PatternBytes(size, 7);
  for (size_t at = kMiB; at + 300000 < size; at += 2 * kMiB) {
    std::memset(bytes.data() + at, 0, 300000);
  }
  return bytes;
}

std::string Q(const fs::path& p) { return ShellQuote(p.string()); }

// The raw bytes of image as qemu-img reads them.
std::vector<uint8_t> QemuRaw(const fs::path& image, const fs::path& out) {
  if (!RunTool("qemu-img convert -O raw " + Q(image) + " " + Q(out))) return {};
  return ReadBytes(out.string());
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class VmdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  }
  fs::path At(const std::string& name) const { return folder.path() / name; }
  TempFolder folder;
};

TEST_F(VmdkTest, EverySubformatReadsAsQemuReadsIt) {
  const std::vector<uint8_t> disk = MixedDisk(6 * kMiB + 4096);
  WriteBytes(At("src.raw").string(), disk);
  // The sparse layouts also with the zeroed-grain flag (set in the header, no entry of 1).
  for (const std::string subformat :
       {"monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat",
        "streamOptimized", "monolithicSparse,zeroed_grain=on",
        "twoGbMaxExtentSparse,zeroed_grain=on", "streamOptimized,zeroed_grain=on"}) {
    SCOPED_TRACE(subformat);
    std::string name = subformat;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == ',' || c == '='; }, '-');
    const fs::path image = At(name + ".vmdk");
    ASSERT_TRUE(RunTool("qemu-img convert -f raw -O vmdk -o subformat=" + subformat + " " +
                        Q(At("src.raw")) + " " + Q(image)));
    const std::vector<uint8_t> expected = QemuRaw(image, At(name + ".out"));
    ASSERT_EQ(expected.size(), disk.size());
    auto vmdk = OpenVmdk(image);
    ASSERT_EQ(vmdk->GetInitStatus(), 0u);
    EXPECT_EQ(vmdk->Size(), static_cast<int64_t>(disk.size()));
    // Odd pieces cross grain and table boundaries in the middle of reads.
    EXPECT_TRUE(ReadRange(*vmdk, 0, disk.size(), 100000) == expected);
    // Large reads: stored grains in a row are read in one go, compressed ones decoded side
    // by side.
    EXPECT_TRUE(ReadRange(*vmdk, 0, disk.size(), static_cast<int32_t>(2 * kMiB + 5)) == expected);
    EXPECT_TRUE(ReadRange(*vmdk, 65536 - 3, 70000, 777) ==
                std::vector<uint8_t>(expected.begin() + 65533, expected.begin() + 65533 + 70000));
    // Nothing past the end.
    vmdk->SetPosition(vmdk->Size() - 1);
    uint8_t two[2];
    EXPECT_EQ(vmdk->Read(two, 2), 1);
  }
}

TEST_F(VmdkTest, SplitDisksContinueInTheNextExtent) {
  if (!HaveTool("qemu-io")) GTEST_SKIP() << "qemu-io is not installed";
  // 5 GiB split into three extents, data across both boundaries; the working folder is not
  // the descriptor's, so relative extent names must be joined with the descriptor's folder.
  const int64_t kSplit = 2048 * kMiB;  // qemu's extent size
  for (const char* subformat : {"twoGbMaxExtentSparse", "twoGbMaxExtentFlat"}) {
    SCOPED_TRACE(subformat);
    const fs::path image = At(std::string("big-") + subformat + ".vmdk");
    ASSERT_TRUE(RunTool("qemu-img create -q -f vmdk -o subformat=" + std::string(subformat) + " " +
                        Q(image) + " 5G"));
    // Different bytes on either side of each boundary.
    const std::pair<int64_t, const char*> writes[] = {{kSplit - 65536, "-P 0x5a"},
                                                      {kSplit, "-P 0x6b"},
                                                      {2 * kSplit - 4096, "-P 0x7c"},
                                                      {2 * kSplit, "-P 0x8d"}};
    for (const auto& [at, pattern] : writes) {
      ASSERT_TRUE(
          RunTool("qemu-io -f vmdk -c " +
                  ShellQuote("write " + std::string(pattern) + " " + std::to_string(at) + " 128k") +
                  " " + Q(image)));
    }
    const fs::path out = At(std::string("big-") + subformat + ".out");
    ASSERT_TRUE(RunTool("qemu-img convert -O raw " + Q(image) + " " + Q(out)));
    auto vmdk = OpenVmdk(image);
    ASSERT_EQ(vmdk->GetInitStatus(), 0u);
    EXPECT_EQ(vmdk->Size(), 5 * 1024 * kMiB);
    for (const int64_t at : {kSplit - 65536 - 512, 2 * kSplit - 4096 - 512, int64_t{0}}) {
      const auto expected = ReadFileRange(out, at, 300 * 1024);
      ASSERT_EQ(expected.size(), 300u * 1024);
      EXPECT_TRUE(ReadRange(*vmdk, at, expected.size(), 1 << 20) == expected) << at;
    }
  }
}

TEST_F(VmdkTest, SnapshotChainTakesTheNewestGrain) {
  if (!HaveTool("qemu-io")) GTEST_SKIP() << "qemu-io is not installed";
  WriteBytes(At("src.raw").string(), MixedDisk(4 * kMiB));
  ASSERT_TRUE(
      RunTool("qemu-img convert -f raw -O vmdk " + Q(At("src.raw")) + " " + Q(At("base.vmdk"))));
  ASSERT_TRUE(RunTool("qemu-img create -q -f vmdk -b " + Q(At("base.vmdk")) + " -F vmdk " +
                      Q(At("snap1.vmdk"))));
  ASSERT_TRUE(RunTool("qemu-io -f vmdk -c " + ShellQuote("write -P 0x11 100k 200k") + " " +
                      Q(At("snap1.vmdk"))));
  ASSERT_TRUE(RunTool("qemu-img create -q -f vmdk -b " + Q(At("snap1.vmdk")) + " -F vmdk " +
                      Q(At("snap2.vmdk"))));
  ASSERT_TRUE(RunTool("qemu-io -f vmdk -c " + ShellQuote("write -P 0x22 250k 300k") + " -c " +
                      ShellQuote("write -z 3M 64k") + " " + Q(At("snap2.vmdk"))));
  const std::vector<uint8_t> expected = QemuRaw(At("snap2.vmdk"), At("snap2.out"));
  ASSERT_EQ(expected.size(), size_t{4 * kMiB});
  auto vmdk = OpenVmdk(At("snap2.vmdk"));
  ASSERT_EQ(vmdk->GetInitStatus(), 0u);
  EXPECT_EQ(vmdk->SnapshotCount(), 3);
  EXPECT_TRUE(ReadRange(*vmdk, 0, expected.size(), 50000) == expected);
  EXPECT_TRUE(ReadRange(*vmdk, 0, expected.size(), static_cast<int32_t>(3 * kMiB)) == expected);

  // Moved to another folder: the parents are looked up beside the child by name, whatever
  // folder the hints name. Without the base, the base's grains read as zeros.
  const fs::path moved = At("moved");
  fs::create_directory(moved);
  for (const char* name : {"snap2.vmdk", "snap1.vmdk"}) fs::copy_file(At(name), moved / name);
  auto partial = OpenVmdk(moved / "snap2.vmdk");
  ASSERT_EQ(partial->GetInitStatus(), 0u);
  EXPECT_EQ(partial->SnapshotCount(), 2);
  const auto bytes = ReadRange(*partial, 0, expected.size());
  ASSERT_EQ(bytes.size(), expected.size());
  EXPECT_EQ(bytes[0], 0);              // base only
  EXPECT_EQ(bytes[110 * 1024], 0x11);  // snap1
  EXPECT_EQ(bytes[260 * 1024], 0x22);  // snap2 over snap1
  EXPECT_TRUE(std::equal(bytes.begin() + 250 * 1024, bytes.begin() + 550 * 1024,
                         expected.begin() + 250 * 1024));
  // The base exists where snap1's absolute hint says, outside the child's folder: it is
  // opened only from a folder the user named.
  auto named = OpenVmdk(moved / "snap2.vmdk", {folder.path().string()});
  ASSERT_EQ(named->GetInitStatus(), 0u);
  EXPECT_EQ(named->SnapshotCount(), 3);
  EXPECT_TRUE(ReadRange(*named, 0, expected.size()) == expected);
}

TEST_F(VmdkTest, ParentChainsThatLoopAreRefused) {
  WriteBytes(At("src.raw").string(), MixedDisk(kMiB));
  ASSERT_TRUE(
      RunTool("qemu-img convert -f raw -O vmdk " + Q(At("src.raw")) + " " + Q(At("a.vmdk"))));
  ASSERT_TRUE(
      RunTool("qemu-img create -q -f vmdk -b " + Q(At("a.vmdk")) + " -F vmdk " + Q(At("b.vmdk"))));
  // The hint is inside the embedded descriptor; rename the parent so b's hint ("a.vmdk") and a
  // hint patched into the parent name each other.
  auto patch_hint = [&](const fs::path& disk, const std::string& from, const std::string& to) {
    std::vector<uint8_t> bytes = ReadBytes(disk.string());
    std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    WriteBytes(disk.string(), std::vector<uint8_t>(text.begin(), text.end()));
  };
  // b names itself.
  fs::copy_file(At("b.vmdk"), At("self.vmdk"));
  patch_hint(At("self.vmdk"), "parentFileNameHint=\"" + At("a.vmdk").string() + "\"",
             "parentFileNameHint=\"self.vmdk\"");
  EXPECT_EQ(OpenVmdk(At("self.vmdk"))->GetInitStatus(), 11u);
  // c -> d -> c: d is a copy of b whose hint names c.
  fs::copy_file(At("b.vmdk"), At("c.vmdk"));
  fs::copy_file(At("b.vmdk"), At("d.vmdk"));
  patch_hint(At("c.vmdk"), "parentFileNameHint=\"" + At("a.vmdk").string() + "\"",
             "parentFileNameHint=\"d.vmdk\"");
  patch_hint(At("d.vmdk"), "parentFileNameHint=\"" + At("a.vmdk").string() + "\"",
             "parentFileNameHint=\"c.vmdk\"");
  EXPECT_EQ(OpenVmdk(At("c.vmdk"))->GetInitStatus(), 11u);
}

// A flat disk described by hand: extents of n sectors each, named as given.
std::string FlatDescriptor(const std::vector<std::pair<std::string, int>>& extents,
                           const std::string& type = "monolithicFlat") {
  std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n";
  text += "createType=\"" + type + "\"\n\n# Extent description\n";
  for (const auto& [name, sectors] : extents) {
    text += "RW " + std::to_string(sectors) + " FLAT \"" + name + "\" 0\n";
  }
  text += "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n";
  return text;
}

TEST_F(VmdkTest, ExtentNamesStayInTheDescriptorsFolder) {
  const fs::path disks = At("disks");
  const fs::path other = At("other");
  fs::create_directory(disks);
  fs::create_directory(other);
  WriteBytes((disks / "in.bin").string(), PatternBytes(1024, 1));
  WriteBytes((disks / "in2.bin").string(), PatternBytes(1024, 3));
  WriteBytes((other / "out.bin").string(), PatternBytes(1024, 2));
  ASSERT_EQ(mkfifo((disks / "fifo.bin").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string extent;
    bool with_search_path;
    uint32_t status;
  };
  const Case cases[] = {
      {"beside", "in2.bin", false, 0},
      {"the same file twice", "in.bin", false, 2},
      {"climbing out", "../other/out.bin", false, 2},
      {"absolute outside", (other / "out.bin").string(), false, 2},
      {"folder the user named", "../other/out.bin", true, 0},
      {"a FIFO", "fifo.bin", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(disks / "d.vmdk", FlatDescriptor({{"in.bin", 2}, {c.extent, 2}}));
    auto vmdk =
        OpenVmdk(disks / "d.vmdk", c.with_search_path ? std::vector<std::string>{other.string()}
                                                      : std::vector<std::string>{});
    EXPECT_EQ(vmdk->GetInitStatus(), c.status);
    if (c.status == 0) EXPECT_EQ(ReadRange(*vmdk, 0, 2048).size(), 2048u);
  }
}

TEST_F(VmdkTest, FlatAndSparseExtentNamesAreConfinedAlike) {
  // A flat disk and a split sparse disk resolve their extent names by the same rule: a name
  // leading out of the descriptor's folder is refused unless the user named that folder.
  const fs::path disks = At("disks");
  const fs::path other = At("other");
  fs::create_directory(disks);
  fs::create_directory(other);
  WriteBytes((disks / "in.bin").string(), PatternBytes(2048, 1));
  WriteBytes((other / "out.bin").string(), PatternBytes(2048, 2));
  ASSERT_TRUE(RunTool("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse " +
                      Q(At("split.vmdk")) + " 1M"));
  fs::copy_file(At("split-s001.vmdk"), disks / "in-s001.vmdk");
  fs::copy_file(At("split-s001.vmdk"), other / "out-s001.vmdk");
  struct Kind {
    const char* name;
    const char* create_type;
    const char* line;  // the extent line up to its name
    const char* tail;  // after the name
    const char* beside;
    const char* outside;
  };
  const Kind kinds[] = {
      {"flat", "monolithicFlat", "RW 4 FLAT", " 0", "in.bin", "out.bin"},
      {"split sparse", "twoGbMaxExtentSparse", "RW 2048 SPARSE", "", "in-s001.vmdk",
       "out-s001.vmdk"},
  };
  struct Case {
    const char* name;
    bool outside;  // names the file in the other folder
    bool absolute;
    bool with_search_path;
    uint32_t status;
  };
  const Case cases[] = {
      {"beside", false, false, false, 0},
      {"climbing out", true, false, false, 2},
      {"absolute outside", true, true, false, 2},
      {"folder the user named", true, false, true, 0},
  };
  for (const Kind& k : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.name);
      std::string name = c.outside ? "../other/" + std::string(k.outside) : k.beside;
      if (c.absolute) name = (other / k.outside).string();
      WriteText(disks / "d.vmdk",
                "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                "parentCID=ffffffff\ncreateType=\"" +
                    std::string(k.create_type) + "\"\n\n# Extent description\n" + k.line + " \"" +
                    name + "\"" + k.tail + "\n");
      auto vmdk =
          OpenVmdk(disks / "d.vmdk", c.with_search_path ? std::vector<std::string>{other.string()}
                                                        : std::vector<std::string>{});
      EXPECT_EQ(vmdk->GetInitStatus(), c.status);
      if (c.status == 0) {
        EXPECT_EQ(ReadRange(*vmdk, 0, 2048).size(), 2048u);
      } else {
        EXPECT_NE(vmdk->OpenFailureReason().find(
                      "descriptor extent 1: file \"" + name +
                      "\" is not in the descriptor's folder or the search paths"),
                  std::string::npos)
            << vmdk->OpenFailureReason();
      }
    }
  }
}

TEST_F(VmdkTest, LongDescriptorsKeepEveryExtent) {
  // 150 extent lines, well over 4 KiB of text.
  std::vector<std::pair<std::string, int>> extents;
  std::vector<uint8_t> all;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "part-" + std::to_string(i) + ".bin";
    const auto bytes = PatternBytes(512, static_cast<uint32_t>(i));
    WriteBytes(At(name).string(), bytes);
    all.insert(all.end(), bytes.begin(), bytes.end());
    extents.emplace_back(name, 1);
  }
  WriteText(At("long.vmdk"), FlatDescriptor(extents, "twoGbMaxExtentFlat"));
  auto vmdk = OpenVmdk(At("long.vmdk"));
  ASSERT_EQ(vmdk->GetInitStatus(), 0u);
  EXPECT_EQ(vmdk->Size(), 150 * 512);
  EXPECT_TRUE(ReadRange(*vmdk, 0, all.size(), 1000) == all);
}

TEST_F(VmdkTest, DescriptorsAndBareFiles) {
  // No "# Disk DescriptorFile" line: not a VMDK.
  WriteText(At("plain.vmdk"), "createType=\"monolithicFlat\"\nRW 2 FLAT \"x.bin\" 0\n");
  EXPECT_EQ(OpenVmdk(At("plain.vmdk"))->GetInitStatus(), 11u);
  // An unknown create type opens and reads nothing.
  WriteBytes(At("x.bin").string(), PatternBytes(1024, 3));
  WriteText(At("odd.vmdk"), FlatDescriptor({{"x.bin", 2}}, "someFutureType"));
  auto odd = OpenVmdk(At("odd.vmdk"));
  EXPECT_EQ(odd->GetInitStatus(), 0u);
  uint8_t buffer[512];
  EXPECT_EQ(odd->Read(buffer, 512), 0);
  // A bare file with a boot sector is one flat extent, cut to whole sectors.
  std::vector<uint8_t> boot = PatternBytes(512 * 5 + 100, 4);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  WriteBytes(At("boot.vmdk").string(), boot);
  auto bare = OpenVmdk(At("boot.vmdk"));
  ASSERT_EQ(bare->GetInitStatus(), 0u);
  EXPECT_EQ(bare->Size(), 512 * 5);
  EXPECT_TRUE(ReadRange(*bare, 0, 512 * 6) ==
              std::vector<uint8_t>(boot.begin(), boot.begin() + 512 * 5));
}

class SparseHeaderTest : public VmdkTest {
 protected:
  void SetUp() override {
    VmdkTest::SetUp();
    if (IsSkipped()) return;
    disk = MixedDisk(3 * kMiB);
    WriteBytes(At("src.raw").string(), disk);
    ASSERT_TRUE(
        RunTool("qemu-img convert -f raw -O vmdk " + Q(At("src.raw")) + " " + Q(At("s.vmdk"))));
    header = ReadFileRange(At("s.vmdk"), 0, 512);
  }
  std::vector<uint8_t> disk, header;
};

TEST_F(SparseHeaderTest, GeometryAndTablesFromTheFileAreChecked) {
  const uint64_t gd = LoadLE<uint64_t>(header, 56);
  const uint64_t rgd = LoadLE<uint64_t>(header, 48);
  struct Case {
    const char* name;
    int64_t at;
    uint64_t value;
    int width;
    uint32_t status;
  };
  const Case cases[] = {
      // Defaults: grain size 0 is 128 sectors, 0 entries per table is 512 (qemu's values).
      {"grain size 0", 20, 0, 8, 0},
      {"table entries 0", 44, 0, 4, 0},
      // The redundant copy is not read (as qemu-img does not).
      {"redundant directory past the end", 48, uint64_t{1} << 40, 8, 0},
      {"capacity far beyond the file", 12, uint64_t{1} << 50, 8, 11},
      // The directory covers the capacity: one below the descriptor's 6,144 sectors leaves
      // grains no table holds (qemu-img refuses 0, and shows a smaller disk for the other).
      {"capacity 0", 12, 0, 8, 11},
      {"capacity below the descriptor's", 12, 4000, 8, 11},
      {"capacity above the descriptor's", 12, 8000, 8, 0},
      // Markers frame compressed grains only; plain grains are read as they lie.
      {"markers flag without compression", 8, 0x20003, 4, 0},
      {"compressed flag without markers", 8, 0x10003, 4, 0},
      {"grain too large to decode", 20, uint64_t{1} << 40, 8, 11},
      {"descriptor past the end", 28, uint64_t{1} << 40, 8, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(At("s.vmdk"), At("p.vmdk"), fs::copy_options::overwrite_existing);
    PatchFileLE(At("p.vmdk"), c.at, c.value, c.width);
    auto vmdk = OpenVmdk(At("p.vmdk"));
    EXPECT_EQ(vmdk->GetInitStatus(), c.status);
    if (c.status == 0) EXPECT_TRUE(ReadRange(*vmdk, 0, disk.size()) == disk);
  }
  (void)gd;
  (void)rgd;
}

TEST_F(SparseHeaderTest, AnEmptyDirectoryEntryLeavesItsGrainsUnallocated) {
  // Both directories (qemu writes a redundant one) lose their first table: the first
  // 512 grains (32 MiB, the whole disk here) read as zeros, not as data from sector 0.
  for (const int64_t dir : {static_cast<int64_t>(LoadLE<uint64_t>(header, 48)),
                            static_cast<int64_t>(LoadLE<uint64_t>(header, 56))}) {
    PatchFileLE(At("s.vmdk"), dir * 512, 0, 4);
  }
  auto vmdk = OpenVmdk(At("s.vmdk"));
  ASSERT_EQ(vmdk->GetInitStatus(), 0u);
  EXPECT_TRUE(ReadRange(*vmdk, 0, disk.size()) == std::vector<uint8_t>(disk.size(), 0));
}

TEST_F(SparseHeaderTest, TheRedundantTablesAreNotRead) {
  // qemu-img sets the redundant-table flag and writes both copies; the primary is the map.
  // Grain 17 lies in a run of zeros (unallocated), grain 0 holds data.
  const uint64_t rgd = LoadLE<uint64_t>(header, 48);
  const auto rgt =
      LoadLE<uint32_t>(ReadFileRange(At("s.vmdk"), static_cast<int64_t>(rgd) * 512, 4), 0);
  ASSERT_EQ(LoadLE<uint32_t>(ReadFileRange(At("s.vmdk"), rgt * int64_t{512} + 4 * 17, 4), 0), 0u);
  PatchFileLE(At("s.vmdk"), rgt * int64_t{512} + 4 * 17, 1, 4);
  PatchFileLE(At("s.vmdk"), rgt * int64_t{512}, 2, 4);
  EXPECT_TRUE(QemuRaw(At("s.vmdk"), At("s.out")) == disk);
  auto vmdk = OpenVmdk(At("s.vmdk"));
  ASSERT_EQ(vmdk->GetInitStatus(), 0u);
  EXPECT_TRUE(ReadRange(*vmdk, 0, disk.size()) == disk);
}

TEST_F(VmdkTest, ZeroedGrainsHideTheParentsGrains) {
  if (!HaveTool("qemu-io")) GTEST_SKIP() << "qemu-io is not installed";
  // With the zeroed-grain flag a table entry of 1 is a grain of zeros, in a disk of its own
  // and over a parent's data, not sector 1 (the descriptor).
  WriteBytes(At("src.raw").string(), MixedDisk(2 * kMiB));
  ASSERT_TRUE(RunTool("qemu-img convert -f raw -O vmdk -o zeroed_grain=on " + Q(At("src.raw")) +
                      " " + Q(At("base.vmdk"))));
  // The child is made after the write to its parent: a write gives a disk a new content ID.
  ASSERT_TRUE(
      RunTool("qemu-io -f vmdk -c " + ShellQuote("write -z 64k 128k") + " " + Q(At("base.vmdk"))));
  ASSERT_TRUE(RunTool("qemu-img create -q -f vmdk -o zeroed_grain=on -b " + Q(At("base.vmdk")) +
                      " -F vmdk " + Q(At("child.vmdk"))));
  ASSERT_TRUE(RunTool("qemu-io -f vmdk -c " + ShellQuote("write -z 512k 128k") + " " +
                      Q(At("child.vmdk"))));
  for (const char* disk : {"base.vmdk", "child.vmdk"}) {
    SCOPED_TRACE(disk);
    const std::vector<uint8_t> expected = QemuRaw(At(disk), At("out.raw"));
    ASSERT_EQ(expected.size(), size_t{2 * kMiB});
    ASSERT_EQ(expected[65536], 0);
    if (std::string(disk) == "child.vmdk") ASSERT_EQ(expected[512 * 1024], 0);
    auto vmdk = OpenVmdk(At(disk));
    ASSERT_EQ(vmdk->GetInitStatus(), 0u);
    EXPECT_TRUE(ReadRange(*vmdk, 0, expected.size(), 100000) == expected);
  }
}

// A metadata marker sector: sector count, size 0, type.
std::vector<uint8_t> Marker(uint64_t sectors, uint32_t type) {
  std::vector<uint8_t> m(512, 0);
  StoreLE<uint64_t>(m, 0, sectors);
  StoreLE<uint32_t>(m, 12, type);
  return m;
}

TEST_F(VmdkTest, StreamOptimisedFindsItsDirectoryInTheFooter) {
  // qemu-img keeps directory and tables up front. Rewrite the disk as other writers lay it
  // out: header directory "at the end", then framed table, framed directory, footer and
  // end-of-stream marker appended.
  const std::vector<uint8_t> disk = MixedDisk(3 * kMiB);
  WriteBytes(At("src.raw").string(), disk);
  ASSERT_TRUE(RunTool("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " +
                      Q(At("src.raw")) + " " + Q(At("so.vmdk"))));
  std::vector<uint8_t> file = ReadBytes(At("so.vmdk").string());
  ASSERT_EQ(file.size() % 512, 0u);
  const uint64_t gd = LoadLE<uint64_t>(file, 56);
  const uint32_t gt = file[gd * 512] | uint32_t{file[gd * 512 + 1]} << 8;
  const std::vector<uint8_t> table(file.begin() + gt * 512, file.begin() + (gt + 4) * 512);
  std::vector<uint8_t> header(file.begin(), file.begin() + 512);
  header[8] &= ~2;  // no redundant directory
  auto append = [&](const std::vector<uint8_t>& bytes) {
    file.insert(file.end(), bytes.begin(), bytes.end());
  };
  const uint64_t new_gt = file.size() / 512 + 1;
  append(Marker(4, 1));
  append(table);
  const uint64_t new_gd = file.size() / 512 + 1;
  append(Marker(1, 2));
  std::vector<uint8_t> dir(512, 0);
  StoreLE<uint32_t>(dir, 0, static_cast<uint32_t>(new_gt));
  append(dir);
  append(Marker(1, 3));
  std::vector<uint8_t> footer = header;
  StoreLE<uint64_t>(footer, 56, new_gd);
  append(footer);
  append(std::vector<uint8_t>(512, 0));
  StoreLE<uint64_t>(header, 56, ~uint64_t{0});
  std::copy(header.begin(), header.end(), file.begin());
  WriteBytes(At("end.vmdk").string(), file);
  auto vmdk = OpenVmdk(At("end.vmdk"));
  ASSERT_EQ(vmdk->GetInitStatus(), 0u);
  EXPECT_TRUE(ReadRange(*vmdk, 0, disk.size()) == disk);
  // A directory marker of the wrong type is refused.
  PatchFileLE(At("end.vmdk"), static_cast<int64_t>(new_gd - 1) * 512 + 12, 1, 4);
  EXPECT_EQ(OpenVmdk(At("end.vmdk"))->GetInitStatus(), 1u);
  // A table marker of the wrong type leaves that table's grains unallocated.
  PatchFileLE(At("end.vmdk"), static_cast<int64_t>(new_gd - 1) * 512 + 12, 2, 4);
  PatchFileLE(At("end.vmdk"), static_cast<int64_t>(new_gt - 1) * 512 + 12, 2, 4);
  auto untabled = OpenVmdk(At("end.vmdk"));
  ASSERT_EQ(untabled->GetInitStatus(), 0u);
  EXPECT_TRUE(ReadRange(*untabled, 0, disk.size()) == std::vector<uint8_t>(disk.size(), 0));
}

TEST_F(VmdkTest, CompressedGrainsDecodedTogetherMatchGrainByGrain) {
  // Reads of many grains decode them side by side; reads of one grain go one at a time. Both
  // must give qemu's bytes, and stop at the same byte before a grain that is damaged.
  const std::vector<uint8_t> disk = MixedDisk(5 * kMiB);
  WriteBytes(At("src.raw").string(), disk);
  ASSERT_TRUE(RunTool("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " +
                      Q(At("src.raw")) + " " + Q(At("so.vmdk"))));
  const std::vector<uint8_t> expected = QemuRaw(At("so.vmdk"), At("so.out"));
  ASSERT_TRUE(expected == disk);
  const auto read_both = [&](const fs::path& image) {
    auto vmdk = OpenVmdk(image);
    EXPECT_EQ(vmdk->GetInitStatus(), 0u);
    std::vector<uint8_t> together = ReadRange(*vmdk, 0, disk.size(), static_cast<int32_t>(kMiB));
    std::vector<uint8_t> odd = ReadRange(*vmdk, 0, disk.size(), 200000);
    std::vector<uint8_t> one_by_one = ReadRange(*vmdk, 0, disk.size(), 65536);
    EXPECT_TRUE(together == one_by_one);
    EXPECT_TRUE(odd == one_by_one);
    return one_by_one;
  };
  EXPECT_TRUE(read_both(At("so.vmdk")) == disk);

  // Grain 40 (in the third MiB): its stored bytes damaged, then its stored size made larger
  // than any grain's.
  std::vector<uint8_t> file = ReadBytes(At("so.vmdk").string());
  const uint64_t gd = LoadLE<uint64_t>(file, 56);
  const uint64_t gt = file[gd * 512] | uint64_t{file[gd * 512 + 1]} << 8;
  const size_t entry = gt * 512 + 4 * 40;
  const uint64_t grain =
      file[entry] | uint64_t{file[entry + 1]} << 8 | uint64_t{file[entry + 2]} << 16;
  ASSERT_NE(grain, 0u);
  // Its stored bytes changed, or a whole stream of 694 other bytes written over its stream
  // (the marker unchanged): the reads stop before it, none of its bytes delivered.
  std::vector<uint8_t> damaged = file;
  for (size_t i = 0; i < 64; ++i) damaged[grain * 512 + 40 + i] ^= 0x5A;
  std::vector<uint8_t> short_grain = file;
  const std::vector<uint8_t> other = testing::ZLibCompress(std::vector<uint8_t>(694, 0xEE), 9);
  std::copy(other.begin(), other.end(), short_grain.begin() + static_cast<long>(grain * 512 + 12));
  for (const auto& [name, bytes] :
       {std::pair{"damaged.vmdk", &damaged}, std::pair{"short.vmdk", &short_grain}}) {
    SCOPED_TRACE(name);
    WriteBytes(At(name).string(), *bytes);
    const std::vector<uint8_t> cut = read_both(At(name));
    EXPECT_EQ(cut.size(), size_t{40} * 65536);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), disk.begin()));
  }
  std::vector<uint8_t> oversized = file;
  oversized[grain * 512 + 8 + 2] = 0x02;  // 128 KiB and more of stored bytes
  WriteBytes(At("oversized.vmdk").string(), oversized);
  read_both(At("oversized.vmdk"));
}

TEST_F(VmdkTest, CompressedGrainsAreNeverReadAsTheyLie) {
  // A stream-optimised disk from qemu-img (flags 0x30003, compression algorithm 1) with one
  // field changed. Grains that cannot be decoded fail their reads with the reason; no read
  // gives a marker or a zlib stream as the disk's bytes.
  const std::vector<uint8_t> disk = MixedDisk(3 * kMiB);
  WriteBytes(At("src.raw").string(), disk);
  ASSERT_TRUE(RunTool("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " +
                      Q(At("src.raw")) + " " + Q(At("so.vmdk"))));
  const std::vector<uint8_t> file = ReadBytes(At("so.vmdk").string());
  ASSERT_EQ(LoadLE<uint32_t>(file, 8), 0x30003u);
  ASSERT_EQ(LoadLE<uint16_t>(file, 77), 1u);
  const uint64_t gd = LoadLE<uint64_t>(file, 56);
  const uint64_t gt = LoadLE<uint32_t>(file, gd * 512);
  const uint64_t grain22 = LoadLE<uint32_t>(file, gt * 512 + 4 * 22);
  ASSERT_NE(grain22, 0u);
  std::vector<int64_t> allocated;
  for (int64_t g = 0; g < 48; ++g) {
    if (LoadLE<uint32_t>(file, gt * 512 + 4 * static_cast<size_t>(g)) != 0) allocated.push_back(g);
  }
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    int width;
    uint32_t status;
    std::vector<int64_t> failed;  // grains whose reads fail
    const char* reason;
  };
  const Case cases[] = {
      {"grain 22's marker gives size 0",
       grain22 * 512 + 8,
       0,
       4,
       0,
       {22},
       "gives a compressed size of 0"},
      {"header flags cleared", 8, 0, 4, 0, allocated, "is compressed without a grain marker"},
      {"compression algorithm cleared", 77, 0, 2, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = file;
    for (int i = 0; i < c.width; ++i) bytes[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
    WriteBytes(At("m.vmdk").string(), bytes);
    auto vmdk = CreateDataStream<TVDMImageStream>();
    std::vector<std::string> errors;
    vmdk->SetTestMode(true);
    vmdk->SetOnError(
        [&](const std::string& text, const std::string&, int32_t) { errors.push_back(text); });
    ASSERT_TRUE(vmdk->Open2(At("m.vmdk").string(), nullptr, true, true, false, nullptr));
    const testing::PieceVerdicts v = ReadPieces(*vmdk, disk, 65536);
    EXPECT_TRUE(v.wrong_pieces.empty());
    EXPECT_EQ(v.short_pieces, c.failed);
    if (!c.failed.empty()) {
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors.back().find(c.reason), std::string::npos) << errors.back();
      // qemu-img fails these reads too.
      EXPECT_FALSE(
          RunTool("qemu-img convert -f vmdk -O raw " + Q(At("m.vmdk")) + " " + Q(At("m.raw"))));
    }
  }
  // Header flags and algorithm both say the grains are plain: the descriptor's
  // "streamOptimized" contradicts them, and the disk is refused.
  std::vector<uint8_t> plain = file;
  StoreLE<uint32_t>(plain, 8, 3);
  StoreLE<uint16_t>(plain, 77, 0);
  WriteBytes(At("plain.vmdk").string(), plain);
  auto refused = OpenVmdk(At("plain.vmdk"));
  EXPECT_EQ(refused->GetInitStatus(), 11u);
  EXPECT_NE(refused->OpenFailureReason().find("needs compressed grains"), std::string::npos)
      << refused->OpenFailureReason();
}

TEST(VmdkRegistry, TheImageEntryMakesTheReader) {
  auto reader = CreateImageReader(itVMDK);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->ClassType().InheritsFrom(TVDMImageStream::StaticClass()));
}

TEST(VmdkDescriptor, LinesAndExtents) {
  const TVDMK_VOLUME_HEADER d = ParseVmdkDescriptor(
      "# Disk DescriptorFile;version 1;createType  twoGbMaxExtentSparse ;parentFileNameHint  "
      "../base  one.vmdk ;RW 4192256 SPARSE  my disk-s001.vmdk ;RW 100 FLAT  f.bin  4096;"
      "RDONLY 8 ZERO ;trailing text");
  EXPECT_EQ(d.DiskDescriptorFile, "# Disk DescriptorFile");
  EXPECT_EQ(d.CreateType, "twoGbMaxExtentSparse");
  EXPECT_EQ(d.parentFileNameHint, "../base  one.vmdk");
  ASSERT_EQ(d.ExtentDescription.size(), 3u);
  EXPECT_EQ(d.ExtentDescription[0].Name, "my disk-s001.vmdk");
  EXPECT_EQ(d.ExtentDescription[0].SparseOrFlat, "SPARSE");
  EXPECT_EQ(d.ExtentDescription[1].Name, "f.bin");
  EXPECT_EQ(d.ExtentDescription[1].Offset, 4096);
  EXPECT_EQ(d.ExtentDescription[2].Name, "");
  EXPECT_EQ(d.SectorCount, 4192256 + 100 + 8);
}

}  // namespace
}  // namespace ds

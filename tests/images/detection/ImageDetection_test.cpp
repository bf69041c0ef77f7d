#include "images/detection/ImageDetection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/streams/Streams.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;

std::vector<uint8_t> WithHead(std::string_view head, size_t size = 4096) {
  std::vector<uint8_t> bytes(size, 0x20);
  std::memcpy(bytes.data(), head.data(), head.size());
  return bytes;
}

uint8_t Detect(const std::vector<uint8_t>& bytes, const std::string& ext) {
  TMemoryStream stream(bytes);
  stream.SetPosition(7);
  const uint8_t type = DetermineImageTypeFromStream(&stream, ext);
  EXPECT_EQ(stream.Position(), 7);
  return type;
}

TEST(ImageDetection, HeadersDecideFirst) {
  std::vector<uint8_t> dft = WithHead("DFT Imag");
  dft[8] = 101;
  dft[9] = dft[10] = dft[11] = 0;
  std::vector<uint8_t> dft_other = dft;
  dft_other[8] = 100;
  std::vector<uint8_t> cd_mode1 =
      WithHead(std::string("\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\0", 12));
  cd_mode1[12] = 0;
  cd_mode1[13] = 2;
  cd_mode1[14] = 0;
  cd_mode1[15] = 1;
  std::vector<uint8_t> cd_mode2 = cd_mode1;
  cd_mode2[15] = 2;
  std::vector<uint8_t> cd_mode0 = cd_mode1;
  cd_mode0[15] = 0;
  std::vector<uint8_t> cd_frame = cd_mode1;
  cd_frame[14] = 1;  // not the first frame of a second: not detected by content
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string ext;
    uint8_t expected;
  };
  const Case cases[] = {
      {"DFT", dft, ".bin", itDFT},
      {"DFT of another version", dft_other, ".bin", itUnknown},
      {"PL concat", WithHead("PLcs"), ".x", itPLConcat},
      {"PL raid", WithHead("PLrs"), ".x", itPLRaid},
      {"EWF", WithHead("EVF\x09\x0D\x0A\xFF"), ".E01", itEncase},
      {"EWF named S01", WithHead("EVF\x09\x0D\x0A\xFF"), ".S01", itSmart},
      {"EWF named s01", WithHead("EVF\x09\x0D\x0A\xFF"), ".s01", itSmart},
      {"EWF2", WithHead("EVF2\x0D\x0A\x81"), ".Ex01", itEncaseX},
      {"EWF2 named Sx01: the S rule first", WithHead("EVF2\x0D\x0A\x81"), ".Sx01", itSmart},
      // Two letters are all SafeBack carries: any file that starts "SB" is taken for one.
      {"SafeBack", WithHead("SB"), ".dd", itSafeBack},
      // "AFF" names a type without a reader: such a raw image cannot be opened.
      {"AFF", WithHead("AFF10"), ".dd", itAFF},
      {"L01", WithHead("LVF"), ".L01", itEncaseLogical},
      {"Lx01", WithHead("LEF"), ".Lx01", itEncaseXLogical},
      {"VHDX", WithHead("vhdxfile"), ".bin", itVHDX},
      {"AD1", WithHead("ADSEGMENTEDFILE"), ".ad1", itAD1},
      {"ZIP", WithHead("PK\x03\x04"), ".bin", itZIP},
      {"ZIP span", WithHead("PK\x07\x08"), ".bin", itZIP},
      {"ZIP named OCB", WithHead("PK\x03\x04"), ".ocb", itOCB},
      {"anything named OCB", WithHead("hello"), ".OCB", itOCB},
      {"raw CD mode 1", cd_mode1, ".bin", itISORaw1},
      {"raw CD mode 2", cd_mode2, ".bin", itISORaw21},
      {"raw CD mode 0", cd_mode0, ".bin", itRawISO},
      {"raw CD, frame 1", cd_frame, ".bin", itUnknown},
      {"nothing, .001", WithHead("\x01\x02"), ".001", itDD},
      {"nothing, .DMG", WithHead("\x01\x02"), ".dmg", itRaw},
      {"nothing, .xyz", WithHead("\x01\x02"), ".xyz", itUnknown},
      {"nothing, no extension", WithHead("\x01\x02"), "", itUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detect(c.bytes, c.ext), c.expected);
  }
}

TEST(ImageDetection, TailProbes) {
  std::vector<uint8_t> zip_tail(2000, 0x01);
  std::memcpy(zip_tail.data() + 2000 - 22, "PK\x05\x06", 4);
  std::vector<uint8_t> dmg(3000, 0x01);
  std::memcpy(dmg.data() + 3000 - 512, "koly", 4);
  std::vector<uint8_t> koly_head(3000, 0x01);
  std::memcpy(koly_head.data(), "koly\0\0\0\0", 8);
  std::vector<uint8_t> vdi(3000, 0x01);
  const uint8_t vdi_magic[4] = {0x7F, 0x10, 0xDA, 0xBE};
  std::memcpy(vdi.data() + 64, vdi_magic, 4);
  // Shorter than 512 bytes: no header tests, but the tail probes still run.
  std::vector<uint8_t> short_zip(100, 0x01);
  std::memcpy(short_zip.data() + 100 - 22, "PK\x05\x06", 4);
  std::vector<uint8_t> short_evf = WithHead("EVF", 300);
  EXPECT_EQ(Detect(zip_tail, ".bin"), itZIP);
  EXPECT_EQ(Detect(dmg, ".dmg"), itDMG);
  EXPECT_EQ(Detect(koly_head, ".bin"), itDMG);
  EXPECT_EQ(Detect(vdi, ".bin"), itVDI);
  EXPECT_EQ(Detect(short_zip, ".bin"), itZIP);
  EXPECT_EQ(Detect(short_evf, ".E01"), itUnknown);
  EXPECT_EQ(DetermineImageTypeFromStream(nullptr, ".vhd"), itVHD);
}

TEST(ImageDetection, UFDDescriptions) {
  const auto text = [](const std::string& type) {
    std::string t = "[Dumps]\r\nFileDump=img.tar\r\n[FileDump]\r\nType=" + type + "\r\n";
    t += std::string(600 - std::min<size_t>(t.size(), 600), ' ');
    return std::vector<uint8_t>(t.begin(), t.end());
  };
  EXPECT_EQ(Detect(text("TarFolder"), ".ufd"), itUFDTar);
  EXPECT_EQ(Detect(text("ZipFolder"), ".ufd"), itUFDZip);
  EXPECT_EQ(Detect(text("Physical"), ".ufd"), itUFDBin);
  EXPECT_EQ(Detect(text("Logical"), ".ufd"), itNotSupported);
  // The same text beyond 1 MiB is not probed.
  std::vector<uint8_t> big = text("TarFolder");
  big.resize(2 << 20, ' ');
  EXPECT_EQ(Detect(big, ".txt"), itUnknown);

  std::string name;
  const std::string general = "[Dumps]\nImage=disk.bin\n[General]\nExtractionType=zip\n";
  TMemoryStream stream(std::vector<uint8_t>(general.begin(), general.end()));
  EXPECT_EQ(DetectUFDDumpType(&stream, name), ufdZIP);
  EXPECT_EQ(name, "disk.bin");
  TMemoryStream tiny(std::vector<uint8_t>{'[', 'D', ']'});
  EXPECT_EQ(DetectUFDDumpType(&tiny, name), ufdNOT);
  EXPECT_EQ(DetectUFDDumpType(nullptr, name), ufdNOT);
}

TEST(ImageDetection, NamesLogicalTypesAndTheSecondTable) {
  std::string name = "unchanged";
  GetImageNameByImageType(0, name);
  EXPECT_EQ(name, "Encase Image");
  GetImageNameByImageType(39, name);
  EXPECT_EQ(name, "TAR");
  GetImageNameByImageType(255, name);
  EXPECT_EQ(name, "Unknown Image");
  name = "kept";
  GetImageNameByImageType(40, name);
  EXPECT_EQ(name, "kept");
  std::vector<int> logical;
  for (int t = 0; t < 256; ++t) {
    if (IsLogicalType(static_cast<uint8_t>(t))) logical.push_back(t);
  }
  EXPECT_EQ(logical, (std::vector<int>{12, 13, 14, 20, 22, 23, 24, 33, 34, 35, 36, 38, 39}));
  EXPECT_EQ(DetermineImageTypefromExt("x.001"), itSafeBack);
  EXPECT_EQ(DetermineImageTypefromExt("x.dmg"), itDMG);
  EXPECT_EQ(DetermineImageTypefromExt("x.cmp"), itDFT);
  EXPECT_EQ(DetermineImageTypefromExt("x"), itUnknown);
}

TEST(ImageDetection, FilesAndFolders) {
  TempFolder folder;
  std::filesystem::create_directories(folder.path() / "case.TAR");
  EXPECT_EQ(DetermineImageTypefromFile((folder.path() / "case.TAR").string()), itTAR);
  EXPECT_EQ(DetermineImageTypefromFile((folder.path() / "none.E01").string()), itUnknown);
  const std::string fifo = (folder.path() / "pipe.E01").string();
  ASSERT_TRUE(RunTool("mkfifo " + ShellQuote(fifo)));
  EXPECT_EQ(DetermineImageTypefromFile(fifo), itUnknown);  // and no hang
}

// Files made by the tools of this system, none of them written by us.
class ToolMadeImages : public ::testing::Test {
 protected:
  void SetUp() override {
    source = (folder.path() / "source.dd").string();
    testing::WriteBytes(source, testing::PatternBytes(4 << 20, 21));
  }
  std::string Path(const std::string& name) { return (folder.path() / name).string(); }
  uint8_t DetectFile(const std::string& name) { return DetermineImageTypefromFile(Path(name)); }
  TempFolder folder;
  std::string source;
};

TEST_F(ToolMadeImages, QemuImgFormats) {
  if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  struct Case {
    const char* format;
    const char* file;
    uint8_t expected;
  };
  const Case cases[] = {
      {"vmdk", "disk.vmdk", itVMDK}, {"vpc", "disk.vhd", itVHD},   {"vhdx", "disk.vhdx", itVHDX},
      {"vdi", "disk.vdi", itVDI},    {"vhdx", "vhdx.bin", itVHDX}, {"vdi", "vdi.bin", itVDI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(RunTool("qemu-img convert -f raw -O " + std::string(c.format) + " " +
                        ShellQuote(source) + " " + ShellQuote(Path(c.file))));
    EXPECT_EQ(DetectFile(c.file), c.expected);
  }
}

TEST_F(ToolMadeImages, ExpertWitnessFormats) {
  if (!HaveTool("ewfacquire")) GTEST_SKIP() << "ewfacquire (ewf-tools) is not installed";
  ASSERT_TRUE(RunTool("ewfacquire -u -q -f encase6 -S 1048576 -t " + ShellQuote(Path("case")) +
                      " " + ShellQuote(source)));
  EXPECT_EQ(DetectFile("case.E01"), itEncase);
  EXPECT_EQ(DetectFile("case.E02"), itEncase);
  ASSERT_TRUE(RunTool("ewfacquire -u -q -f smart -t " + ShellQuote(Path("smart")) + " " +
                      ShellQuote(source)));
  // The tool names S01 files in lower case.
  const std::string s01 = std::filesystem::exists(Path("smart.s01")) ? "smart.s01" : "smart.S01";
  EXPECT_EQ(DetectFile(s01), itSmart);
}

TEST_F(ToolMadeImages, IsoZipTarAndSplit) {
  if (HaveTool("genisoimage")) {
    ASSERT_TRUE(RunTool("genisoimage -quiet -o " + ShellQuote(Path("disc.iso")) + " " +
                        ShellQuote(source)));
    EXPECT_EQ(DetectFile("disc.iso"), itISO);
  } else {
    std::cout << "genisoimage is not installed: ISO detection not checked\n";
  }
  if (HaveTool("zip")) {
    ASSERT_TRUE(
        RunTool("cd " + ShellQuote(folder.path().string()) + " && zip -q files.zip source.dd"));
    EXPECT_EQ(DetectFile("files.zip"), itZIP);
    std::filesystem::copy_file(Path("files.zip"), Path("files.ocb"));
    EXPECT_EQ(DetectFile("files.ocb"), itOCB);
  } else {
    std::cout << "zip is not installed: ZIP detection not checked\n";
  }
  if (!HaveTool("tar") || !HaveTool("split")) GTEST_SKIP() << "tar or split is not installed";
  ASSERT_TRUE(
      RunTool("cd " + ShellQuote(folder.path().string()) + " && tar -cf files.tar source.dd"));
  EXPECT_EQ(DetectFile("files.tar"), itTAR);
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) +
                      " && split -d -a 3 --numeric-suffixes=1 -b 1000000 source.dd part."));
  EXPECT_EQ(DetectFile("part.001"), itDD);
  ASSERT_TRUE(RunTool("cd " + ShellQuote(folder.path().string()) +
                      " && split -d -a 3 -b 1000000 source.dd zero."));
  EXPECT_EQ(DetectFile("zero.000"), itDD);
}

}  // namespace
}  // namespace ds
